/*
 * Defines how the recovery records are turned into JSON and, for those that also come in, read
 * back. Each struct has one field description, built on first use and then shared by the functions
 * for that type, so a field added there reaches all of them together. Types that are read use a
 * Record, which serves both directions; types that are only sent out use a Writer. The enums have
 * text tables instead, reached through the `variants` overloads. The public functions at the end
 * just pass their arguments to the matching description.
 */
#include "recovery/records.hpp"

#include "base/json_record.hpp"
#include "records/display_launch_context_json.hpp"
#include "records/process_identity_json.hpp"

namespace kelvane::recovery {
namespace {

// These texts are the JSON form of the states, so changing one affects data already written with
// it. The array takes its length from the list, so a new enumerator left out here still compiles;
// add its text together with the enumerator.
constexpr auto kRunStateTexts = std::to_array<std::pair<std::string_view, CommandRunState>>({
    {"RUNNING", CommandRunState::Running},
    {"COMPLETED", CommandRunState::Completed},
    {"FAILED", CommandRunState::Failed},
    {"STOPPED", CommandRunState::Stopped},
    {"UNVERIFIED", CommandRunState::Unverified},
});

// Has one text for each of the 17 enumerators, in their order. RUNNING and UNVERIFIED also appear
// in the run state table, but there they map to another type, so a text means something only
// together with its enum.
constexpr auto kRecoveryStateTexts = std::to_array<std::pair<std::string_view, RecoveryState>>({
    {"READY", RecoveryState::Ready},
    {"VALIDATING", RecoveryState::Validating},
    {"TERMINATING", RecoveryState::Terminating},
    {"WAITING_FOR_EXIT", RecoveryState::WaitingForExit},
    {"WAITING_FOR_PORT_RELEASE", RecoveryState::WaitingForPortRelease},
    {"RELAUNCHING", RecoveryState::Relaunching},
    {"VERIFYING_PROCESS", RecoveryState::VerifyingProcess},
    {"VERIFYING_PORT", RecoveryState::VerifyingPort},
    {"RUNNING", RecoveryState::Running},
    {"UNVERIFIED", RecoveryState::Unverified},
    {"PROCESS_CHANGED", RecoveryState::ProcessChanged},
    {"TERMINATION_FAILED", RecoveryState::TerminationFailed},
    {"PORT_NOT_RELEASED", RecoveryState::PortNotReleased},
    {"COMMAND_NOT_RECOVERABLE", RecoveryState::CommandNotRecoverable},
    {"LAUNCH_FAILED", RecoveryState::LaunchFailed},
    {"EXPECTED_PORT_NOT_OPENED", RecoveryState::ExpectedPortNotOpened},
    {"PERMISSION_DENIED", RecoveryState::PermissionDenied},
});

// The local static is built once, on the first call, and lives until the program ends, so the
// returned reference stays valid. C++ makes this initialisation safe when several threads call at
// once. The other descriptions below work the same way.
const json::Record<RunPort>& port_record() {
  static const auto record = json::Record<RunPort>("RunPort")
                                 .required("port", &RunPort::port)
                                 .required("protocol", &RunPort::protocol)
                                 .required("address", &RunPort::address);
  return record;
}

const json::Record<CommandRun>& run_record() {
  using R = CommandRun;
  static const auto record = json::Record<R>("CommandRun")
                                 .required("id", &R::id)
                                 .required("launchContextId", &R::launchContextId)
                                 .required("fingerprint", &R::fingerprint)
                                 .required("startedAt", &R::startedAt)
                                 .optional("endedAt", &R::endedAt)
                                 .optional("exitCode", &R::exitCode)
                                 .optional("terminationReason", &R::terminationReason)
                                 .required("state", &R::state)
                                 .optional("projectId", &R::projectId)
                                 .optional("projectName", &R::projectName)
                                 .optional("processName", &R::processName)
                                 .required("observedPorts", &R::observedPorts)
                                 .optional("processIdentity", &R::processIdentity);
  return record;
}

// All keys are required, `args` included, so a command without arguments is written with an empty
// list. This describes only the shape: whether the directory and executable exist is checked in
// `profile_capture`, when the profile is used.
const json::Record<LaunchProfile>& profile_record() {
  using P = LaunchProfile;
  static const auto record = json::Record<P>("LaunchProfile")
                                 .required("projectId", &P::projectId)
                                 .required("name", &P::name)
                                 .required("executable", &P::executable)
                                 .required("args", &P::args)
                                 .required("workingDirectory", &P::workingDirectory);
  return record;
}

// Nothing is required, so an empty object is a valid query that leaves each filter unset. `state`
// is bound as plain text and not through the run state table, which lets a lower-case `running`
// through, as the filter ignores case. An unknown state name is therefore not refused here either.
const json::Record<HistoryQuery>& query_record() {
  using Q = HistoryQuery;
  static const auto record = json::Record<Q>("HistoryQuery")
                                 .optional("search", &Q::search)
                                 .optional("state", &Q::state)
                                 .optional("since", &Q::since)
                                 .optional("port", &Q::port)
                                 .optional("limit", &Q::limit);
  return record;
}

// Write only: there is no `read` for this type. `active` is written as stored and is not worked
// out from `latestRun.state`, so the code that fills the struct must keep the two in step.
const json::Writer<HistoricalCommand>& historical_writer() {
  using H = HistoricalCommand;
  static const auto writer = json::Writer<H>()
                                 .field("launchContext", &H::launchContext)
                                 .field("latestRun", &H::latestRun)
                                 .field("runCount", &H::runCount)
                                 .field("typicalPorts", &H::typicalPorts)
                                 .field("pinnedPorts", &H::pinnedPorts)
                                 .field("active", &H::active);
  return writer;
}

// Write only as well. `state` goes out beside the readable `message`, so a reader can act on the
// state without parsing the sentence.
const json::Writer<RecoveryStatus>& status_writer() {
  using S = RecoveryStatus;
  static const auto writer = json::Writer<S>()
                                 .field("state", &S::state)
                                 .field("message", &S::message)
                                 .field("oldPid", &S::oldPid)
                                 .field("newPid", &S::newPid)
                                 .field("ports", &S::ports)
                                 .field("output", &S::output);
  return writer;
}

}  // namespace

// The unnamed parameter only selects the overload by its type; its value is ignored. The result
// refers to a constexpr table with static lifetime.
json::Variants<CommandRunState> variants(CommandRunState) { return {"CommandRunState", kRunStateTexts}; }
json::Variants<RecoveryState> variants(RecoveryState) { return {"RecoveryState", kRecoveryStateTexts}; }

// Only types with a Record can be read, and HistoryQuery is the one among them with no `to_json`
// or `append_json`, since it only comes in as a request.
json::Status read(const json::Value& value, RunPort& out) { return port_record().read(value, out); }
json::Status read(const json::Value& value, CommandRun& out) { return run_record().read(value, out); }
json::Status read(const json::Value& value, LaunchProfile& out) { return profile_record().read(value, out); }
json::Status read(const json::Value& value, HistoryQuery& out) { return query_record().read(value, out); }

// Uses the same description as `read`, so the key names of the two directions cannot drift apart.
json::Ordered to_json(const RunPort& port) { return port_record().write(port); }
json::Ordered to_json(const CommandRun& run) { return run_record().write(run); }
json::Ordered to_json(const LaunchProfile& profile) { return profile_record().write(profile); }
json::Ordered to_json(const HistoricalCommand& command) { return historical_writer().write(command); }
json::Ordered to_json(const RecoveryStatus& status) { return status_writer().write(status); }

// Text goes onto the end of `out`, which nothing here clears, so a caller can build a larger
// document in one string. Any change in output belongs in the shared description, so that this
// form and `to_json` stay equal.
void append_json(std::string& out, const RunPort& port) { port_record().append(out, port); }
void append_json(std::string& out, const CommandRun& run) { run_record().append(out, run); }
void append_json(std::string& out, const LaunchProfile& profile) { profile_record().append(out, profile); }
void append_json(std::string& out, const HistoricalCommand& command) { historical_writer().append(out, command); }
void append_json(std::string& out, const RecoveryStatus& status) { status_writer().append(out, status); }

}  // namespace kelvane::recovery
