#include "commands/ports.hpp"

#include <fmt/format.h>

#include "app/services.hpp"
#include "platform/desktop.hpp"
#include "platform/memory.hpp"
#include "projects/engine.hpp"

namespace kelvane::commands {
namespace {

using Entries = std::vector<records::PortEntry>;
using Engine = std::shared_ptr<projects::ProjectEngine>;
using Timeline = std::shared_ptr<app::SharedTimeline>;

// The scan, with the scanner lock held for the scan alone.
std::expected<Entries, std::string> scan_under_lock(app::SharedScanner& scanner) {
  auto locked = scanner.lock();
  if (!locked) return std::unexpected(std::string(kScannerUnavailable));
  return (*locked)->scan();
}

// Gives a written list back to the scanner, so the next scan builds in its storage; a scanner busy
// with another scan keeps its own, and the list is freed.
void hand_back(app::SharedScanner& scanner, Entries entries) {
  if (auto locked = scanner.try_lock()) (*locked)->reuse(std::move(entries));
}

// Ends the timeline's monitoring period for `reason`; a poisoned timeline is left alone.
void pause_timeline(const Timeline& timeline, std::string_view reason) {
  if (!timeline) return;
  if (auto locked = timeline->lock()) (*locked)->pause(reason);
}

// The project engine's cached attributions (projects and service names).
void attach_cached_projects(const Engine& engine, Entries& entries) {
  if (engine) engine->enrich(entries, false);
}

// Launch contexts, restartability and runs from the recovery service, with no other lock held.
void attach_launch_contexts(const std::shared_ptr<recovery::Recovery>& recovery, Entries& entries) {
  if (recovery) recovery->enrich(entries);
}

// The cached attributions again, and a copy of the entries for the project worker, which
// resolves what is not cached yet and sends it to the page as "projects-resolved".
void attach_projects_and_queue(const Engine& engine, Entries& entries) {
  if (engine) engine->enrich(entries, true);
}

// Observes the entries under the timeline lock (never together with the scanner lock), or
// ends the monitoring period when history is not recorded. Owners new to the timeline get
// their process metadata read at once and the cached project attributions inside the
// observation, without queueing.
void observe_under_timeline_lock(const Timeline& timeline, const Engine& engine, const Entries& entries,
                                 bool record) {
  if (!record) return pause_timeline(timeline, timeline::kReasonRecordingDisabled);
  if (!timeline) return;
  auto locked = timeline->lock();
  if (!locked) return;
  timeline::ProjectEnrichment attribute_new;
  if (engine) attribute_new = [&engine](Entries& fresh) { attach_cached_projects(engine, fresh); };
  (*locked)->observe(entries, attribute_new);
}

// One scan and its reply text, for every call that shares it; `listed` is set to its number of
// entries once the scan succeeded.
std::expected<std::string, std::string> scan_and_answer(app::Services& services, bool record_history,
                                                        std::optional<std::size_t>& listed) {
  auto scanner = services.scanner.require("scan_ports");
  if (!scanner) return std::unexpected(scanner.error());

  auto scanned = scan_under_lock(**scanner);
  const Timeline timeline = services.timeline.get();
  if (!scanned) {
    pause_timeline(timeline, timeline::kReasonScanUnavailable);
    return std::unexpected(scanned.error());
  }

  Entries& entries = *scanned;
  listed = entries.size();
  const Engine engine = services.projects.get();
  attach_cached_projects(engine, entries);
  attach_launch_contexts(services.recovery.get(), entries);
  attach_projects_and_queue(engine, entries);
  observe_under_timeline_lock(timeline, engine, entries, record_history);
  // What the worker resolved meanwhile.
  attach_cached_projects(engine, entries);
  auto reply = services.entry_texts->write(entries);
  hand_back(**scanner, std::move(entries));
  return reply;
}

}  // namespace

app::SharedReply shared_scan_ports(app::Services& services, std::optional<bool> record_history) {
  // Calls at the same time share one scan that started after all of them: a burst of callers
  // holds one list of entries and one reply text, not one of each per caller.
  const bool record = record_history.value_or(true);
  auto& rounds = record ? services.scan_replies.recording : services.scan_replies.not_recording;
  return rounds.run([&] {
    std::optional<std::size_t> listed;
    auto reply = scan_and_answer(services, record, listed);
    // The scan's entries are freed by now.
    platform::memory::after_scan_round(listed);
    return reply;
  });
}

std::expected<std::string, std::string> scan_ports(app::Services& services, std::optional<bool> record_history) {
  return *shared_scan_ports(services, record_history);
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
      [](const app::Args& args, app::Services& services) -> app::JobOrError {
        auto read = args.read<std::optional<bool>>("recordHistory");
        if (!read) return std::unexpected(read.error());
        return app::Job([&services, record = std::get<0>(*read)]() -> app::JobAnswer {
          return shared_scan_ports(services, record);
        });
      },
      "Socket scan interrupted: {}");

  table.add_async("open_port", [](const app::Args& args, app::Services&) -> app::JobOrError {
    auto read = args.read<std::uint16_t, std::string>("port", "protocol");
    if (!read) return std::unexpected(read.error());
    auto [port, protocol] = std::move(*read);
    // Refused before any blocking work starts.
    if (auto checked = check_open_port(port, protocol); !checked) return std::unexpected(checked.error());
    return app::Job([port, protocol]() { return app::null_reply(open_port(port, protocol)); });
  });
}

}  // namespace kelvane::commands
