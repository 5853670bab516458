#include "commands/ports.hpp"

#include <fmt/format.h>

#include "app/services.hpp"
#include "platform/desktop.hpp"
#include "projects/engine.hpp"
#include "records/port_entry_json.hpp"

namespace kelvane::commands {

std::expected<std::string, std::string> scan_ports(app::AppState& state, std::optional<bool> record_history) {
  const bool record = record_history.value_or(true);
  auto scanner = state.require<app::SharedScanner>("scanner", "scan_ports");
  if (!scanner) return std::unexpected(scanner.error());

  // 1-2. Scan with the scanner lock held, and only for the scan.
  std::expected<std::vector<records::PortEntry>, std::string> scanned;
  {
    auto locked = (*scanner)->lock();
    if (!locked) return std::unexpected(std::string(kScannerUnavailable));
    scanned = (*locked)->scan();
  }

  // 3. A failed scan ends the timeline's monitoring period, then fails with the scanner's text.
  const auto timeline = state.get<app::SharedTimeline>();
  if (!scanned) {
    if (timeline) {
      if (auto locked = timeline->lock()) (*locked)->pause(timeline::kReasonScanUnavailable);
    }
    return std::unexpected(scanned.error());
  }

  std::vector<records::PortEntry>& entries = *scanned;
  const auto engine = state.get<projects::ProjectEngine>();
  // 4.1 Cached project attributions.
  if (engine) engine->enrich(entries, false);
  // 4.2 Recovery::enrich(entries) joins here.
  // 4.3 Attributions again, and a copy of the entries for the project worker.
  if (engine) engine->enrich(entries, true);
  // 4.4 With the timeline lock (never together with the scanner lock); a poisoned
  //     timeline is left alone. Owners new to the timeline get the project engine's
  //     cached attributions once more, without queueing, inside the observation.
  if (timeline) {
    if (auto locked = timeline->lock()) {
      if (record) {
        timeline::ProjectEnrichment enrich_new;
        if (engine) enrich_new = [&engine](std::vector<records::PortEntry>& fresh) { engine->enrich(fresh, false); };
        (*locked)->observe(entries, enrich_new);
      } else {
        (*locked)->pause(timeline::kReasonRecordingDisabled);
      }
    }
  }
  // 4.5 Attributions once more.
  if (engine) engine->enrich(entries, false);
  return records::to_json_text(entries);
}

std::expected<void, std::string> check_open_port(std::uint16_t port, std::string_view protocol) {
  if (port == 0 || (protocol != "http" && protocol != "https")) return std::unexpected(std::string(kBadOpenPortArgs));
  return {};
}

std::string local_port_url(std::uint16_t port, std::string_view protocol) {
  return fmt::format("{}://localhost:{}", protocol, port);
}

std::expected<void, std::string> open_port(std::uint16_t port, std::string_view protocol) {
  if (auto checked = check_open_port(port, protocol); !checked) return checked;
  if (auto opened = platform::desktop().open(local_port_url(port, protocol)); !opened)
    return std::unexpected(fmt::format("Unable to open browser: {}", opened.error()));
  return {};
}

void register_port_commands(app::CommandTable& table) {
  table.add_async(
      "scan_ports",
      [](const app::Args& args, app::AppState& state) -> std::expected<app::Job, std::string> {
        auto record = args.optional<bool>("recordHistory");
        if (!record) return std::unexpected(record.error());
        return app::Job([&state, record = *record]() -> app::Reply { return scan_ports(state, record); });
      },
      "Socket scan interrupted: {}");

  table.add_async("open_port", [](const app::Args& args, app::AppState&) -> std::expected<app::Job, std::string> {
    auto port = args.required<std::uint16_t>("port");
    if (!port) return std::unexpected(port.error());
    auto protocol = args.required<std::string>("protocol");
    if (!protocol) return std::unexpected(protocol.error());
    // Refused before any blocking work starts.
    if (auto checked = check_open_port(*port, *protocol); !checked) return std::unexpected(checked.error());
    return app::Job([port = *port, protocol = *protocol]() -> app::Reply {
      auto opened = open_port(port, protocol);
      if (!opened) return std::unexpected(opened.error());
      return std::string("null");
    });
  });
}

}  // namespace kelvane::commands
