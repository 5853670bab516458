#include "recovery/records.hpp"

#include "capture/capture_json.hpp"
#include "records/launch_context_json.hpp"
#include "records/process_identity_json.hpp"

namespace kelvane::recovery {
namespace {

constexpr auto kRunStateTexts = std::to_array<std::pair<std::string_view, CommandRunState>>({
    {"RUNNING", CommandRunState::Running},
    {"COMPLETED", CommandRunState::Completed},
    {"FAILED", CommandRunState::Failed},
    {"STOPPED", CommandRunState::Stopped},
    {"UNVERIFIED", CommandRunState::Unverified},
});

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

template <class T>
json::Ordered list(const std::vector<T>& items) {
  json::Ordered out = json::Ordered::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

const json::StructReader<RunPort>& port_reader() {
  static const auto reader = json::StructReader<RunPort>("RunPort")
                                 .required("port", &RunPort::port)
                                 .required("protocol", &RunPort::protocol)
                                 .required("address", &RunPort::address);
  return reader;
}

const json::StructReader<CommandRun>& run_reader() {
  using R = CommandRun;
  static const auto reader =
      json::StructReader<R>("CommandRun")
          .required("id", &R::id)
          .required("launchContextId", &R::launchContextId)
          .required("fingerprint", &R::fingerprint)
          .required("startedAt", &R::startedAt)
          .optional("endedAt", &R::endedAt)
          .custom("exitCode", false,
                  [](const json::Value& value, R& out) -> json::Status {
                    if (value.is_null()) {
                      out.exitCode.reset();
                      return std::nullopt;
                    }
                    std::int32_t code = 0;
                    if (auto failure = json::read_i32(value, code)) return failure;
                    out.exitCode = code;
                    return std::nullopt;
                  })
          .optional("terminationReason", &R::terminationReason)
          .required("state", &R::state)
          .optional("projectId", &R::projectId)
          .optional("projectName", &R::projectName)
          .optional("processName", &R::processName)
          .required("observedPorts", &R::observedPorts)
          .optional("processIdentity", &R::processIdentity);
  return reader;
}

const json::StructReader<LaunchProfile>& profile_reader() {
  using P = LaunchProfile;
  static const auto reader = json::StructReader<P>("LaunchProfile")
                                 .required("projectId", &P::projectId)
                                 .required("name", &P::name)
                                 .required("executable", &P::executable)
                                 .required("args", &P::args)
                                 .required("workingDirectory", &P::workingDirectory);
  return reader;
}

const json::StructReader<HistoryQuery>& query_reader() {
  using Q = HistoryQuery;
  static const auto reader = json::StructReader<Q>("HistoryQuery")
                                 .optional("search", &Q::search)
                                 .optional("state", &Q::state)
                                 .optional("since", &Q::since)
                                 .optional("port", &Q::port)
                                 .optional("limit", &Q::limit);
  return reader;
}

}  // namespace

std::string_view command_run_state_text(CommandRunState state) { return json::enum_text(state, kRunStateTexts); }
std::string_view recovery_state_text(RecoveryState state) { return json::enum_text(state, kRecoveryStateTexts); }

json::Status read(const json::Value& value, CommandRunState& out) {
  return json::read_enum(value, out, "CommandRunState", kRunStateTexts);
}
json::Status read(const json::Value& value, RunPort& out) { return port_reader().read(value, out); }
json::Status read(const json::Value& value, CommandRun& out) { return run_reader().read(value, out); }
json::Status read(const json::Value& value, LaunchProfile& out) { return profile_reader().read(value, out); }
json::Status read(const json::Value& value, HistoryQuery& out) { return query_reader().read(value, out); }

json::Ordered to_json(const RunPort& port) {
  json::Ordered out = json::Ordered::object();
  out["port"] = port.port;
  out["protocol"] = port.protocol;
  out["address"] = port.address;
  return out;
}

json::Ordered to_json(const CommandRun& run) {
  json::Ordered out = json::Ordered::object();
  out["id"] = run.id;
  out["launchContextId"] = run.launchContextId;
  out["fingerprint"] = run.fingerprint;
  out["startedAt"] = run.startedAt;
  out["endedAt"] = json::nullable(run.endedAt);
  out["exitCode"] = json::nullable(run.exitCode);
  out["terminationReason"] = json::nullable(run.terminationReason);
  out["state"] = std::string(command_run_state_text(run.state));
  out["projectId"] = json::nullable(run.projectId);
  out["projectName"] = json::nullable(run.projectName);
  out["processName"] = json::nullable(run.processName);
  json::Ordered ports = json::Ordered::array();
  for (const auto& port : run.observedPorts) ports.push_back(to_json(port));
  out["observedPorts"] = std::move(ports);
  out["processIdentity"] = run.processIdentity ? records::to_json(*run.processIdentity) : json::Ordered(nullptr);
  return out;
}

json::Ordered to_json(const LaunchProfile& profile) {
  json::Ordered out = json::Ordered::object();
  out["projectId"] = profile.projectId;
  out["name"] = profile.name;
  out["executable"] = profile.executable;
  out["args"] = list(profile.args);
  out["workingDirectory"] = profile.workingDirectory;
  return out;
}

json::Ordered to_json(const HistoricalCommand& command) {
  json::Ordered out = json::Ordered::object();
  out["launchContext"] = to_json(command.launchContext);
  out["latestRun"] = to_json(command.latestRun);
  out["runCount"] = command.runCount;
  out["typicalPorts"] = list(command.typicalPorts);
  out["pinnedPorts"] = list(command.pinnedPorts);
  out["active"] = command.active;
  return out;
}

json::Ordered to_json(const RecoveryStatus& status) {
  json::Ordered out = json::Ordered::object();
  out["state"] = std::string(recovery_state_text(status.state));
  out["message"] = status.message;
  out["oldPid"] = status.oldPid;
  out["newPid"] = json::nullable(status.newPid);
  out["ports"] = list(status.ports);
  out["output"] = status.output;
  return out;
}

}  // namespace kelvane::recovery
