/*
 * Stops a process and opens the folder that holds its executable, on request from the page. Both
 * operations name a process by pid and start time together, since a pid alone can be given to a
 * new process once the old one has ended. Stopping adds a third value, the start in clock ticks as
 * the scanner saw it, and leaves the decision to the process controller. Arguments are read before
 * a job is made, so a malformed call starts no blocking work.
 */
#include "commands/processes.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "app/services.hpp"
#include "platform/desktop.hpp"
#include "process/controller.hpp"
#include "process/inspector.hpp"

namespace kelvane::commands {

// A missing scanner, a lock that cannot be had and an identity the scans never saw all give the
// same empty answer, so a caller cannot tell them apart. The lock ends with this function and is
// not held while the process is being controlled.
std::optional<std::uint64_t> scanned_start_ticks(app::Services& services, const records::ProcessIdentity& identity) {
  const auto scanner = services.scanner.get();
  if (!scanner) return std::nullopt;
  auto locked = scanner->lock();
  if (!locked) return std::nullopt;
  return (*locked)->seen_start_ticks(identity);
}

std::expected<void, std::string> control_process(app::Services& services, std::uint32_t pid,
                                                 std::optional<std::uint64_t> started_at, std::string_view action) {
  std::optional<std::uint64_t> ticks;
  // Without a start time there is no identity to look up, so the controller receives both values
  // empty.
  if (started_at) ticks = scanned_start_ticks(services, {pid, *started_at});
  return process::controller::control(pid, started_at, action, ticks);
}

std::expected<void, std::string> reveal_executable(std::uint32_t pid, std::optional<std::uint64_t> started_at) {
  // Only success or failure matters here: a refused identity ends the call before a path is looked
  // up.
  auto identity = process::controller::inspect_identity(pid, started_at);
  if (!identity) return std::unexpected(identity.error());

  const auto path = process::inspector::executable(*started_at, pid);
  if (!path) return std::unexpected(std::string("Executable path is unavailable for this process."));

  const std::filesystem::path executable(*path);
  // "/usr/bin/node" gives "/usr/bin" and "node" gives an empty path. "/" gives "/" again, not an
  // empty path, which is why the root needs its own comparison.
  const auto directory = executable.parent_path();
  // The root has no parent; a bare name has an empty one that names nothing.
  if (directory.empty() || executable == executable.root_path())
    return std::unexpected(std::string("Executable directory is unavailable."));

  auto opened = platform::desktop().open(directory.string());
  if (!opened) return std::unexpected(fmt::format("Unable to open executable directory: {}", opened.error()));
  return {};
}

void register_process_commands(app::CommandTable& table) {
  // A job that breaks off is answered by the dispatcher, with the prefix given here.
  table.add_async(
      "control_process",
      [](const app::Args& args, app::Services& services) -> app::JobOrError {
        auto read = args.read<std::uint32_t, std::optional<std::uint64_t>, std::string>("pid", "startedAt", "action");
        if (!read) return std::unexpected(read.error());
        // The arguments move into the job because the locals here are gone when it runs. The
        // services are held by reference and must outlive it.
        return app::Job([&services, arguments = std::move(*read)] {
          const auto& [pid, started_at, action] = arguments;
          return app::null_reply(control_process(services, pid, started_at, action));
        });
      },
      "Process operation interrupted: {}");

  table.add_async("reveal_executable", [](const app::Args& args, app::Services&) -> app::JobOrError {
    auto read = args.read<std::uint32_t, std::optional<std::uint64_t>>("pid", "startedAt");
    if (!read) return std::unexpected(read.error());
    auto [pid, started_at] = *read;
    return app::Job([pid, started_at] { return app::null_reply(reveal_executable(pid, started_at)); });
  });
}

}  // namespace kelvane::commands
