// The recovery commands through the real command table and dispatcher, on a recovery service over
// a real store file.
#include "commands/recovery.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/services.hpp"
#include "capture/display_context.hpp"
#include "capture/launch_context.hpp"
#include "capture/supervisor.hpp"
#include "commands/table.hpp"
#include "platform/environment.hpp"
#include "platform/platform.hpp"
#include "recovery/service.hpp"
#include "support/error_text.hpp"
#include "support/fake_programs.hpp"
#include "support/process_probe.hpp"
#include "support/temp_dir.hpp"
#include "support/test_loop.hpp"

namespace kelvane::commands {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Used both as an argument and as an environment value, then searched for in whole answers, so it
// must be a text that cannot turn up there by chance.
constexpr const char* kSecret = "s3cr3t-value-4711";

// The directory is declared first and so destroyed last, after the recovery service that keeps its
// database file in it.
struct RecoveryCommands : ::testing::Test {
  testing::TempDir dir;
  app::Services services;
  testing::TestLoop loop;
  app::BlockingPool pool{4};
  app::Dispatcher dispatcher{services, commands::command_table(), loop, pool};
  std::shared_ptr<recovery::Recovery> recovery = recovery::Recovery::create(dir.path() / "port-timeline.sqlite", nullptr, nullptr);
  records::DisplayLaunchContext stored;

  // Persists a context for a made-up process identity: no process was started for it, so the tests
  // can only reach it through the store.
  RecoveryCommands() {
    services.recovery.set(recovery);
    capture::Capture command;
    command.argv = {"sh", "-c", "sleep 30"};
    command.executable = "/bin/sh";
    command.cwd = dir.path().string();
    stored = capture::display::from_capture(command, {4'000'000, 1}, records::Source::ShellObserved);
    // Only in the store: the commands that restore it load it.
    if (!recovery->persist(stored)) throw std::runtime_error("not stored");
  }

  // Hides the free testing::call, hence the qualified name inside. A call without an answer
  // becomes an error text, so it can never pass as a reply.
  app::Reply call(const std::string& name, json args) {
    auto answer = testing::call(dispatcher, loop, name, std::move(args));
    if (!answer) return std::unexpected(std::string("<no answer>"));
    return answer->reply;
  }
  // Counts the pins in the store itself, not through a command. The lock is a temporary that lasts
  // until the end of the return expression, so the count is taken under it.
  std::size_t pins() { return (**recovery->persistence().lock())->pinned()->size(); }
};

TEST_F(RecoveryCommands, ArgumentsAreReadInOrderBeforeAnyWork) {
  const auto invalid = [](const char* key, const char* command, const std::string& why) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, why);
  };
  // Most rows expect an error, so fails defaults to true and only rows with a JSON answer set it
  // to false.
  struct Case {
    const char* name;
    json args;
    std::string reply;  // an error text, or the JSON of the answer
    bool fails = true;
  };
  // The order of the rows matters, as inspecting must come before a pin loads the stored context.
  // The ports show two stages: 65536 does not fit u16 and fails while arguments are read, even
  // with an unknown id; 0 fits and is refused later. With port 0 and the id "nobody" the context
  // error wins, so the context is looked up before the port's range is checked. A struct may also
  // come as an array, with exactly as many elements as it has fields: five are accepted for the
  // query, four are not.
  const std::vector<Case> cases = {
      // Inspecting loads nothing from the store; the pin below does.
      {"recovery_inspect", {{"id", stored.id}}, "Launch context unavailable"},
      {"recovery_pin_command", {{"port", 65536}, {"id", "nobody"}, {"pinned", true}},
       invalid("port", "recovery_pin_command", "invalid value: integer `65536`, expected u16")},
      {"recovery_pin_command", {{"port", 3000}, {"id", "nobody"}, {"pinned", "true"}},
       invalid("pinned", "recovery_pin_command", "invalid type: string \"true\", expected a boolean")},
      {"recovery_pin_command", {{"port", 0}, {"id", stored.id}, {"pinned", true}}, "Choose a port from 1–65535."},
      {"recovery_pin_command", {{"port", 0}, {"id", "nobody"}, {"pinned", true}}, "Launch context unavailable"},
      {"recovery_restart", {{"force", false}},
       invalid("id", "recovery_restart", "command recovery_restart missing required key id")},
      {"recovery_history", {{"query", {"", "running", nullptr, nullptr, 5}}},
       R"({"commands":[],"runs":[],"storageError":null})", false},
      {"recovery_history", {{"query", {nullptr, nullptr, nullptr, nullptr}}},
       invalid("query", "recovery_history", "invalid length 4, expected struct HistoryQuery with 5 elements")},
      {"recovery_save_profile", {{"profile", {"/p", "dev", "npm", {"run", "dev"}}}},
       invalid("profile", "recovery_save_profile", "invalid length 4, expected struct LaunchProfile with 5 elements")},
      {"recovery_diagnostics", json::object(),
       invalid("id", "recovery_diagnostics", "command recovery_diagnostics missing required key id")},
      {"recovery_diagnostics", {{"id", stored.id}}, kDiagnosticsUnavailable},
      {"recovery_remove_run", {{"id", "no-such-run"}}, "null", false},
      {"recovery_status", {{"id", "nobody"}}, "null", false},
      {"recovery_profile", {{"project", "/nowhere"}}, "null", false},
  };
  for (const auto& c : cases) {
    const auto reply = call(c.name, c.args);
    // Error rows compare the error text. For the others an error is wrapped in angle brackets, so
    // it shows in the failure output and cannot equal the expected JSON.
    if (c.fails)
      EXPECT_EQ(testing::error_text(reply), c.reply) << c.name << " " << c.args.dump();
    else
      EXPECT_EQ(reply.value_or("<" + reply.error() + ">"), c.reply) << c.name << " " << c.args.dump();
  }
  // No row above may have left a pin, including the one that named the stored context with port 0.
  EXPECT_EQ(pins(), 0u);

  // The context loads from the store; its recoverability is decided on the call.
  const auto context = call("recovery_context", {{"id", stored.id}});
  ASSERT_TRUE(context) << context.error();
  const auto answered = json::parse(*context);
  EXPECT_EQ(answered["id"], stored.id);
  EXPECT_EQ(answered["recoverable"], false);
  // Differs from the refused row only in the port, 3000 instead of 0, so the context itself can be
  // pinned.
  EXPECT_EQ(call("recovery_pin_command", {{"port", 3000}, {"id", stored.id}, {"pinned", true}}).value_or(""), "null");
  EXPECT_EQ(pins(), 1u);
}

