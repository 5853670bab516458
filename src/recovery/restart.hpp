#pragma once
// Restart with verified ports: check the owner, stop its launch tree, wait for the tree to exit and
// its ports to be free, relaunch the recorded command under the supervisor, verify the new tree.
// The stopped tree gets `safety::kExitWait` to exit, its ports `port_waits::kReleaseWait` to be
// free, the new tree the service's verification (20 s unless set, `port_waits::Numbers`) to hold them.
#include <cstdint>

#include "recovery/service.hpp"

namespace kelvane::recovery::restart {

// Replaces the running command of context `id`, whose owner `identity` holds `port`: checks it,
// stops its launch tree, waits for the tree to exit and its ports to be free, relaunches it under
// the supervisor and waits until the new tree holds every one of those ports again. Progress is
// the id's status. Blocks for up to about 28 s; one recovery operation runs at a time.
std::expected<RecoveryStatus, std::string> run(Recovery& recovery, const std::string& id,
                                               const records::ProcessIdentity& identity, std::uint16_t port,
                                               bool force);

// Its progress and refusals.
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
