#pragma once
// Run again: start a recorded command that no longer runs, without stopping anything, under the
// relaunch supervisor, and verify that the new process tree opens the ports it is expected to use.
#include <cstdint>
#include <vector>

#include "recovery/service.hpp"

namespace kelvane::recovery::run_again {

// Starts the recorded command of context `id` once its ports are free and verifies that the new
// tree opens the ports it is expected to use (`expected_ports`). Progress is the id's status.
// Blocks for up to about 31 s; one recovery operation runs at a time.
std::expected<RecoveryStatus, std::string> run(Recovery& recovery, const std::string& id, bool confirmed);

// How many of the context's newest runs with a port narrow the expected ports.
inline constexpr std::size_t kNarrowingRuns = 5;

inline constexpr const char* kConfirmationRequired =
    "Confirmation required: this recovered command is outside the standard development-command adapters. Review "
    "its exact arguments and working directory before running it.";
inline constexpr const char* kAlreadyRunning = "This command appears to already be running. Open or Restart it instead: {}";
inline constexpr const char* kPortOwned =
    "Cannot run {} on :{}. {} currently owns the port. Inspect the conflict in Conflict Autopilot.";
inline constexpr const char* kStarting = "Starting {}…";
inline constexpr const char* kVerifyingProcess = "Checking the new process identity…";
inline constexpr const char* kExitedBeforeVerified =
    "The command exited before its process could be verified. View output.";
inline constexpr const char* kExitedRunReason = "Command exited before it could be verified.";
inline constexpr const char* kVerifyingPort = "Waiting for the expected service ports…";
inline constexpr const char* kNoPortStarted = "{} started. No historical port was available to verify.";
inline constexpr const char* kVerified = "{} started. Verified ports {}.";
inline constexpr const char* kNotVerified =
    "Command launched, but expected ports {} did not appear reliably. View output or inspect the process.";
inline constexpr const char* kStatusUnavailable = "Recovery status unavailable";

// The ports a run again waits for: `configured` when it names any; else the ports of the context's
// newest run (of `runs`, newest first) that observed one, narrowed to those that each of its newest
// five such runs observed when that leaves any. Ascending, each once.
std::vector<std::uint16_t> expected_ports(const std::vector<std::uint16_t>& configured,
                                          const std::vector<CommandRun>& runs, const std::string& id);

// ":3000, :5173"
std::string colon_ports(const std::vector<std::uint16_t>& ports);

}  // namespace kelvane::recovery::run_again
