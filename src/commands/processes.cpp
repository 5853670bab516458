#include "commands/processes.hpp"

#include <fmt/format.h>

#include <exception>
#include <filesystem>

#include "platform/desktop.hpp"
#include "process/controller.hpp"
#include "process/inspector.hpp"

namespace kelvane::commands {
namespace {

std::string failure_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown failure";
  }
}

std::expected<void, std::string> reveal(std::uint32_t pid, std::optional<std::uint64_t> started_at) {
  auto identity = process::controller::inspect_identity(pid, started_at);
  if (!identity) return std::unexpected(identity.error());

  const auto path = process::inspector::executable(*started_at, pid);
  if (!path) return std::unexpected(std::string("Executable path is unavailable for this process."));

  const std::filesystem::path executable(*path);
  const auto directory = executable.parent_path();
  // The root has no parent; a bare name has an empty one that names nothing.
  if (directory.empty() || executable == executable.root_path())
    return std::unexpected(std::string("Executable directory is unavailable."));

  auto opened = platform::desktop().open(directory.string());
  if (!opened) return std::unexpected(fmt::format("Unable to open executable directory: {}", opened.error()));
  return {};
}

}  // namespace

std::expected<void, std::string> control_process(std::uint32_t pid, std::optional<std::uint64_t> started_at,
                                                 std::string_view action) {
  try {
    return process::controller::control(pid, started_at, action);
  } catch (...) {
    return std::unexpected(fmt::format("Process operation interrupted: {}", failure_text(std::current_exception())));
  }
}

std::expected<void, std::string> reveal_executable(std::uint32_t pid, std::optional<std::uint64_t> started_at) {
  try {
    return reveal(pid, started_at);
  } catch (...) {
    return std::unexpected(failure_text(std::current_exception()));
  }
}

void register_process_commands(app::CommandTable& table) {
  table.add_async(
      "control_process",
      [](const app::Args& args, app::AppState&) -> std::expected<app::Job, std::string> {
        auto pid = args.required<std::uint32_t>("pid");
        if (!pid) return std::unexpected(pid.error());
        auto started_at = args.optional<std::uint64_t>("startedAt");
        if (!started_at) return std::unexpected(started_at.error());
        auto action = args.required<std::string>("action");
        if (!action) return std::unexpected(action.error());
        return app::Job([pid = *pid, started_at = *started_at, action = *action]() -> app::Reply {
          auto done = control_process(pid, started_at, action);
          if (!done) return std::unexpected(done.error());
          return std::string("null");
        });
      },
      "Process operation interrupted: {}");

  table.add_async("reveal_executable", [](const app::Args& args, app::AppState&) -> std::expected<app::Job, std::string> {
    auto pid = args.required<std::uint32_t>("pid");
    if (!pid) return std::unexpected(pid.error());
    auto started_at = args.optional<std::uint64_t>("startedAt");
    if (!started_at) return std::unexpected(started_at.error());
    return app::Job([pid = *pid, started_at = *started_at]() -> app::Reply {
      auto done = reveal_executable(pid, started_at);
      if (!done) return std::unexpected(done.error());
      return std::string("null");
    });
  });
}

}  // namespace kelvane::commands
