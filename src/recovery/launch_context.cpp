/*
 * Turns a captured command into a description for display or into a request that can run it. The
 * display side takes its arguments from the sanitizer and withholds the values of sensitive
 * variables; the runnable side uses the capture as it is and refuses text that has been masked.
 * The two must stay apart, because a masked argument no longer says what was typed. Separate
 * helpers work out which ports a command is configured for, from its options, its package script
 * or its environment.
 */
#include "recovery/launch_context.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/code_points.hpp"
#include "base/path_name.hpp"
#include "base/port_text.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "projects/manifests.hpp"
#include "recovery/fingerprint.hpp"
#include "recovery/sanitizer.hpp"

namespace kelvane::recovery::launch_context {
namespace {

constexpr std::array kShells{"sh", "zsh", "bash", "fish", "pwsh", "cmd.exe", "powershell.exe"};

constexpr std::array kPublicNames{"_",         "PWD",        "TMP",         "PATH",        "HOME",
                                  "LANG",      "PORT",       "TERM",        "USER",        "TEMP",
                                  "SHELL",     "SHLVL",      "LC_ALL",      "OLDPWD",      "TMPDIR",
                                  "NVM_INC",   "NVM_BIN",    "NVM_DIR",     "LOGNAME",     "NODE_ENV",
                                  "RUST_LOG",  "COLORTERM",  "CARGO_HOME",  "RUSTUP_HOME", "VIRTUAL_ENV",
                                  "TERM_PROGRAM", "TERM_PROGRAM_VERSION"};

// An empty argument does not count as plain: unquoted, it would vanish from the displayed line, so
// it is shown as a pair of single quotes.
bool plain_argument(std::string_view argument) {
  if (argument.empty()) return false;
  return std::all_of(argument.begin(), argument.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_./:@%+=,-").find(c) != std::string_view::npos;
  });
}

std::string shell_quoted(std::string_view argument) {
  if (plain_argument(argument)) return std::string(argument);
  std::string out = "'";
  for (const char c : argument) {
    // Nothing can be escaped inside POSIX single quotes, so the quote is closed, a double-quoted
    // apostrophe is added and the quote is opened again: it's becomes 'it'"'"'s'.
    if (c == '\'') out += "'\"'\"'";
    else out += c;
  }
  out += '\'';
  return out;
}

struct Derived {
  Confidence confidence;
  RecoveryConfidence recovery;
};

// The source alone decides both confidence values. The return after the switch covers a source
// that no case names.
Derived derived_from(Source source) {
  switch (source) {
    case Source::ShellObserved: return {Confidence::High, RecoveryConfidence::Observed};
    case Source::ParentProcess: return {Confidence::Medium, RecoveryConfidence::Recovered};
    case Source::ProcessInspection: return {Confidence::Low, RecoveryConfidence::Recovered};
    case Source::UserDefined: return {Confidence::High, RecoveryConfidence::Exact};
  }
  return {Confidence::Unknown, RecoveryConfidence::Unavailable};
}

// A port other than 0: an optional "+", then only ASCII digits, at most 65535.
std::optional<std::uint16_t> port_text(std::string_view text) {
  const auto port = base::port_digits(text);
  if (!port || *port == 0) return std::nullopt;
  return port;
}

// Bounds the read of package.json to 1 MiB.
constexpr std::size_t kManifestLimit = 1'048'576;

}  // namespace

// The index moves on by one word even after an option took the next word as its value. With "-p",
// "--port=80" the first word yields nothing, as its value is not a number, and the second yields
// 80. Values that are not a port from 1 to 65535 are skipped without stopping the scan.
std::vector<std::uint16_t> port_options(const std::vector<std::string>& words) {
  std::vector<std::uint16_t> ports;
  for (std::size_t index = 0; index < words.size(); ++index) {
    const std::string& word = words[index];
    std::optional<std::string_view> value;
    if (word.starts_with("--port=")) value = std::string_view(word).substr(7);
    else if ((word == "-p" || word == "--port") && index + 1 < words.size()) value = words[index + 1];
    if (value)
      if (const auto port = port_text(*value)) ports.push_back(*port);
  }
  return ports;
}

// The PORT value is read early so that each later exit can return it. For "npm run dev" with
// PORT=3000, a dev script of "vite --port 5174" gives 5174, while a plain "vite" gives 3000.
std::vector<std::uint16_t> configured_ports(const autopilot::capture::Capture& capture) {
  if (auto ports = port_options(capture.argv); !ports.empty()) return ports;
  std::vector<std::uint16_t> fallback;
  if (const auto found = capture.env.find("PORT"); found != capture.env.end())
    if (const auto port = port_text(found->second)) fallback.push_back(*port);
  if (capture.argv.empty()) return fallback;
  const auto name = base::file_name(capture.argv[0]);
  if (!name || !base::is_valid_utf8(*name)) return fallback;
  const auto& argv = capture.argv;
  std::string script_name;
  // npm counts only in the form "npm run NAME"; the other managers also take the script name
  // directly, as in "yarn dev".
  if (*name == "npm") {
    if (argv.size() < 3 || argv[1] != "run") return fallback;
    script_name = argv[2];
  } else if (*name == "pnpm" || *name == "yarn" || *name == "bun") {
    if (argv.size() < 2) return fallback;
    if (argv[1] == "run") {
      if (argv.size() < 3) return fallback;
      script_name = argv[2];
    } else {
      script_name = argv[1];
    }
  } else {
    return fallback;
  }
  const auto bytes = projects::manifests::read_bounded(std::filesystem::path(capture.cwd) / "package.json", kManifestLimit);
  if (!bytes) return fallback;
  // With exceptions turned off, broken JSON comes back as a discarded value, which the next check
  // catches.
  const auto manifest = nlohmann::json::parse(*bytes, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object()) return fallback;
  const auto scripts = manifest.find("scripts");
  if (scripts == manifest.end() || !scripts->is_object()) return fallback;
  const auto script = scripts->find(script_name);
  if (script == scripts->end() || !script->is_string()) return fallback;
  const auto& text = script->get_ref<const std::string&>();
  // Splitting at whitespace is no shell parser. A script with several commands, a pipe or an
  // expansion, such as "vite --port $PORT", could be misread, so it is left to the fallback.
  if (text.find_first_of(";|&$`\n") != std::string::npos) return fallback;
  const auto words = base::code_points::split_whitespace(text);
  // The tool has to be the first word, so a script that starts it through a wrapper command also
  // ends in the fallback.
  if (words.empty() || (words[0] != "next" && words[0] != "vite")) return fallback;
  if (auto ports = port_options(words); !ports.empty()) return ports;
  return fallback;
}

