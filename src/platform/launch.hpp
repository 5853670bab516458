#pragma once
// Starting a helper program without holding the caller: the bounded launch that the desktop side
// of each system runs editors, terminals and openers under.
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace kelvane::platform {

// Why a bounded launch failed.
struct LaunchFailure {
  enum class Kind { NotStarted, Failed, Unobservable } kind;
  // NotStarted: the system's reason; Failed: the exit status text ("exit status: 4");
  // Unobservable: why the child's state could not be read.
  std::string detail;
  friend bool operator==(const LaunchFailure&, const LaunchFailure&) = default;
};

// Starts `argv` (argv[0] looked up on PATH, never through a shell) with no input or output,
// and watches it for up to 150 ms: a child that ends in that time reports its outcome,
// one still running is handed to a detached waiter that reaps it whenever it ends.
// With `cwd` the child starts in that directory.
std::expected<void, LaunchFailure> launch_bounded(const std::vector<std::string>& argv,
                                                  const std::optional<std::string>& cwd = std::nullopt);

}  // namespace kelvane::platform