// A fake terminal first on PATH records its arguments and working directory.
TEST_F(RecoveryCommands, TerminalOpensOnlyExistingAbsoluteDirectoriesNeverAsOptions) {
  testing::FakePrograms programs;
  programs.add("x-terminal-emulator");
  const auto file = dir.write("notes.txt", "x");
  // Created and then removed, which gives an absolute path that is well formed but leads nowhere.
  const auto removed = dir.make_dir("removed");
  std::filesystem::remove(removed);
  const auto real = dir.make_dir("real");
  std::filesystem::create_directory_symlink(real, dir.path() / "link");
  // Begins like an option and holds a space and a quote: being split, read by a shell or taken as
  // a flag would change it visibly.
  const auto odd = dir.make_dir("-e x'q");
  // One value for each ground of refusal: a relative path whose name does exist under the test
  // directory, an empty text, a regular file and a directory that is gone.
  for (const std::string refused : {std::string("real"), std::string(), file.string(), removed.string()}) {
    EXPECT_EQ(testing::error_text(call("recovery_terminal", {{"directory", refused}})), kWorkingDirectoryGone)
        << refused;
    // The error alone would not show that nothing was started; a missing log does.
    EXPECT_FALSE(std::filesystem::exists(programs.dir().path() / "x-terminal-emulator.log")) << refused;
  }

  struct Case {
    std::filesystem::path directory;
    std::filesystem::path cwd;
  };
  for (const Case& c : {Case{dir.path() / "link", real}, Case{odd, odd}}) {
    // Drops the record of the round before, so that what is read below belongs to this directory.
    programs.clear("x-terminal-emulator");
    ASSERT_EQ(call("recovery_terminal", {{"directory", c.directory.string()}}).value_or("<failed>"), "null");
    const auto record = programs.record("x-terminal-emulator");
    // The symbolic link has to show up as the real directory, so the expected path is made
    // canonical. The line break at the end keeps a longer path with the same beginning from
    // matching.
    EXPECT_NE(record.find("cwd=" + std::filesystem::canonical(c.cwd).string() + "\n"), std::string::npos) << record;
    // The program alone: the directory is no argument of x-terminal-emulator.
    EXPECT_EQ(record.find("arg=", record.find("arg=") + 1), std::string::npos) << record;
  }

  // Where the terminal takes the directory as an argument, it is one argument beginning with a
  // dash-free path.
  testing::FakePrograms gnome;
  gnome.add("gnome-terminal");
  ASSERT_EQ(call("recovery_terminal", {{"directory", odd.string()}}).value_or("<failed>"), "null");
  // The line breaks on both sides pin the whole argument: the space and the quote in the name must
  // neither split it nor add quoting.
  EXPECT_NE(gnome.record("gnome-terminal").find("\narg=--working-directory=" + odd.string() + "\n"), std::string::npos)
      << gnome.record("gnome-terminal");
}

