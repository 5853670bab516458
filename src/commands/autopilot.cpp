#include "commands/autopilot.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/services.hpp"
#include "autopilot/engine.hpp"
#include "autopilot/records.hpp"

namespace kelvane::commands {
namespace {

// The project identity and service name cached for the process of every owner and listener of
// the conflicts, in one pass of the project engine; nothing is queued.
void attach_cached_projects(projects::ProjectEngine& engine, std::vector<autopilot::Conflict>& conflicts) {
  std::vector<std::optional<records::PortEntry>*> slots;
  for (auto& conflict : conflicts)
    for (auto* slot : {&conflict.owner, &conflict.listener})
      if (*slot) slots.push_back(slot);
  if (slots.empty()) return;
  std::vector<records::PortEntry> entries;
  entries.reserve(slots.size());
  for (auto* slot : slots) entries.push_back(std::move(**slot));
  engine.enrich(entries, false);
  for (std::size_t i = 0; i < slots.size(); ++i) *slots[i] = std::move(entries[i]);
}

}  // namespace

void register_autopilot_commands(app::CommandTable& table) {
  // The page polls once a second, mostly to find the conflicts as they were.
  auto texts = std::make_shared<autopilot::SnapshotText>();
  table.add_async("autopilot_snapshot", [texts](const app::Args& args, app::Services& services) -> app::JobOrError {
    auto engine = services.autopilot.require(args.command());
    if (!engine) return std::unexpected(std::move(engine.error()));
    return app::Job([engine = *engine, projects = services.projects.get(), texts]() -> app::Reply {
      auto snapshot = engine->snapshot();
      if (!snapshot) return std::unexpected(std::move(snapshot.error()));
      // After the engine's locks are released: project lookups never hold up registrations.
      if (projects) attach_cached_projects(*projects, snapshot->conflicts);
      return texts->write(*snapshot);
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
