/*
 * Builds the table in which the dispatcher looks commands up. The process commands are defined
 * here, and the other areas add theirs through their own register functions. A process handler
 * first reads its arguments, then returns a Job that does the work on a pool thread and turns the
 * outcome into a Reply.
 */
#include "app/commands.hpp"

#include "commands/ports.hpp"
#include "commands/processes.hpp"
#include "commands/projects.hpp"
#include "commands/timeline.hpp"

namespace kelvane::app {
namespace {

void register_process_commands(CommandTable& table) {
  table.add_async(
      "control_process",
      [](const Args& args, AppState&) -> std::expected<Job, std::string> {
        auto pid = args.required<std::uint32_t>("pid");
        // An argument error returned here refuses the call before a Job exists, so nothing reaches
        // the pool.
        if (!pid) return std::unexpected(pid.error());
        auto started_at = args.optional<std::uint64_t>("startedAt");
        if (!started_at) return std::unexpected(started_at.error());
        auto action = args.required<std::string>("action");
        if (!action) return std::unexpected(action.error());
        // Captured by value: the Args object is gone once the handler has returned, while the Job
        // runs later on another thread.
        return Job([pid = *pid, started_at = *started_at, action = *action]() -> Reply {
          auto done = commands::control_process(pid, started_at, action);
          if (!done) return std::unexpected(done.error());
          // A Reply holds JSON text, so success without a result is the word null.
          return std::string("null");
        });
      },
      "Process operation interrupted: {}");

  table.add_async("reveal_executable", [](const Args& args, AppState&) -> std::expected<Job, std::string> {
    auto pid = args.required<std::uint32_t>("pid");
    if (!pid) return std::unexpected(pid.error());
    auto started_at = args.optional<std::uint64_t>("startedAt");
    if (!started_at) return std::unexpected(started_at.error());
    return Job([pid = *pid, started_at = *started_at]() -> Reply {
      auto done = commands::reveal_executable(pid, started_at);
      if (!done) return std::unexpected(done.error());
      return std::string("null");
    });
  });
}

}  // namespace

CommandTable command_table() {
  CommandTable table;
  commands::register_port_commands(table);
  register_process_commands(table);
  commands::register_timeline_commands(table);
  commands::register_project_commands(table);
  // The recovery and autopilot commands register here as their areas land.
  return table;
}

}  // namespace kelvane::app