// The start second goes with the pid to form a process identity, so a later process with the same
// pid is not mistaken for this one. The facts are dereferenced unchecked, so the process must
// still exist.
std::uint64_t started_at(pid_t pid) { return platform::current().process_facts(static_cast<std::uint32_t>(pid))->startSecond; }

// A secret value of the captured environment never leaves masked answers: not in an inspected
// tree's commands, not in a relaunch log read back with the status.
TEST_F(RecoveryCommands, SecretsOfTheCaptureAreMaskedInTreesAndLogs) {
  capture::Capture command;
  // The argument after the script becomes $0, so the secret stands in the shell's own command line
  // and is also echoed into its output. The closing ":" keeps sleep from being the last command,
  // which some shells run by replacing themselves; the command line with the secret would then be
  // gone.
  command.argv = {"sh", "-c", "echo \"token $0\"; sleep 30; :", kSecret};
  command.executable = "/bin/sh";
  command.cwd = dir.path().string();
  command.env = platform::current_environment_by_name().variables;
  // The same value under a variable name in the captured environment: this is what ties the
  // argument and the output to a secret.
  command.env["API_TOKEN"] = kSecret;
  command.exitCode = 1;

  platform::SpawnRequest request;
  request.program = command.executable;
  request.argv = command.argv;
  request.cwd = command.cwd;
  request.grouping = platform::Grouping::OwnGroup;
  auto shell = platform::ChildProcess::spawn(request);
  ASSERT_TRUE(shell) << shell.error();
  // The context is rooted at the shell just spawned, so inspecting it walks a live tree.
  const records::ProcessIdentity root{static_cast<std::uint32_t>(shell->pid()), started_at(shell->pid())};
  auto context = capture::display::from_capture(command, root, records::Source::ShellObserved);

  // A second run of the same command, this time under the supervisor, whose log the status reads
  // back. The shell spawned above serves only the tree.
  auto launched = capture::supervisor::launch(command, dir.path() / "recovery-output", {.path = KELVANE_BINARY});
  ASSERT_TRUE(launched) << launched.error();
  {
    // Fills in by hand the context, the running status and the log path, all under one id, which
    // the two commands below look up. The block ends the lock before those commands need the
    // store.
    auto store = recovery->store().lock();
    (*store)->contexts.insert_or_assign(context.id, recovery::HeldContext{context, command});
    (*store)->statuses.insert_or_assign(context.id, recovery::RecoveryStatus{recovery::RecoveryState::Running, "done", 1,
                                                                             launched->identity.pid, {}, {}});
    (*store)->outputs.insert_or_assign(context.id, launched->log.string());
  }

  const auto tree = call("recovery_inspect", {{"id", context.id}});
  ASSERT_TRUE(tree) << tree.error();
  // Searches the whole answer, not just the command, so the secret may not appear in any other
  // field either.
  EXPECT_EQ(tree->find(kSecret), std::string::npos) << *tree;
  const auto members = json::parse(*tree);
  ASSERT_FALSE(members.empty());
  EXPECT_EQ(members[0]["identity"]["pid"], root.pid);
  // The last argument is the secret and nothing else, so the mask takes its place entirely.
  EXPECT_EQ(members[0]["command"].back(), "••••••••");

  std::string status;
  // The shell writes its log in its own time, so the status is polled for up to ten seconds.
  // Waiting for "token " proves that the log's line has arrived; without it the search for the
  // secret below would pass on an empty log.
  ASSERT_TRUE(kelvane::testing::eventually([&] {
    status = call("recovery_status", {{"id", context.id}}).value_or("");
    return status.find("token ") != std::string::npos;
  }, 10s)) << status;
  EXPECT_EQ(status.find(kSecret), std::string::npos) << status;
  EXPECT_EQ(json::parse(status)["state"], "RUNNING");
  // The command, its sleep and its supervisor share the group the test started.
  if (const pid_t group = ::getpgid(static_cast<pid_t>(launched->identity.pid)); group > 1) ::kill(-group, SIGKILL);
}

}  // namespace
}  // namespace kelvane::commands
