#pragma once
// The profile test: start a project's recovery command as a new launch of the project, without
// stopping anything, and verify that it opens the expected port for that project.
#include <cstdint>

#include "recovery/service.hpp"

namespace kelvane::recovery::profile_test {

// Starts the recovery command of `project` and verifies that it opens `port` for that project:
// the new context's id and its final status (a failed verification is a status, not an error).
// Never stops anything; one recovery operation runs at a time.
std::expected<std::pair<std::string, RecoveryStatus>, std::string> run(Recovery& recovery, const std::string& project,
                                                                       std::uint16_t port);

inline constexpr const char* kNoProfile = "No recovery command configured";
inline constexpr const char* kProjectRunning =
    "This project or its expected port is already running. Use Restart to replace the active launch; Test never "
    "stops an existing process.";
inline constexpr const char* kLaunchStillRunning =
    "A launch for this project is still running. Inspect it before testing another command.";
inline constexpr const char* kTesting = "Testing recovery command on port {}…";
inline constexpr const char* kTestVerified = "Recovery command verified on port {}. The service is now running.";
inline constexpr const char* kTestNotVerified =
    "Recovery command launched, but port {} did not reopen. View output or inspect the process.";


}  // namespace kelvane::recovery::profile_test
