#pragma once
// The rules of command runs and stored contexts, as plain functions over records: how a run starts,
// ends and takes in a sighting, what one sighting does to a context's active run, the search text
// of a run, and the recoverability of a stored context. The persistence applies them; it adds only
// the SQL.
#include <optional>
#include <string>
#include <string_view>

#include "capture/launch_context.hpp"
#include "records/display_launch_context.hpp"
#include "records/port_entry.hpp"
#include "records/process_identity.hpp"
#include "recovery/records.hpp"

namespace kelvane::recovery {

inline constexpr const char* kLegacyReason =
    "Legacy history entry: original launch command was not retained. Capture it again or configure a recovery "
    "command.";
inline constexpr const char* kSecretArgumentsReason =
    "Secret-bearing launch arguments were not saved. Run from the original terminal or configure a recovery "
    "command.";
inline constexpr const char* kNoExecutionReason =
    "Original execution data is unavailable. Capture the launch again or configure a recovery command.";
inline constexpr const char* kStoredRecoverableReason =
    "Uses the current environment with captured toolchain paths. Secrets are not restored from history.";
inline constexpr const char* kLaterExecution = "A later execution of this command was observed.";
inline constexpr const char* kNoPortToVerify =
    "Process started; no historical service port is available to verify readiness.";

// What a run takes from one port entry it was seen on.
struct PortSighting {
  RunPort port;
  std::optional<std::string> projectName;  // present exactly when the entry has a project
  std::string processName;                 // the service name, else the process name
  bool hasProject = false;

  static PortSighting of(const records::PortEntry& entry);
};

// The run bookkeeping of one enriched entry: its context's active run, started when needed, kept
// up to date with the context and holding the entry's port.
struct Sighting {
  records::DisplayLaunchContext context;
  PortSighting port;
};

namespace run_rules {

// A new RUNNING run of the context's launch root, named after its project's folder.
CommandRun new_run(const records::DisplayLaunchContext& context);
// Ends the run now with the state and reason; an ended run has no exit code of its own.
void end_run(CommandRun& run, CommandRunState state, std::string_view reason);
// The context's fingerprint and project on the run.
void refresh(CommandRun& run, const records::DisplayLaunchContext& context);
// Adds the sighting to the run (ports kept ascending by port, protocol, address); true when its
// port is new to the run.
bool observe(CommandRun& run, const records::DisplayLaunchContext& context, const PortSighting& sighting);

// What one sighting does to the context's runs, from its active run as read.
struct Plan {
  std::optional<CommandRun> stopped;  // an active run of another process, ended
  CommandRun run;
  bool created = false;
  bool changed = false;   // the run row is written
  bool new_port = false;  // the run_ports row is written
};
Plan plan_sighting(const std::optional<CommandRun>& active, const Sighting& sighting);

// Whether the active run is the one of `root`, which has ended.
bool ends_root(const std::optional<CommandRun>& active, const records::ProcessIdentity& root);

// "<project name> <project path> <process> ", as every search text of a run begins.
std::string names_text(const CommandRun& run);
// The lower-case text the run history searches: project name and path, process, ports, fingerprint.
std::string search_text(const CommandRun& run);

// The stored form of a context: not recoverable, recoveryConfidence unavailable, the reason by
// schema and arguments, the fingerprint filled when empty.
records::DisplayLaunchContext stored_form(const records::DisplayLaunchContext& live);
// A stored context as the service works with it: recoverable when its exact launch yields a capture.
void decide_recoverability(records::DisplayLaunchContext& context, const std::optional<capture::LaunchContext>& exact);

}  // namespace run_rules
}  // namespace kelvane::recovery
