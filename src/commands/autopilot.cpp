#include "commands/autopilot.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/services.hpp"
#include "autopilot/engine.hpp"
#include "autopilot/records.hpp"

namespace kelvane::commands {
namespace {

// The project identity and service name cached for one entry's process; nothing is queued.
void attach_cached_project(projects::ProjectEngine& engine, std::optional<records::PortEntry>& entry) {
  if (!entry) return;
  std::vector<records::PortEntry> one{std::move(*entry)};
  engine.enrich(one, false);
  entry = std::move(one.front());
}

}  // namespace

void register_autopilot_commands(app::CommandTable& table) {
  table.add_async("autopilot_snapshot", [](const app::Args& args, app::Services& services) -> app::JobOrError {
    auto engine = services.autopilot.require(args.command());
    if (!engine) return std::unexpected(std::move(engine.error()));
    return app::Job([engine = *engine, projects = services.projects.get()]() -> app::Reply {
      auto snapshot = engine->snapshot();
      if (!snapshot) return std::unexpected(std::move(snapshot.error()));
      // After the engine's locks are released: project lookups never hold up registrations.
      if (projects) {
        for (auto& conflict : snapshot->conflicts) {
          attach_cached_project(*projects, conflict.owner);
          attach_cached_project(*projects, conflict.listener);
        }
      }
      return autopilot::to_text(*snapshot);
    });
  });

  table.add_async("autopilot_enable", [](const app::Args& args, app::Services& services) -> app::JobOrError {
    auto read = args.read<bool>("enabled");
    if (!read) return std::unexpected(std::move(read.error()));
    auto engine = services.autopilot.require(args.command());
    if (!engine) return std::unexpected(std::move(engine.error()));
    return app::Job([engine = *engine, enabled = std::get<0>(*read)] { return app::null_reply(engine->enable(enabled)); });
  });

  table.add_async("autopilot_action", [](const app::Args& args, app::Services& services) -> app::JobOrError {
    auto read = args.read<std::string, autopilot::Action, bool, std::optional<std::uint16_t>>("id", "action", "approved",
                                                                                             "targetPort");
    if (!read) return std::unexpected(std::move(read.error()));
    auto engine = services.autopilot.require(args.command());
    if (!engine) return std::unexpected(std::move(engine.error()));
    return app::Job([engine = *engine, arguments = std::move(*read)] {
      const auto& [id, action, approved, target_port] = arguments;
      return app::null_reply(engine->act(id, action, approved, target_port));
    });
  });
}

}  // namespace kelvane::commands