// The whole file name has to match, case included: "/bin/zsh" gives "zsh", but "zsh-5.9" gives
// nothing.
std::optional<std::string> shell_of(std::string_view executable) {
  const auto name = base::file_name(executable);
  if (!name || !base::is_valid_utf8(*name)) return std::nullopt;
  for (const char* shell : kShells)
    if (*name == shell) return std::string(*name);
  return std::nullopt;
}

// The command line and the args both come from one masked vector, so they hide the same secrets.
// Each call makes a new id and capture time, even for the same capture.
DisplayLaunchContext from_capture(const autopilot::capture::Capture& capture, const process::ProcessIdentity& root,
                                  Source source) {
  const auto masked = sanitizer::arguments(capture);
  DisplayLaunchContext context;
  context.schemaVersion = 2;
  context.runId.reset();
  context.environmentStrategy = kEnvironmentStrategy;
  const auto derived = derived_from(source);
  context.recoveryConfidence = derived.recovery;
  context.confidence = derived.confidence;
  context.id = base::new_uuid();
  context.source = source;
  context.shell = shell_of(capture.executable);
  context.kind = context.shell ? LaunchKind::ShellCommand : LaunchKind::DirectProcess;
  context.command = display(masked);
  context.executable = capture.executable;
  // Argument zero is left out of args; the check for an empty vector is needed because begin() + 1
  // would otherwise run past the end.
  if (!masked.empty()) context.args.assign(masked.begin() + 1, masked.end());
  context.workingDirectory = capture.cwd;
  for (const auto& [name, value] : capture.env) {
    EnvironmentVariable variable{name, std::nullopt};
    // A sensitive variable keeps its name but gets no value, so a reader can see that it was set.
    if (!sanitizer::sensitive(name)) variable.value = sanitizer::assignments(value);
    context.environment.push_back(std::move(variable));
  }
  context.projectId.reset();
  context.launchRoot = root;
  context.capturedAt = base::now();
  context.recoverable = true;
  context.reason.clear();
  context.relaunchedAt.reset();
  // The key is computed from the context itself, so this stays after the other fields have been
  // filled in.
  context.fingerprint = grouping_key(context);
  return context;
}

std::string display(const std::vector<std::string>& arguments) {
  std::string out;
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    if (index > 0) out += ' ';
    out += shell_quoted(arguments[index]);
  }
  return out;
}

std::vector<std::string> safe_argv(const autopilot::capture::Capture& capture) { return sanitizer::arguments(capture); }

// Wraps the list in a makeshift capture so that it goes through the same masking as a real one. No
// environment is supplied, so no variable's value can help to find a secret.
json::Ordered serialize_argv(const std::vector<std::string>& arguments) {
  autopilot::capture::Capture bare;
  bare.argv = arguments;
  bare.exitCode = 1;
  json::Ordered out = json::Ordered::array();
  for (auto& argument : sanitizer::arguments(bare)) out.push_back(std::move(argument));
  return out;
}

// Validation comes first, so an invalid capture is reported with its own text even if it also
// holds masked words. Masked text is refused since running it would pass the mask to the program
// in place of the real argument.
std::expected<base::SpawnRequest, std::string> command(const autopilot::capture::Capture& capture) {
  if (auto valid = capture.validate(); !valid) return std::unexpected(valid.error());
  if (std::any_of(capture.argv.begin(), capture.argv.end(), [](const std::string& a) { return sanitizer::masked(a); }) ||
      sanitizer::masked(capture.executable) || sanitizer::masked(capture.cwd))
    return std::unexpected(kMaskedNotExecutable);
  base::SpawnRequest request;
  request.program = capture.executable;
  request.argv = capture.argv;
  // The child takes each variable as one NAME=value string, such as "PORT=3000".
  for (const auto& [name, value] : capture.env) request.environment.push_back(name + "=" + value);
  request.cwd = capture.cwd;
  request.stdin_mode = base::Stdio::Null;
  request.stdout_mode = base::Stdio::Pipe;
  request.stderr_mode = base::Stdio::Pipe;
  return request;
}

// The name must equal a listed one exactly, case included, and must also not count as sensitive;
// being on the list does not override the sanitizer.
bool public_env(std::string_view name) {
  return std::any_of(kPublicNames.begin(), kPublicNames.end(), [&](const char* public_name) { return name == public_name; }) &&
         !sanitizer::sensitive(name);
}

}  // namespace kelvane::recovery::launch_context
