/*
 * Converts launch contexts and their environment variables to and from JSON, with one field table
 * per record type. Writing a tree, appending text and reading all go through the same table, so a
 * field is named once for the three of them. The enumerations have their own tables of texts,
 * handed out by the `variants` overloads. The environment is the one field with a transformation
 * of its own, which puts it in name order.
 */
#include "records/display_launch_context_json.hpp"

#include <algorithm>

#include "base/json_record.hpp"
#include "records/process_identity_json.hpp"

namespace kelvane::records {

namespace {

// These texts are the JSON form of the enumerators, and stored contexts contain them. Renaming an
// enumerator in C++ leaves the JSON alone; changing a text here does not.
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

// The environment in name order, variables of one name in their own order.
std::vector<const EnvironmentVariable*> sorted_environment(const std::vector<EnvironmentVariable>& environment) {
  // The pointers refer to the caller's vector, which must outlive the result and stay unmodified.
  // Sorting pointers avoids copying the strings and leaves the record's own order untouched.
  // Variables B=1, A=2, B=3 come out as A=2, B=1, B=3.
  std::vector<const EnvironmentVariable*> sorted;
  sorted.reserve(environment.size());
  for (const auto& variable : environment) sorted.push_back(&variable);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const EnvironmentVariable* a, const EnvironmentVariable* b) { return a->name < b->name; });
  return sorted;
}

const json::Record<EnvironmentVariable>& variable_record() {
  // A function-local static is built on the first call, once even when threads race for it, and
  // does not depend on initialisation order between source files.
  static const auto record = json::Record<EnvironmentVariable>("EnvironmentVariable")
                                 .required("name", &EnvironmentVariable::name)
                                 .optional("value", &EnvironmentVariable::value);
  return record;
}

const json::Record<DisplayLaunchContext>& context_record() {
  using C = DisplayLaunchContext;
  // A new field of the struct must be added here to take part in the JSON. The fallback given for
  // schemaVersion is 0, although a newly constructed context starts at 2, so the two numbers
  // should not be merged.
  static const auto record =
      json::Record<C>("DisplayLaunchContext")
          .defaulted("schemaVersion", &C::schemaVersion, 0)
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
          .required("environment", &C::environment, sorted_environment)
          .defaulted("shell", &C::shell)
          .defaulted("projectId", &C::projectId)
          .required("launchRoot", &C::launchRoot)
          .required("capturedAt", &C::capturedAt)
          .required("recoverable", &C::recoverable)
          .required("reason", &C::reason)
          .defaulted("relaunchedAt", &C::relaunchedAt)
          .defaulted("fingerprint", &C::fingerprint);
  return record;
}

}  // namespace

// The parameter has no name because only its type matters: it selects the overload. The tables
// have static storage, so references to them remain valid after the call returns.
json::Variants<Source> variants(Source) { return {"Source", kSourceTexts}; }
json::Variants<LaunchKind> variants(LaunchKind) { return {"LaunchKind", kLaunchKindTexts}; }
json::Variants<Confidence> variants(Confidence) { return {"Confidence", kConfidenceTexts}; }
json::Variants<RecoveryConfidence> variants(RecoveryConfidence) {
  return {"RecoveryConfidence", kRecoveryConfidenceTexts};
}

json::Ordered to_json(const EnvironmentVariable& variable) { return variable_record().write(variable); }
void append_json(std::string& out, const EnvironmentVariable& variable) { variable_record().append(out, variable); }
json::Status read(const json::Value& value, EnvironmentVariable& out) { return variable_record().read(value, out); }

// The three functions for a context must keep using one record, or the tree, the appended text and
// the reader could drift apart.
json::Ordered to_json(const DisplayLaunchContext& context) { return context_record().write(context); }
void append_json(std::string& out, const DisplayLaunchContext& context) { context_record().append(out, context); }
json::Status read(const json::Value& value, DisplayLaunchContext& out) { return context_record().read(value, out); }

}  // namespace kelvane::records
