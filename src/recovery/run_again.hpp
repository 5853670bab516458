#pragma once
// The texts and waits of run again and the profile test (`Recovery::run_again`,
// `Recovery::test_profile`, declared with the service), and the expected ports of a run again.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "recovery/records.hpp"

namespace kelvane::recovery::run_again {

inline constexpr auto kVerifyWait = std::chrono::seconds(20);
inline constexpr auto kVerifyPoll = std::chrono::milliseconds(300);
inline constexpr int kGoodScansNeeded = 3;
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

// The ports a run again waits for: `configured` when it names any; else the ports of the context's
// newest run (of `runs`, newest first) that observed one, narrowed to those that each of its newest
// five such runs observed when that leaves any. Ascending, each once.
std::vector<std::uint16_t> expected_ports(const std::vector<std::uint16_t>& configured,
                                          const std::vector<CommandRun>& runs, const std::string& id);

// ":3000, :5173"
std::string colon_ports(const std::vector<std::uint16_t>& ports);

}  // namespace kelvane::recovery::run_again
