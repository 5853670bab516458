/*
 * Builds the masked record of a launch that can be shown and stored. The argument vector is masked
 * once, and both the command line and the args come from that copy. The source decides the
 * confidence values and whether an environment is included. The grouping key comes last because it
 * reads fields filled in before it.
 */
#include "capture/display_context.hpp"

#include <algorithm>
#include <array>

#include "base/clock.hpp"
#include "base/uuid.hpp"
#include "capture/fingerprint.hpp"
#include "capture/launch_context.hpp"
#include "masking/sanitizer.hpp"
#include "masking/shell_words.hpp"

namespace kelvane::capture::display {
namespace {

// An empty argument is not plain: left unquoted, it would vanish from the command line.
bool plain_argument(std::string_view argument) {
  if (argument.empty()) return false;
  return std::all_of(argument.begin(), argument.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_./:@%+=,-").find(c) != std::string_view::npos;
  });
}

std::string shell_quoted(std::string_view argument) {
  if (plain_argument(argument)) return std::string(argument);
  // A POSIX shell has no escape inside single quotes, so the replacement for an apostrophe closes
  // them, adds a double-quoted apostrophe and opens them again.
  return masking::shell_words::apostrophe_quoted(argument, "'\"'\"'");
}

struct Derived {
  records::Confidence confidence;
  records::RecoveryConfidence recovery;
};

// The return after the switch covers a value outside the listed enumerators, which a cast can
// produce.
Derived derived_from(records::Source source) {
  switch (source) {
    case records::Source::ShellObserved: return {records::Confidence::High, records::RecoveryConfidence::Observed};
    case records::Source::ParentProcess: return {records::Confidence::Medium, records::RecoveryConfidence::Recovered};
    case records::Source::ProcessInspection: return {records::Confidence::Low, records::RecoveryConfidence::Recovered};
    case records::Source::UserDefined: return {records::Confidence::High, records::RecoveryConfidence::Exact};
  }
  return {records::Confidence::Unknown, records::RecoveryConfidence::Unavailable};
}

}  // namespace

// For the other sources the context's environment stays empty.
bool environment_captured(records::Source source) {
  return source == records::Source::ShellObserved;
}

records::DisplayLaunchContext from_capture(const capture::Capture& capture, const records::ProcessIdentity& root,
                                  records::Source source) {
  const auto masked = masking::sanitizer::arguments(capture.argv, capture.env);
  records::DisplayLaunchContext context;
  context.schemaVersion = 2;
  context.runId.reset();
  context.environmentStrategy = std::string(json::enum_text(EnvironmentStrategy::CurrentWithCapturedToolchain));
  const auto derived = derived_from(source);
  context.recoveryConfidence = derived.recovery;
  context.confidence = derived.confidence;
  context.id = base::new_uuid();
  context.source = source;
  // The shell also decides the kind: an executable of /bin/zsh gives "zsh" and ShellCommand, one
  // of /usr/bin/node gives no shell and DirectProcess.
  context.shell = shell_of(capture.executable);
  context.kind = context.shell ? records::LaunchKind::ShellCommand : records::LaunchKind::DirectProcess;
  context.command = display(masked);
  context.executable = capture.executable;
  // Argument zero appears in command but not in args. The test matters because begin() + 1 on an
  // empty vector is undefined.
  if (!masked.empty()) context.args.assign(masked.begin() + 1, masked.end());
  context.workingDirectory = capture.cwd;
  if (environment_captured(source))
    for (auto& [name, value] : masking::sanitizer::environment(capture.argv, capture.env))
      context.environment.push_back({std::move(name), std::move(value)});
  context.projectId.reset();
  context.launchRoot = root;
  context.capturedAt = base::now();
  // Masked text copied from a display can never be run: such a launch is not recoverable.
  context.recoverable = !holds_masked_text(capture);
  // The reason is empty exactly when the launch is recoverable.
  context.reason = context.recoverable ? std::string() : std::string(kMaskedNotExecutable);
  context.relaunchedAt.reset();
  // Must follow the assignments of id, projectId, executable, args, workingDirectory, kind and
  // shell, all of which the key can depend on.
  context.fingerprint = grouping_key(context);
  return context;
}

// The words npm, run and "my app" become npm run 'my app'; an empty list gives an empty string.
std::string display(const std::vector<std::string>& arguments) {
  std::string out;
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    if (index > 0) out += ' ';
    out += shell_quoted(arguments[index]);
  }
  return out;
}

std::vector<std::string> safe_argv(const capture::Capture& capture) { return masking::sanitizer::arguments(capture.argv, capture.env); }

}  // namespace kelvane::capture::display
