/*
 * Checks what may be shown of a captured command and what may be run from it. A capture is turned
 * into a display description with secrets masked, and that description yields the fingerprint by
 * which equal launches are grouped. Because masking can make different commands look alike, masked
 * descriptions are grouped by their own id instead. The last tests go the other way: they build a
 * spawn request from the unmasked capture and check that the child gets exactly the recorded
 * environment.
 */
#include "capture/display_context.hpp"

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "capture/fingerprint.hpp"
#include "capture/launch_context.hpp"
#include "masking/sanitizer.hpp"
#include "records/display_launch_context_json.hpp"
#include "records/masked_argv.hpp"

namespace kelvane::capture {
namespace {

using capture::Capture;
// Taken from the masking code, so the expected texts below follow the mask if it changes.
const std::string M(masking::kSecretMask);

Capture capture_of(std::vector<std::string> argv, std::string executable = "/usr/bin/node",
                   std::map<std::string, std::string> env = {}) {
  Capture capture;
  capture.argv = std::move(argv);
  capture.executable = std::move(executable);
  capture.cwd = "/p";
  capture.env = std::move(env);
  return capture;
}

// The output is meant to be valid shell text. A single quote cannot be escaped inside single
// quotes, so it's is closed after it, continued with a double-quoted ' and reopened: 'it'"'"'s'.
// An empty argument needs '' or it would vanish from the line.
TEST(Display, QuotesOnlyWhatNeedsIt) {
  using display::display;
  EXPECT_EQ(display({"dev-server", "--watch", "src"}), "dev-server --watch src");
  EXPECT_EQ(display({"hello world"}), "'hello world'");
  EXPECT_EQ(display({"it's"}), "'it'\"'\"'s'");
  EXPECT_EQ(display({""}), "''");
  EXPECT_EQ(display({"--mode=dev", "a/b.c:1%x+y,z_w", "u@h"}), "--mode=dev a/b.c:1%x+y,z_w u@h");
  // Characters a shell would act on, plus a non-ASCII letter: anything outside the small plain set
  // puts the whole argument in quotes.
  for (const char* argument : {"a\tb", "$HOME", "*", "~", "`x`", "é", "a;b"})
    EXPECT_EQ(display({argument}), "'" + std::string(argument) + "'") << argument;
  EXPECT_EQ(display({M}), "'" + M + "'");
  EXPECT_EQ(display({}), "");
}

TEST(FromCapture, BuildsTheMaskedDescription) {
  // Taken before the call. The clock counts whole seconds, so both readings may be equal and the
  // later check uses "at least".
  const auto before = base::now();
  const auto context = display::from_capture(
      capture_of({"node", "server.js", "--password", "hunter2"}, "/usr/bin/node",
                 {{"API_TOKEN", "t0k3n-value"}, {"DB", "postgres://u:pw@h/db"}, {"MODE", "password=x"}}),
      {42, 1700}, records::Source::ShellObserved);
  EXPECT_EQ(context.schemaVersion, 2u);
  // The id has the shape of a version 4 UUID: 36 characters, with the version digit at index 14,
  // after 8 + 1 + 4 + 1 characters.
  EXPECT_EQ(context.id.size(), 36u);
  EXPECT_EQ(context.id[14], '4');
  EXPECT_EQ(context.source, records::Source::ShellObserved);
  EXPECT_EQ(context.confidence, records::Confidence::High);
  EXPECT_EQ(context.recoveryConfidence, records::RecoveryConfidence::Observed);
  EXPECT_EQ(context.kind, records::LaunchKind::DirectProcess);
  EXPECT_EQ(context.shell, std::nullopt);
  // The mask contains characters that need quoting, so it is quoted in command but stands bare in
  // args, which also leaves out argv[0].
  EXPECT_EQ(context.command, "node server.js --password '" + M + "'");
  EXPECT_EQ(context.args, (std::vector<std::string>{"server.js", "--password", M}));
  EXPECT_EQ(context.executable, "/usr/bin/node");
  EXPECT_EQ(context.workingDirectory, "/p");
  ASSERT_EQ(context.environment.size(), 3u);
  // Three degrees of masking: a sensitive name loses its whole value, a URL loses only the
  // password, and a value that itself reads like a password assignment keeps the part up to the
  // equals sign.
  EXPECT_EQ(context.environment[0], (records::EnvironmentVariable{"API_TOKEN", std::nullopt}));
  EXPECT_EQ(context.environment[1], (records::EnvironmentVariable{"DB", "postgres://u:REDACTED@h/db"}));
  EXPECT_EQ(context.environment[2], (records::EnvironmentVariable{"MODE", "password=" + M}));
  EXPECT_EQ(context.launchRoot, (records::ProcessIdentity{42, 1700}));
  EXPECT_GE(context.capturedAt, before);
  EXPECT_TRUE(context.recoverable);
  EXPECT_EQ(context.reason, "");
  EXPECT_EQ(context.environmentStrategy, "current_with_captured_toolchain");
  // Masked arguments cannot identify the command, so the fingerprint falls back to the unique id.
  EXPECT_EQ(context.fingerprint, "private-context:" + context.id);
}

TEST(FromCapture, SourceAndShellRules) {
  struct Case {
    records::Source source;
    records::Confidence confidence;
    records::RecoveryConfidence recovery;
  };
  // Confidence and recovery confidence depend on the source alone; the capture is the same in all
  // four rows.
  for (const auto& test : {Case{records::Source::ShellObserved, records::Confidence::High, records::RecoveryConfidence::Observed},
                           Case{records::Source::ParentProcess, records::Confidence::Medium, records::RecoveryConfidence::Recovered},
                           Case{records::Source::ProcessInspection, records::Confidence::Low, records::RecoveryConfidence::Recovered},
                           Case{records::Source::UserDefined, records::Confidence::High, records::RecoveryConfidence::Exact}}) {
    const auto context = display::from_capture(capture_of({"x"}), {}, test.source);
    EXPECT_EQ(context.confidence, test.confidence);
    EXPECT_EQ(context.recoveryConfidence, test.recovery);
  }
  const auto zsh = display::from_capture(capture_of({"zsh", "-c", "x"}, "/bin/zsh"), {}, records::Source::ShellObserved);
  EXPECT_EQ(zsh.shell, "zsh");
  EXPECT_EQ(zsh.kind, records::LaunchKind::ShellCommand);
  // Shell names are compared by the last path component, exactly and with case: Bash and zsh5 do
  // not count. A trailing slash is ignored, so /x/cmd.exe/ still gives cmd.exe, while / has no
  // name at all.
  for (const char* executable : {"/bin/Bash", "/bin/zsh5", "/", "/x/cmd.exe/"}) {
    const auto context = display::from_capture(capture_of({"x"}, executable), {}, records::Source::ShellObserved);
    EXPECT_EQ(context.shell, executable == std::string("/x/cmd.exe/") ? std::optional<std::string>("cmd.exe")
                                                                      : std::nullopt)
        << executable;
  }
}

// The key is JSON with a fixed field order, and a missing project or shell is written as null
// rather than left out. Any change to this text would separate new launches from those grouped
// under an old key.
TEST(Fingerprint, KeyText) {
  records::DisplayLaunchContext context;
  context.projectId = "/p";
  context.executable = "/usr/bin/node";
  context.args = {"server.js"};
  context.workingDirectory = "/p";
  EXPECT_EQ(CommandFingerprint::from_context(context).key(),
            R"({"projectId":"/p","executable":"/usr/bin/node","args":["server.js"],"workingDirectory":"/p",)"
            R"("executionType":"direct_process","shell":null})");
  context.projectId.reset();
  context.args.clear();
  context.kind = records::LaunchKind::ShellCommand;
  context.shell = "zsh";
  const auto key = CommandFingerprint::from_context(context).key();
  EXPECT_TRUE(key.starts_with(R"({"projectId":null,)")) << key;
  EXPECT_NE(key.find(R"("args":[])"), std::string::npos) << key;
  EXPECT_NE(key.find(R"("executionType":"shell_command","shell":"zsh"})"), std::string::npos) << key;

  context.args = {"a\"b\\c\nd\x01/é"};
  EXPECT_NE(CommandFingerprint::from_context(context).key().find(R"(["a\"b\\c\nd\u0001/é"])"), std::string::npos);
}

// Both tokens are masked to the same text, so the keys are equal although the commands differ. The
// grouping key therefore uses the id of each description; only an unmasked command uses the key
// itself.
TEST(Fingerprint, MaskedArgumentsGroupWithNothingElse) {
  const auto first = display::from_capture(capture_of({"node", "--token", "one"}), {}, records::Source::ShellObserved);
  const auto second = display::from_capture(capture_of({"node", "--token", "two"}), {}, records::Source::ShellObserved);
  EXPECT_EQ(CommandFingerprint::from_context(first).key(), CommandFingerprint::from_context(second).key());
  EXPECT_EQ(grouping_key(first), "private-context:" + first.id);
  EXPECT_NE(grouping_key(first), grouping_key(second));
  const auto plain = display::from_capture(capture_of({"node", "server.js"}), {}, records::Source::ShellObserved);
  EXPECT_EQ(plain.fingerprint, CommandFingerprint::from_context(plain).key());
}

TEST(SerializeArgv, WritesTheMaskedList) {
  EXPECT_EQ(json::write(records::serialize_argv({})), "[]");
  // Only the argument right after --password is replaced; the x behind it survives.
  EXPECT_EQ(json::write(records::serialize_argv({"psql", "--password", "pw", "x"})),
            "[\"psql\",\"--password\",\"" + M + "\",\"x\"]");
  EXPECT_EQ(display::safe_argv(capture_of({"a", "TOKEN=x"})), (std::vector<std::string>{"a", "TOKEN=" + M}));
}

// The list is exact: another case, a trailing space or a harmless but unlisted name such as EDITOR
// is refused.
TEST(PublicEnv, AllowListWithoutSensitiveNames) {
  for (const char* name : {"_", "PATH", "HOME", "PORT", "TERM_PROGRAM_VERSION", "NVM_BIN", "RUST_LOG"})
    EXPECT_TRUE(public_env(name)) << name;
  for (const char* name : {"path", "API_TOKEN", "EDITOR", "", "PATH "}) EXPECT_FALSE(public_env(name)) << name;
}

// A missing value and an explicit null mean the same, and the writer always produces null, so the
// text does not survive a round trip unchanged.
TEST(EnvironmentVariableJson, ValueMayBeMissing) {
  const auto read = json::read_text<records::EnvironmentVariable>(R"({"name":"X"})");
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(json::write(to_json(*read)), R"({"name":"X","value":null})");
}

}  // namespace
}  // namespace kelvane::capture

