#include "commands/projects.hpp"

#include "base/json.hpp"
#include "projects/actions.hpp"
#include "projects/engine.hpp"
#include "projects/models_json.hpp"

namespace kelvane::commands {

namespace {

using projects::ProjectEngine;

const char* const kNull = "null";

app::Reply answer(const std::expected<void, std::string>& result) {
  if (!result) return std::unexpected(result.error());
  return std::string(kNull);
}

template <class T>
app::Reply answer_json(const std::expected<T, std::string>& result) {
  if (!result) return std::unexpected(result.error());
  using projects::to_json;
  using projects::actions::to_json;
  return json::write(to_json(*result));
}

std::expected<std::shared_ptr<ProjectEngine>, std::string> engine_for(app::AppState& state, std::string_view command) {
  return state.require<ProjectEngine>("engine", command);
}

}  // namespace

void register_project_commands(app::CommandTable& table) {
  // On the event-loop thread: both only copy or clear memory.
  table.add_sync("projects_snapshot", [](const app::Args& args, app::AppState& state) -> app::Reply {
    auto engine = engine_for(state, args.command());
    if (!engine) return std::unexpected(engine.error());
    return answer_json((*engine)->snapshot());
  });
  table.add_sync("projects_refresh", [](const app::Args& args, app::AppState& state) -> app::Reply {
    auto engine = engine_for(state, args.command());
    if (!engine) return std::unexpected(engine.error());
    return answer((*engine)->invalidate());
  });

  table.add_async("project_pin", [](const app::Args& args, app::AppState& state) -> std::expected<app::Job, std::string> {
    auto engine = engine_for(state, args.command());
    if (!engine) return std::unexpected(engine.error());
    auto root = args.required<std::string>("root");
    if (!root) return std::unexpected(root.error());
    auto pinned = args.required<bool>("pinned");
    if (!pinned) return std::unexpected(pinned.error());
    return app::Job([engine = *engine, root = *root, pinned = *pinned] { return answer(engine->pin(root, pinned)); });
  });

  table.add_async("project_forget", [](const app::Args& args, app::AppState& state) -> std::expected<app::Job, std::string> {
    auto engine = engine_for(state, args.command());
    if (!engine) return std::unexpected(engine.error());
    auto root = args.required<std::string>("root");
    if (!root) return std::unexpected(root.error());
    return app::Job([engine = *engine, root = *root] { return answer(engine->forget(root)); });
  });

  table.add_async("project_refresh", [](const app::Args& args, app::AppState& state) -> std::expected<app::Job, std::string> {
    auto engine = engine_for(state, args.command());
    if (!engine) return std::unexpected(engine.error());
    auto root = args.required<std::string>("root");
    if (!root) return std::unexpected(root.error());
    return app::Job([engine = *engine, root = *root] { return answer_json(engine->refresh_project(root)); });
  });

  table.add_async("project_action", [](const app::Args& args, app::AppState& state) -> std::expected<app::Job, std::string> {
    auto engine = engine_for(state, args.command());
    if (!engine) return std::unexpected(engine.error());
    auto root = args.required<std::string>("root");
    if (!root) return std::unexpected(root.error());
    auto action = args.required<std::string>("action");
    if (!action) return std::unexpected(action.error());
    auto preference = args.required<std::string>("preference");
    if (!preference) return std::unexpected(preference.error());
    auto custom = args.optional<std::string>("custom");
    if (!custom) return std::unexpected(custom.error());
    return app::Job([engine = *engine, root = *root, action = *action, preference = *preference, custom = *custom] {
      return answer(projects::actions::act(*engine, root, action, preference, custom));
    });
  });

  table.add_async("project_applications", [](const app::Args&, app::AppState&) -> std::expected<app::Job, std::string> {
    return app::Job([] { return app::Reply(json::write(projects::actions::to_json(projects::actions::applications()))); });
  });
}

}  // namespace kelvane::commands
