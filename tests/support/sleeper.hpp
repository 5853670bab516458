#pragma once
// A `sleep` child that a test starts and may stop; it is killed and reaped when
// the handle goes away.
#include <optional>
#include <string>

#include "platform/child_process.hpp"

namespace kelvane::testing {

// The resolved path of the sleep program (what /proc/<pid>/exe names).
std::string sleep_program();

// Starts `sleep <seconds>` with the given argv[0] and working directory.
platform::ChildProcess start_sleeper(std::optional<std::string> cwd = std::nullopt, std::string argv0 = "sleep",
                                 std::string seconds = "30");

}  // namespace kelvane::testing
