#pragma once
// Checks made before a recorded command is stopped or run again, and the stop of a checked launch
// tree. The checks change nothing; their refusals are texts shown to the user unchanged.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture.hpp"
#include "capture/launch_context.hpp"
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

// Whether the recorded command can still be run as recorded, from where it was recorded. With the
// identity `directory` of the working directory recorded with the capture, that path must still
// name that directory (not one moved away, made again or put there as a link).
std::expected<void, std::string> validate_launch(const records::DisplayLaunchContext& context,
                                                 const capture::Capture& capture,
                                                 const std::optional<capture::DirectoryIdentity>& directory = std::nullopt);

// Whether the entry's owner is still a process the context's launch started: its launch tree,
// root first, or the refusal. `root_ticks`, the launch root's start in clock ticks when recorded,
// tells the root from a process that took its pid within the same second.
std::expected<std::vector<timeline::process_tree::TreeMember>, std::string> validate(
    const records::PortEntry& entry, const records::DisplayLaunchContext& context, const capture::Capture& capture,
    const std::optional<capture::DirectoryIdentity>& directory = std::nullopt,
    std::optional<std::uint64_t> root_ticks = std::nullopt);

// Signals every live member of a checked tree, root first (SIGKILL when forced, else SIGTERM),
// each after a fresh identity check; members that have exited are skipped. A live member that
// cannot be signalled does not keep the others from theirs; its failure is returned afterwards.
// Does not wait. `root_ticks` is the root's (the first member's) start in clock ticks, when recorded.
std::expected<void, std::string> stop(const std::vector<timeline::process_tree::TreeMember>& members, bool force,
                                      std::optional<std::uint64_t> root_ticks = std::nullopt);

// Whether any member of a tree whose root started at `root_ticks` still runs.
bool any_alive(const std::vector<timeline::process_tree::TreeMember>& members, std::optional<std::uint64_t> root_ticks);

// How long a stopped tree gets to exit, and how often that is looked at.
inline constexpr auto kExitWait = std::chrono::seconds(5);
inline constexpr auto kExitPoll = std::chrono::milliseconds(100);
// Waits until no member of a stopped tree (whose root started at `root_ticks`, when recorded) is
// alive: false when some still is at the deadline.
bool until_exited(const std::vector<timeline::process_tree::TreeMember>& members,
                  std::optional<std::uint64_t> root_ticks = std::nullopt, std::chrono::milliseconds wait = kExitWait,
                  std::chrono::milliseconds poll = kExitPoll);

}  // namespace kelvane::recovery::safety
