/*
 * Connects the page's project commands to the project engine and to the actions on a project
 * folder. Snapshot and cache refresh are answered at once, while the other commands check their
 * input first and then hand a job to the dispatcher. Failures travel as error texts through the
 * same reply type as the results.
 */
#include "commands/projects.hpp"

#include "base/json.hpp"
#include "projects/actions.hpp"
#include "projects/engine.hpp"
#include "projects/models_json.hpp"

namespace kelvane::commands {

namespace {

// Turns an engine result into a reply: the error text passes through unchanged, a value becomes
// JSON. The two using-declarations let the single unqualified call choose its overload from either
// namespace by the type of the value, so a new result type needs a to_json that this call can
// find.
template <class T>
app::Reply answer_json(const std::expected<T, std::string>& result) {
  if (!result) return std::unexpected(result.error());
  using projects::to_json;
  using projects::actions::to_json;
  return json::write(to_json(*result));
}

}  // namespace

// Every project command but `project_applications` takes the engine before its arguments.
void register_project_commands(app::CommandTable& table) {
  // On the event-loop thread: both only copy or clear memory.
  table.add_sync("projects_snapshot", [](const app::Args& args, app::Services& services) -> app::Reply {
    // A missing engine is reported under the name of the command that asked for it.
    auto engine = services.projects.require(args.command());
    if (!engine) return std::unexpected(engine.error());
    return answer_json((*engine)->snapshot());
  });
  table.add_sync("projects_refresh", [](const app::Args& args, app::Services& services) -> app::Reply {
    auto engine = services.projects.require(args.command());
    if (!engine) return std::unexpected(engine.error());
    return app::null_reply((*engine)->invalidate());
  });

  table.add_async("project_pin", [](const app::Args& args, app::Services& services) -> app::JobOrError {
    auto engine = services.projects.require(args.command());
    if (!engine) return std::unexpected(engine.error());
    // Because the engine comes first, a call with bad arguments and no engine gets the engine's
    // error.
    auto read = args.read<std::string, bool>("root", "pinned");
    if (!read) return std::unexpected(read.error());
    auto [root, pinned] = std::move(*read);
    // The job keeps its own engine handle and copies of the arguments, since it runs after this
    // function has returned.
    return app::Job([engine = *engine, root, pinned] { return app::null_reply(engine->pin(root, pinned)); });
  });

  table.add_async("project_forget", [](const app::Args& args, app::Services& services) -> app::JobOrError {
    auto engine = services.projects.require(args.command());
    if (!engine) return std::unexpected(engine.error());
    auto read = args.read<std::string>("root");
    if (!read) return std::unexpected(read.error());
    return app::Job([engine = *engine, root = std::get<0>(*read)] { return app::null_reply(engine->forget(root)); });
  });

  table.add_async("project_refresh", [](const app::Args& args, app::Services& services) -> app::JobOrError {
    auto engine = services.projects.require(args.command());
    if (!engine) return std::unexpected(engine.error());
    auto read = args.read<std::string>("root");
    if (!read) return std::unexpected(read.error());
    // Unlike pin and forget, which report only success or an error, this answers with the
    // refreshed result as JSON.
    return app::Job([engine = *engine, root = std::get<0>(*read)] { return answer_json(engine->refresh_project(root)); });
  });

  table.add_async("project_action", [](const app::Args& args, app::Services& services) -> app::JobOrError {
    auto engine = services.projects.require(args.command());
    if (!engine) return std::unexpected(engine.error());
    // The types pair with the keys by position, so both lists must change together. Only `custom`
    // may be absent.
    auto read = args.read<std::string, std::string, std::string, std::optional<std::string>>("root", "action",
                                                                                            "preference", "custom");
    if (!read) return std::unexpected(read.error());
    return app::Job([engine = *engine, arguments = std::move(*read)] {
      // These names refer into the tuple the job owns, so nothing is copied again for the call.
      const auto& [root, action, preference, custom] = arguments;
      return app::null_reply(projects::actions::act(*engine, root, action, preference, custom));
    });
  });

  // Needs neither engine nor arguments, so it still answers when the project engine is
  // unavailable. The list is built anew inside each job, off the event-loop thread.
  table.add_async("project_applications", [](const app::Args&, app::Services&) -> app::JobOrError {
    return app::Job([] { return app::Reply(json::write(projects::actions::to_json(projects::actions::applications()))); });
  });
}

}  // namespace kelvane::commands
