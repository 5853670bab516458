/*
 * Converts launch contexts, their environment variables and their enumerations to and from JSON.
 * Reading is driven by a field table per record, while writing assigns the fields one by one in
 * `to_json`. The enumeration tables serve both directions: the text functions look up a value for
 * writing, and the `read` overloads pass the same table to json::read_enum. A context's `to_json`
 * builds on the text functions and on the overload for a single variable.
 */
#include "records/launch_context_json.hpp"

#include <algorithm>

#include "records/process_identity_json.hpp"

namespace kelvane::records {

namespace {

// One table for writing and reading keeps the two directions in step. An enumerator added to the
// enum needs a row here to have a text.
constexpr auto kSourceTexts = std::to_array<std::pair<std::string_view, Source>>({
    {"shell_observed", Source::ShellObserved},
    {"parent_process", Source::ParentProcess},
    {"process_inspection", Source::ProcessInspection},
    {"user_defined", Source::UserDefined},
});
constexpr auto kLaunchKindTexts = std::to_array<std::pair<std::string_view, LaunchKind>>({
    {"direct_process", LaunchKind::DirectProcess},
    {"shell_command", LaunchKind::ShellCommand},
});
// Unlike the other three tables, this one uses upper-case texts, and they have to be kept that way
// to match JSON already written.
constexpr auto kConfidenceTexts = std::to_array<std::pair<std::string_view, Confidence>>({
    {"HIGH", Confidence::High},
    {"MEDIUM", Confidence::Medium},
    {"LOW", Confidence::Low},
    {"UNKNOWN", Confidence::Unknown},
});
constexpr auto kRecoveryConfidenceTexts = std::to_array<std::pair<std::string_view, RecoveryConfidence>>({
    {"exact", RecoveryConfidence::Exact},
    {"observed", RecoveryConfidence::Observed},
    {"recovered", RecoveryConfidence::Recovered},
    {"inferred", RecoveryConfidence::Inferred},
    {"unavailable", RecoveryConfidence::Unavailable},
});

// Built on the first call and shared afterwards; initialisation of a local static is thread-safe.
const json::StructReader<EnvironmentVariable>& variable_reader() {
  static const auto reader = json::StructReader<EnvironmentVariable>("EnvironmentVariable")
                                 .required("name", &EnvironmentVariable::name)
                                 .optional("value", &EnvironmentVariable::value);
  return reader;
}

const json::StructReader<DisplayLaunchContext>& context_reader() {
  using C = DisplayLaunchContext;
  // Names and order match the assignments in `to_json`, but nothing ties the two lists together,
  // so a field added or renamed in one has to be changed in the other as well. The fallback for
  // schemaVersion is 0, not the 2 that a newly constructed context holds, and is spelled as
  // std::uint32_t to match the member's type.
  static const auto reader =
      json::StructReader<C>("DisplayLaunchContext")
          .defaulted("schemaVersion", &C::schemaVersion, std::uint32_t{0})
          .defaulted("runId", &C::runId)
          .defaulted("environmentStrategy", &C::environmentStrategy)
          .defaulted("recoveryConfidence", &C::recoveryConfidence, RecoveryConfidence::Unavailable)
          .required("id", &C::id)
          .required("source", &C::source)
          .required("confidence", &C::confidence)
          .required("kind", &C::kind)
          .required("command", &C::command)
          .required("executable", &C::executable)
          .required("args", &C::args)
          .required("workingDirectory", &C::workingDirectory)
          .required("environment", &C::environment)
          .defaulted("shell", &C::shell)
          .defaulted("projectId", &C::projectId)
          .required("launchRoot", &C::launchRoot)
          .required("capturedAt", &C::capturedAt)
          .required("recoverable", &C::recoverable)
          .required("reason", &C::reason)
          .defaulted("relaunchedAt", &C::relaunchedAt)
          .defaulted("fingerprint", &C::fingerprint);
  return reader;
}

}  // namespace

// The results are views, and the writer below copies each into a std::string before storing it in
// the tree.
std::string_view source_text(Source value) { return json::enum_text(value, kSourceTexts); }
std::string_view launch_kind_text(LaunchKind value) { return json::enum_text(value, kLaunchKindTexts); }
std::string_view confidence_text(Confidence value) { return json::enum_text(value, kConfidenceTexts); }
std::string_view recovery_confidence_text(RecoveryConfidence value) {
  return json::enum_text(value, kRecoveryConfidenceTexts);
}

// The name passed beside the table identifies the enumeration to json::read_enum; the overload
// itself is chosen by the type of `out`.
json::Status read(const json::Value& value, Source& out) {
  return json::read_enum(value, out, "Source", kSourceTexts);
}
json::Status read(const json::Value& value, LaunchKind& out) {
  return json::read_enum(value, out, "LaunchKind", kLaunchKindTexts);
}
json::Status read(const json::Value& value, Confidence& out) {
  return json::read_enum(value, out, "Confidence", kConfidenceTexts);
}
json::Status read(const json::Value& value, RecoveryConfidence& out) {
  return json::read_enum(value, out, "RecoveryConfidence", kRecoveryConfidenceTexts);
}

json::Ordered to_json(const EnvironmentVariable& variable) {
  json::Ordered out = json::Ordered::object();
  out["name"] = variable.name;
  // The key is written even when there is no value, so a variable whose value was withheld still
  // appears by name.
  out["value"] = json::nullable(variable.value);
  return out;
}

// Takes the context by const reference and leaves it unchanged; the sorting below works on a
// separate list. Optional fields go through json::nullable, so their keys are assigned whether or
// not they hold a value.
json::Ordered to_json(const DisplayLaunchContext& context) {
  json::Ordered out = json::Ordered::object();
  out["schemaVersion"] = context.schemaVersion;
  out["runId"] = json::nullable(context.runId);
  out["environmentStrategy"] = json::nullable(context.environmentStrategy);
  out["recoveryConfidence"] = std::string(recovery_confidence_text(context.recoveryConfidence));
  out["id"] = context.id;
  out["source"] = std::string(source_text(context.source));
  out["confidence"] = std::string(confidence_text(context.confidence));
  out["kind"] = std::string(launch_kind_text(context.kind));
  out["command"] = context.command;
  out["executable"] = context.executable;
  out["args"] = context.args;
  out["workingDirectory"] = context.workingDirectory;
  // The environment is written in name order.
  std::vector<const EnvironmentVariable*> sorted;
  // Pointers into the context are enough here, since they are used only before this function
  // returns. The sort is stable so that repeated names keep their relative order: B=1, A=2, B=3 is
  // written as A=2, B=1, B=3. Names compare byte by byte, which puts "Z" before "a".
  for (const auto& variable : context.environment) sorted.push_back(&variable);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const EnvironmentVariable* a, const EnvironmentVariable* b) { return a->name < b->name; });
  json::Ordered environment = json::Ordered::array();
  for (const auto* variable : sorted) environment.push_back(to_json(*variable));
  out["environment"] = std::move(environment);
  out["shell"] = json::nullable(context.shell);
  out["projectId"] = json::nullable(context.projectId);
  // The identity of the launch root is a nested record with its own converter, so its fields are
  // not listed here.
  out["launchRoot"] = records::to_json(context.launchRoot);
  out["capturedAt"] = context.capturedAt;
  out["recoverable"] = context.recoverable;
  out["reason"] = context.reason;
  out["relaunchedAt"] = json::nullable(context.relaunchedAt);
  out["fingerprint"] = context.fingerprint;
  return out;
}

// Reading applies no sort of its own. Because vector equality depends on order, a context whose
// variables were not in name order can differ from the one read back.
json::Status read(const json::Value& value, EnvironmentVariable& out) { return variable_reader().read(value, out); }

json::Status read(const json::Value& value, DisplayLaunchContext& out) { return context_reader().read(value, out); }

}  // namespace kelvane::records
