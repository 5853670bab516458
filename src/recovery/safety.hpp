#pragma once
// Checks made before a recorded command is stopped or run again, and the stop of a checked launch
// tree. The checks change nothing; their refusals are texts shown to the user unchanged.
#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "capture/capture.hpp"
#include "records/display_launch_context.hpp"
#include "records/port_entry.hpp"
#include "timeline/process_tree.hpp"

namespace kelvane::recovery::safety {

inline constexpr const char* kNotRecoverable = "Command is not safely recoverable.";
inline constexpr const char* kIdentityUnavailable = "Process identity unavailable";
inline constexpr const char* kAncestryChanged = "Launch ancestry changed. Refresh before restarting.";
inline constexpr const char* kProjectGone = "The original project is no longer available. Update its recovery command.";
inline constexpr const char* kDirectoryUnavailable = "The original working directory is no longer available.";
inline constexpr const char* kOutsideProject =
    "Launch directory no longer belongs to the recorded project. Update its recovery command.";

// Whether the recorded command can still be run as recorded, from where it was recorded.
std::expected<void, std::string> validate_launch(const records::DisplayLaunchContext& context,
                                                 const capture::Capture& capture);

// Whether the entry's owner is still a process the context's launch started: its launch tree,
// root first, or the refusal.
std::expected<std::vector<timeline::process_tree::TreeMember>, std::string> validate(
    const records::PortEntry& entry, const records::DisplayLaunchContext& context, const capture::Capture& capture);

// Signals every live member of a checked tree, root first (SIGKILL when forced, else SIGTERM),
// each after a fresh identity check; members that have exited are skipped. A live member that
// cannot be signalled does not keep the others from theirs; its failure is returned afterwards.
// Does not wait.
std::expected<void, std::string> stop(const std::vector<timeline::process_tree::TreeMember>& members, bool force);

// How long a stopped tree gets to exit, and how often that is looked at.
inline constexpr auto kExitWait = std::chrono::seconds(5);
inline constexpr auto kExitPoll = std::chrono::milliseconds(100);
// Waits until no member of a stopped tree is alive: false when some still is at the deadline.
bool until_exited(const std::vector<timeline::process_tree::TreeMember>& members,
                  std::chrono::milliseconds wait = kExitWait, std::chrono::milliseconds poll = kExitPoll);

}  // namespace kelvane::recovery::safety
