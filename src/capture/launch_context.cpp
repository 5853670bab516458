/*
 * Carries a launch from capture to relaunch. from_capture keeps an exact record beside the display
 * context, the JSON functions store and restore it, capture() turns it back into a runnable
 * capture over the current environment, and spawn_request makes the child-process request. Masked
 * commands are refused at the start, on restoring and again before spawning. capture() does not
 * check the directory; validate_directory is a separate call.
 */
#include "capture/launch_context.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "base/json_record.hpp"
#include "base/path_name.hpp"
#include "base/utf8.hpp"
#include "masking/marks.hpp"
#include "masking/sanitizer.hpp"
#include "platform/environment.hpp"
#include "records/display_launch_context_json.hpp"

namespace kelvane::capture {
namespace {

// These texts are written into stored JSON, so changing one would make existing contexts
// unreadable.
constexpr auto kStrategyTexts = std::to_array<std::pair<std::string_view, EnvironmentStrategy>>({
    {"current_with_captured_toolchain", EnvironmentStrategy::CurrentWithCapturedToolchain},
});

const json::Record<LaunchContext>& context_record() {
  using C = LaunchContext;
  // Built at the first call and then shared by to_json and read, so both use the same keys. The
  // order of the calls is the order of the keys written.
  static const auto record = json::Record<C>("LaunchContext")
                                 .required("schemaVersion", &C::schemaVersion)
                                 .required("id", &C::id)
                                 .required("executable", &C::executable)
                                 .required("argv0", &C::argv0)
                                 .required("args", &C::args)
                                 .required("workingDirectory", &C::workingDirectory)
                                 .required("kind", &C::kind)
                                 .optional("shell", &C::shell)
                                 .required("source", &C::source)
                                 .optional("projectId", &C::projectId)
                                 .required("capturedAt", &C::capturedAt)
                                 .required("environmentStrategy", &C::environmentStrategy)
                                 .required("toolchainEnvironment", &C::toolchainEnvironment)
                                 .optional("directoryIdentity", &C::directoryIdentity)  // [device, inode]
                                 .deny_unknown();
  return record;
}

bool holds_marker(const std::string& text) { return masking::masked(text); }


}  // namespace

// None when stat fails, for example on a missing path.
std::optional<DirectoryIdentity> directory_identity(const std::string& path) {
  // c_str() would end at an embedded null character, and stat would then examine a different,
  // shorter path.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  // dev_t is unsigned on Linux; a signed device number elsewhere widens with its sign.
  return DirectoryIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

// The display context supplies the id, kind, shell, source, project and time, while the command
// itself comes from the unmasked capture. Both records therefore share one id.
std::optional<LaunchContext> LaunchContext::from_capture(const records::DisplayLaunchContext& display,
                                                         const capture::Capture& capture) {
  // If masking changes even one argument, the command holds something that may not be stored, and
  // nothing is kept.
  if (masking::sanitizer::arguments(capture.argv, capture.env) != capture.argv) return std::nullopt;
  // This catches text that was already masked when it was captured, for instance a command copied
  // from a display.
  if (std::any_of(capture.argv.begin(), capture.argv.end(), holds_marker) || holds_marker(capture.executable) ||
      holds_marker(capture.cwd))
    return std::nullopt;
  // front() and begin() + 1 below need at least one argument.
  if (capture.argv.empty()) return std::nullopt;

  LaunchContext context;
  context.schemaVersion = 2;
  context.id = display.id;
  context.shell = display.shell;
  context.projectId = display.projectId;
  context.capturedAt = display.capturedAt;
  context.kind = display.kind;
  context.source = display.source;
  context.executable = capture.executable;
  context.workingDirectory = capture.cwd;
  context.argv0 = capture.argv.front();
  context.args.assign(capture.argv.begin() + 1, capture.argv.end());
  context.environmentStrategy = EnvironmentStrategy::CurrentWithCapturedToolchain;
  for (const auto& [name, value] : capture.env) {
    // Names outside the allow-list are not stored; on relaunch they take whatever value the
    // application's own environment has then.
    if (!public_env(name)) continue;
    // A value masking would alter is dropped whole, never kept masked.
    if (masking::sanitizer::output(value, capture.argv, capture.env, masking::sanitizer::SecretMatch::WholeTokens) != value) continue;
    context.toolchainEnvironment.emplace(name, value);
  }
  // Recorded now so that validate_directory can later tell this directory from another one at the
  // same path.
  context.directoryIdentity = directory_identity(capture.cwd);
  return context;
}

// A context read from JSON may hold anything its field types allow, so schema and masking are
// tested again here.
bool LaunchContext::retained() const {
  return schemaVersion == 2 && !holds_marker(executable) && !holds_marker(workingDirectory) &&
         std::none_of(args.begin(), args.end(), holds_marker) && !holds_marker(argv0);
}

std::expected<capture::Capture, std::string> LaunchContext::capture() const {
  if (!retained()) return std::unexpected(kNotRetained);
  capture::Capture capture;
  // The current environment is the base and the stored toolchain values go over it: a captured
  // PATH replaces today's PATH, while an unlisted variable keeps today's value. Names are checked
  // against the allow-list again because they may come from stored JSON.
  capture.env = platform::current_environment_by_name().variables;
  for (const auto& [name, value] : toolchainEnvironment)
    if (public_env(name)) capture.env[name] = value;
  capture.argv.reserve(args.size() + 1);
  // Undoes the split made by from_capture: argv0 "npm" with args "run" and "dev" becomes the
  // three-word vector again.
  capture.argv.push_back(argv0);
  capture.argv.insert(capture.argv.end(), args.begin(), args.end());
  capture.executable = executable;
  capture.cwd = workingDirectory;
  // The context stores no outcome, so error and exitCode get fixed values here.
  capture.error.clear();
  capture.exitCode = 1;
  return capture;
}

std::expected<void, std::string> LaunchContext::validate_directory() const {
  // Without a recorded identity there is nothing to compare, and the check succeeds.
  if (!directoryIdentity) return {};
  const auto current = directory_identity(workingDirectory);
  // Fails when the path can no longer be read, or when its device or inode differs, as when a
  // different directory has been moved into its place.
  if (!current || *current != *directoryIdentity) return std::unexpected(kDirectoryReplaced);
  return {};
}

json::Variants<EnvironmentStrategy> variants(EnvironmentStrategy) { return {"EnvironmentStrategy", kStrategyTexts}; }

json::Ordered to_json(const LaunchContext& context) { return context_record().write(context); }

json::Status read(const json::Value& value, LaunchContext& out) { return context_record().read(value, out); }

namespace {

// Compared with the whole file name, case included, so "dash" is not taken for a shell.
constexpr std::array kShells{"sh", "zsh", "bash", "fish", "pwsh", "cmd.exe", "powershell.exe"};

constexpr std::array kPublicNames{"_",         "PWD",        "TMP",         "PATH",        "HOME",
                                  "LANG",      "PORT",       "TERM",        "USER",        "TEMP",
                                  "SHELL",     "SHLVL",      "LC_ALL",      "OLDPWD",      "TMPDIR",
                                  "NVM_INC",   "NVM_BIN",    "NVM_DIR",     "LOGNAME",     "NODE_ENV",
                                  "RUST_LOG",  "COLORTERM",  "CARGO_HOME",  "RUSTUP_HOME", "VIRTUAL_ENV",
                                  "TERM_PROGRAM", "TERM_PROGRAM_VERSION"};

}  // namespace

// The capture's own validation comes first, so its refusal text wins over the one for masked text.
std::expected<platform::SpawnRequest, std::string> spawn_request(const capture::Capture& capture) {
  if (auto valid = capture.validate(); !valid) return std::unexpected(valid.error());
  if (std::any_of(capture.argv.begin(), capture.argv.end(), [](const std::string& a) { return masking::masked(a); }) ||
      masking::masked(capture.executable) || masking::masked(capture.cwd))
    return std::unexpected(kMaskedNotExecutable);
  platform::SpawnRequest request;
  request.program = capture.executable;
  // argv keeps argument zero as typed, while program is the executable: the child can see "npm"
  // though a full path is started.
  request.argv = capture.argv;
  for (const auto& [name, value] : capture.env) request.environment.push_back(name + "=" + value);
  request.cwd = capture.cwd;
  request.stdin_mode = platform::Stdio::Null;
  request.stdout_mode = platform::Stdio::Pipe;
  request.stderr_mode = platform::Stdio::Pipe;
  return request;
}

// The match is exact and case-sensitive. A listed name is still refused if the sanitizer finds it
// sensitive.
bool public_env(std::string_view name) {
  return std::any_of(kPublicNames.begin(), kPublicNames.end(), [&](const char* public_name) { return name == public_name; }) &&
         !masking::sanitizer::sensitive(name);
}

// "/usr/bin/zsh" gives "zsh". A path without a file name, or with one that is not valid UTF-8,
// gives none.
std::optional<std::string> shell_of(std::string_view executable) {
  const auto name = base::file_name(executable);
  if (!name || !base::is_valid_utf8(*name)) return std::nullopt;
  for (const char* shell : kShells)
    if (*name == shell) return std::string(*name);
  return std::nullopt;
}

}  // namespace kelvane::capture
