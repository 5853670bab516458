/*
 * Resolves a program, spawns it in a new session and polls it briefly to tell an early failure
 * from a running program. The child's environment is copied first, because the PATH search reads
 * that same copy. Each outcome leaves the loop once: success, a LaunchFailure, or handover to the
 * waiter.
 */
#include "platform/launch.hpp"

#include <fmt/format.h>

#include <thread>

#include "platform/child_process.hpp"
#include "platform/environment.hpp"

namespace kelvane::platform {
namespace {

constexpr auto kWatch = std::chrono::milliseconds(150);
constexpr auto kPoll = std::chrono::milliseconds(10);

}  // namespace

std::expected<void, LaunchFailure> launch_bounded(const std::vector<std::string>& argv,
                                                  const std::optional<std::string>& cwd) {
  if (argv.empty() || argv[0].empty()) return std::unexpected(LaunchFailure{LaunchFailure::Kind::NotStarted, "no program"});
  platform::SpawnRequest request;
  request.environment = platform::current_environment();
  // A name containing a slash is taken as a path and skips the PATH search.
  if (argv[0].find('/') != std::string::npos) {
    request.program = argv[0];
  } else {
    const auto path = platform::variable(request.environment, "PATH");
    // The fallback directories apply only when PATH is unset; a PATH that is set but empty is
    // searched as it is.
    const auto found = platform::find_on_path(argv[0], path.value_or("/usr/local/bin:/usr/bin:/bin"));
    if (!found)
      return std::unexpected(LaunchFailure{LaunchFailure::Kind::NotStarted, fmt::format("{} was not found", argv[0])});
    request.program = *found;
  }
  request.argv = argv;
  request.cwd = cwd;
  request.grouping = platform::Grouping::NewSession;  // not stopped by a signal meant for us

  auto child = platform::ChildProcess::spawn(request);
  if (!child) return std::unexpected(LaunchFailure{LaunchFailure::Kind::NotStarted, child.error()});

  const auto started = std::chrono::steady_clock::now();
  while (true) {
    // Time is tested before status, so a child that ends during the last sleep goes to the waiter
    // and counts as started, whatever its exit status.
    if (std::chrono::steady_clock::now() - started >= kWatch) {
      platform::leave_to_waiter(std::move(*child));
      return {};
    }
    const auto status = child->try_wait();
    if (status) {
      if (!status->known)
        return std::unexpected(LaunchFailure{LaunchFailure::Kind::Unobservable, "the child's status could not be read"});
      if (status->success()) return {};
      return std::unexpected(LaunchFailure{LaunchFailure::Kind::Failed, status->text()});
    }
    std::this_thread::sleep_for(kPoll);
  }
}

}  // namespace kelvane::platform
