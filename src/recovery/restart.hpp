#pragma once
// The texts and waits of a restart (`Recovery::restart`, declared with the service).
#include <chrono>

namespace kelvane::recovery::restart {

inline constexpr auto kExitWait = std::chrono::seconds(5);
inline constexpr auto kExitPoll = std::chrono::milliseconds(100);
inline constexpr auto kReleaseWait = std::chrono::seconds(3);
inline constexpr auto kReleasePoll = std::chrono::milliseconds(100);
inline constexpr auto kVerifyWait = std::chrono::seconds(20);
inline constexpr auto kVerifyPoll = std::chrono::milliseconds(300);
inline constexpr int kGoodScansNeeded = 3;

inline constexpr const char* kValidating = "Validating launch context and current port ownership…";
inline constexpr const char* kTerminating = "Stopping the launch root and its children…";
inline constexpr const char* kWaitingForExit = "Waiting for the original process tree to exit…";
inline constexpr const char* kWaitingForRelease = "Confirming all launch ports are available…";
inline constexpr const char* kRelaunching = "Relaunching the original command…";
inline constexpr const char* kVerifyingProcess = "Checking the new process identity…";
inline constexpr const char* kVerifyingPort = "Waiting for the new process tree to reopen every expected port…";

inline constexpr const char* kContextExpired = "Launch context expired";
inline constexpr const char* kOwnerChanged =
    "Process disappeared or port ownership changed. Refresh before restarting.";
inline constexpr const char* kProjectChanged = "Project identity changed. Refresh before restarting.";
inline constexpr const char* kSharedPort =
    "A port is shared with another process or UDP socket. Recovery is unavailable.";
inline constexpr const char* kTreeChanged = "Process tree changed. Try again after refreshing.";
inline constexpr const char* kPortsChanged =
    "The launch opened or released a port while preparing recovery. Refresh before restarting.";
inline constexpr const char* kOwnershipChanged = "Port ownership changed before termination.";
inline constexpr const char* kTreeDidNotExit =
    "The process tree did not exit. Inspect it before using Kill & Relaunch.";
inline constexpr const char* kNotReleased = "A port was not released or was reclaimed. Nothing was relaunched.";
inline constexpr const char* kExitedBeforeVerified =
    "The relaunched command exited before its process could be verified. View output.";

}  // namespace kelvane::recovery::restart
