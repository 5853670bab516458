#pragma once
// Launching helper programs without holding the caller: the system's default opener
// (xdg-open) and the bounded launch it runs under.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::platform {

// Why a bounded launch failed.
struct LaunchFailure {
  enum class Kind { NotStarted, Failed, Unobservable } kind;
  // NotStarted: the system's reason; Failed: the exit status text ("exit status: 4");
  // Unobservable: why the child's state could not be read.
  std::string detail;
};

// Starts `argv` (argv[0] looked up on PATH, never through a shell) with no input or output,
// and watches it for up to 150 ms: a child that ends in that time reports its outcome,
// one still running is handed to a detached waiter that reaps it whenever it ends.
// With `cwd` the child starts in that directory.
std::expected<void, LaunchFailure> launch_bounded(const std::vector<std::string>& argv,
                                                  const std::optional<std::string>& cwd = std::nullopt);

// Opens a URL, file or folder with the user's default application (`xdg-open <target>`).
// The error is a one-line description of what failed.
std::expected<void, std::string> open_with_default_app(std::string_view target);

}  // namespace kelvane::platform
