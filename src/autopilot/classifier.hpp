#pragma once
// Owner classification: before the autopilot offers to stop the process that holds a port, it
// says what kind of process that is and how risky stopping it would be. A heuristic over the
// owner's name, executable, arguments, user, pid and start time; it runs nothing and reads no
// file but through the project-root search.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "autopilot/records.hpp"
#include "records/port_entry.hpp"

namespace kelvane::autopilot::classifier {

// Pids below this one are never stopped.
inline constexpr std::uint32_t kLowestStoppablePid = 5;
// A development server of another project at least this old (seconds) may be left over.
inline constexpr std::uint64_t kStaleAge = 10'800;

inline constexpr const char* kUnverifiedHeading = "Owner could not be verified";
inline constexpr const char* kNoOwner = "No single, identifiable TCP owner was found. Nothing will be terminated.";
inline constexpr const char* kProtectedHeading = "Protected process";
inline constexpr const char* kProtected =
    "This is a critical, privileged, different-user, or application-owned process. Autopilot cannot stop it.";
inline constexpr const char* kIncomplete =
    "Executable, command, user, and start time must be available before process control is allowed.";
inline constexpr const char* kCriticalHeading = "Potentially critical service";
inline constexpr const char* kCritical = "Autopilot will not terminate this service.";
inline constexpr const char* kDevServerHeading = "Looks like a development server";
inline constexpr const char* kDevServer =
    "Identified from the executable and command arguments. This is a heuristic, not a guarantee that stopping "
    "it is harmless.";
inline constexpr const char* kInfrastructureHeading = "Caution: infrastructure service";
inline constexpr const char* kInfrastructure =  // the process name goes first
    "{} appears to be a database or infrastructure service. Stopping it may interrupt other applications. "
    "Explicit confirmation is required.";
inline constexpr const char* kOtherHeading = "Review this process before stopping it";
inline constexpr const char* kOther =
    "The command is not a recognized development server. Its purpose cannot be established with confidence.";
inline constexpr const char* kDifferentProject =
    "The owner belongs to a different project. Confirm that it is safe to interrupt that work.";
inline constexpr const char* kNotObserved = "Kelvane had not observed this process before this conflict.";
inline constexpr const char* kAttributionIncomplete =
    "Working directory or parent process information is unavailable; project attribution is incomplete.";
inline constexpr const char* kPossiblyStale =
    "Possibly left over: this development server is over three hours old and belongs to another project. Age "
    "alone does not establish that a process is stale.";

// Classifies the owner of a conflicting port for a command that failed in `command_cwd`.
// Never fails; no owner is the most cautious answer.
Safety classify(const std::optional<records::PortEntry>& owner, std::string_view command_cwd,
                bool previously_observed);
// The same at a given time (whole seconds since the Unix epoch).
Safety classify(const std::optional<records::PortEntry>& owner, std::string_view command_cwd,
                bool previously_observed, std::uint64_t now);

// The project root of a directory: the nearest root above the path the privacy guard allows
// (the text unchanged when it refuses), else that path itself.
std::filesystem::path project_root(std::string_view directory);

// The last component of the directory's project root; the directory text itself when the root
// has none (the file-system root).
std::string project_name(std::string_view directory);

}  // namespace kelvane::autopilot::classifier