namespace kelvane::capture {
namespace {

TEST(ChildCommand, RefusesInvalidAndMaskedCaptures) {
  capture::Capture capture;
  capture.argv = {"sh", "-c", "true"};
  capture.executable = "/bin/sh";
  capture.cwd = "/";
  capture.env = {{"ONLY", "this"}};
  capture.exitCode = 1;
  const auto request = spawn_request(capture);
  ASSERT_TRUE(request.has_value()) << request.error();
  EXPECT_EQ(request->program, "/bin/sh");
  EXPECT_EQ(request->argv, capture.argv);
  EXPECT_EQ(request->environment, (std::vector<std::string>{"ONLY=this"}));
  EXPECT_EQ(request->cwd, "/");
  EXPECT_EQ(request->stdin_mode, platform::Stdio::Null);
  EXPECT_EQ(request->stdout_mode, platform::Stdio::Pipe);
  EXPECT_EQ(request->stderr_mode, platform::Stdio::Pipe);

  // The copy differs from the accepted capture only by the mask. Running it would hand the
  // placeholder to the program as a real argument.
  auto masked = capture;
  masked.argv.push_back(std::string(masking::kSecretMask));
  EXPECT_EQ(spawn_request(masked).error(), kMaskedNotExecutable);
  auto succeeded = capture;
  succeeded.exitCode = 0;
  EXPECT_EQ(spawn_request(succeeded).error(), capture::kSucceededRefused);
}

TEST(ChildCommand, ChildSeesOnlyTheCapturedEnvironment) {
  ::setenv("KELVANE_APP_ONLY", "leak", 1);
  capture::Capture capture;
  capture.argv = {"sh", "-c", "env"};
  capture.executable = "/bin/sh";
  capture.cwd = "/";
  capture.env = {{"ONLY", "this"}};
  // No exit code is set here, and code 0 would be refused, so this also relies on the default
  // being something else.
  auto request = spawn_request(capture);
  ASSERT_TRUE(request.has_value());
  request->stderr_mode = platform::Stdio::Null;
  // The deadline is on the steady clock, so a change of system time cannot shorten or stretch the
  // ten seconds.
  const auto run = platform::run_captured(*request, 65'536, std::chrono::steady_clock::now() + std::chrono::seconds(10));
  ::unsetenv("KELVANE_APP_ONLY");
  ASSERT_TRUE(run.has_value()) << run.error();
  // The output is searched rather than compared as a whole, because the shell may add variables of
  // its own, such as PWD.
  EXPECT_NE(run->output.find("ONLY=this"), std::string::npos) << run->output;
  EXPECT_EQ(run->output.find("KELVANE_APP_ONLY"), std::string::npos) << run->output;
}

}  // namespace
}  // namespace kelvane::capture
