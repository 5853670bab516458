#pragma once
// Records of runs, recovery profiles, history queries and pages, and recovery progress.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "records/display_launch_context.hpp"
#include "records/process_identity.hpp"

namespace kelvane::recovery {

enum class CommandRunState : std::uint8_t { Running, Completed, Failed, Stopped, Unverified };

// A run counts as active while RUNNING or UNVERIFIED.
inline bool active(CommandRunState state) {
  return state == CommandRunState::Running || state == CommandRunState::Unverified;
}

// One socket a run was seen listening on.
struct RunPort {
  std::uint16_t port = 0;
  std::string protocol;  // "TCP" or "UDP"
  std::string address;
  friend bool operator==(const RunPort&, const RunPort&) = default;
};

// One run of a launch context, from its start until it is seen to end.
struct CommandRun {
  std::string id;
  std::string launchContextId;
  std::string fingerprint;
  std::uint64_t startedAt = 0;
  std::optional<std::uint64_t> endedAt;
  std::optional<std::int32_t> exitCode;
  std::optional<std::string> terminationReason;
  CommandRunState state = CommandRunState::Running;
  std::optional<std::string> projectId;
  std::optional<std::string> projectName;
  std::optional<std::string> processName;
  std::vector<RunPort> observedPorts;  // sorted by port, protocol, address
  std::optional<records::ProcessIdentity> processIdentity;
  friend bool operator==(const CommandRun&, const CommandRun&) = default;
};

// The recovery command a user saved for a project, keyed by the project's root path.
struct LaunchProfile {
  std::string projectId;
  std::string name;
  std::string executable;  // as typed: a name or a path
  std::vector<std::string> args;
  std::string workingDirectory;
  friend bool operator==(const LaunchProfile&, const LaunchProfile&) = default;
};

// The filter of one run-history request; every key optional.
struct HistoryQuery {
  std::optional<std::string> search;
  std::optional<std::string> state;  // a state name, compared without regard to case
  std::optional<std::uint64_t> since;
  std::optional<std::uint16_t> port;
  std::optional<std::uint64_t> limit;
  friend bool operator==(const HistoryQuery&, const HistoryQuery&) = default;
};

// One command of a run-history page.
struct HistoricalCommand {
  records::DisplayLaunchContext launchContext;
  CommandRun latestRun;
  std::uint64_t runCount = 0;
  std::vector<std::uint16_t> typicalPorts;
  std::vector<std::uint16_t> pinnedPorts;
  bool active = false;
  friend bool operator==(const HistoricalCommand&, const HistoricalCommand&) = default;
};

// Progress states of a recovery operation: 0 idle, 1-7 under way, 8-9 successful, 10-16 failed.
enum class RecoveryState : std::uint8_t {
  Ready,
  Validating,
  Terminating,
  WaitingForExit,
  WaitingForPortRelease,
  Relaunching,
  VerifyingProcess,
  VerifyingPort,
  Running,
  Unverified,
  ProcessChanged,
  TerminationFailed,
  PortNotReleased,
  CommandNotRecoverable,
  LaunchFailed,
  ExpectedPortNotOpened,
  PermissionDenied,
};

// The progress of one recovery operation on one launch context.
struct RecoveryStatus {
  RecoveryState state = RecoveryState::Ready;
  std::string message;
  std::uint32_t oldPid = 0;
  std::optional<std::uint32_t> newPid;
  std::vector<std::uint16_t> ports;
  std::string output;  // the relaunch log's current text, empty without a log
  friend bool operator==(const RecoveryStatus&, const RecoveryStatus&) = default;
};

json::Variants<CommandRunState> variants(CommandRunState);
json::Variants<RecoveryState> variants(RecoveryState);

json::Status read(const json::Value& value, RunPort& out);
json::Status read(const json::Value& value, CommandRun& out);
json::Status read(const json::Value& value, LaunchProfile& out);
json::Status read(const json::Value& value, HistoryQuery& out);

json::Ordered to_json(const RunPort& port);
json::Ordered to_json(const CommandRun& run);
json::Ordered to_json(const LaunchProfile& profile);
json::Ordered to_json(const HistoricalCommand& command);
json::Ordered to_json(const RecoveryStatus& status);
// The compact text of `to_json`, written without the tree.
void append_json(std::string& out, const RunPort& port);
void append_json(std::string& out, const CommandRun& run);
void append_json(std::string& out, const LaunchProfile& profile);
void append_json(std::string& out, const HistoricalCommand& command);
void append_json(std::string& out, const RecoveryStatus& status);

}  // namespace kelvane::recovery
