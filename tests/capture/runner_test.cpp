/*
 * Starts real commands through ManagedRun and checks what they receive, what is kept of their
 * output, how their end is reported and which processes count as theirs. The helpers build a
 * Capture, spawn takes it, and the tests then poll the run, since exit status and output arrive in
 * the background. Output passes through a bounded buffer and is cleaned and masked before it is
 * read as text. Dropping a run does not stop its command, so tests with long sleeps hold a guard
 * that kills the process when they return.
 */
#include "capture/runner.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/unique_fd.hpp"
#include "capture/launch_context.hpp"
#include "masking/sanitizer.hpp"
#include "support/process_probe.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::capture::runner {
namespace {

namespace fs = std::filesystem;
using capture::Capture;
using testing::eventually;
using testing::running;

Capture command(const fs::path& cwd, std::string executable, std::vector<std::string> argv,
                std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"}}) {
  Capture capture;
  capture.argv = std::move(argv);
  capture.executable = std::move(executable);
  capture.cwd = cwd.string();
  capture.env = std::move(env);
  capture.exitCode = 1;
  return capture;
}

Capture shell(const fs::path& cwd, const std::string& script, std::map<std::string, std::string> env = {}) {
  // emplace adds the PATH only if the caller gave none, so a test can still set its own.
  env.emplace("PATH", "/usr/bin:/bin");
  return command(cwd, "/bin/sh", {"sh", "-c", script}, std::move(env));
}

// Polls for up to a minute. The lambda stores each answer in text, so the status that ended the
// wait is the one returned; a timeout gives a readable placeholder that fails the caller's
// comparison.
std::string ended(ManagedRun& run) {
  std::optional<std::string> text;
  eventually([&] { return (text = run.exit_status()).has_value(); }, std::chrono::seconds(60));
  return text.value_or("(still running)");
}

// Waits for the end and until the pumps have stored the output through its known last part
// (`complete` says when); answers the output then, complete or not once the patience ran out.
std::string final_output(ManagedRun& run, const std::function<bool(const std::string&)>& complete) {
  ended(run);
  std::string text;
  eventually([&] { return complete(text = run.output_text()); }, std::chrono::seconds(60));
  return text;
}

// Kills the process on every way out of a test, including a failed ASSERT. The test for pid > 0
// matters because kill with pid 0 would signal the whole process group of the tests.
struct KillAtEnd {
  pid_t pid = 0;
  ~KillAtEnd() {
    if (pid > 0 && running(pid)) ::kill(pid, SIGKILL);
  }
};

TEST(OutputBuffer, KeepsTheNewestBytesAndMarksACutCharacter) {
  OutputBuffer buffer;
  // 100 pieces of 1,000 bytes make 100,000 bytes, more than the buffer keeps, so its size has to
  // stop exactly at the limit.
  for (int i = 0; i < 100; ++i) append_output(buffer, std::string(1000, static_cast<char>('a' + i % 26)));
  EXPECT_EQ((*buffer.bytes.lock())->size(), kOutputLimit);
  EXPECT_TRUE(output_snapshot(buffer).full);

  testing::TempDir dir;
  // 50,000 two-byte characters and one more byte: the cut falls inside a character.
  std::string text;
  // The text is 100,001 bytes long and its two-byte characters start at even offsets. Keeping an
  // even number of bytes from the end therefore starts at an odd offset, on the second byte of a
  // character. That stray byte has to show as U+FFFD, followed by whole characters.
  for (int i = 0; i < 50'000; ++i) text += "\u00e9";
  text += "x";
  const fs::path file = dir.write("accents.txt", text);
  auto run = ManagedRun::spawn(command(dir.path(), "/bin/cat", {"cat", file.string()}));
  ASSERT_TRUE(run) << run.error();
  const std::string kept = final_output(**run, [](const std::string& text) { return text.ends_with("x"); });
  EXPECT_TRUE(kept.starts_with("\ufffd\u00e9")) << kept.substr(0, 8);
  EXPECT_TRUE(kept.ends_with("\u00e9x"));
  // The limit counts the stored bytes, not the characters of the text.
  EXPECT_EQ((*(*run)->output_buffer().bytes.lock())->size(), kOutputLimit);
}

TEST(ManagedRun, ReportsHowTheCommandEnded) {
  testing::TempDir dir;
  auto failed = ManagedRun::spawn(shell(dir.path(), "exit 1"));
  ASSERT_TRUE(failed) << failed.error();
  EXPECT_EQ(ended(**failed), "Command exited with exit status: 1.");
  // The system hands out a child's exit status only once, so the run has to remember it for later
  // calls.
  EXPECT_EQ((*failed)->exit_status(), "Command exited with exit status: 1.");

  auto sleeper = ManagedRun::spawn(command(dir.path(), "/bin/sleep", {"sleep", "30"}));
  ASSERT_TRUE(sleeper) << sleeper.error();
  KillAtEnd guard{static_cast<pid_t>((*sleeper)->pid())};
  EXPECT_EQ((*sleeper)->exit_status(), std::nullopt);
  ::kill(static_cast<pid_t>((*sleeper)->pid()), SIGKILL);
  EXPECT_EQ(ended(**sleeper), "Command exited with signal: 9 (SIGKILL).");
  EXPECT_EQ((*sleeper)->exit_status(), "Command exited with signal: 9 (SIGKILL).");
}

TEST(ManagedRun, OutputIsCleanedAndMasked) {
  testing::TempDir dir;
  const std::string secret = "hunter2-very-secret-value";
  // The script holds only the variable's name; the shell puts the secret into the output. The
  // colour codes and the carriage return have to vanish for "red" to be followed directly by a
  // newline, and the last echo shows that stderr is captured too.
  auto run = ManagedRun::spawn(shell(dir.path(),
                                     "echo \"token $API_TOKEN\"; printf '\\033[31mred\\033[0m\\r\\n'; echo oops >&2",
                                     {{"API_TOKEN", secret}}));
  ASSERT_TRUE(run) << run.error();
  // Waits for both lines in either order, since one comes from stdout and the other from stderr.
  const std::string text = final_output(**run, [](const std::string& out) {
    return out.find("red\n") != std::string::npos && out.find("oops\n") != std::string::npos;
  });
  EXPECT_EQ(text.find(secret), std::string::npos) << text;
  EXPECT_NE(text.find("token "), std::string::npos);
  EXPECT_NE(text.find("red\n"), std::string::npos) << text;
  EXPECT_NE(text.find("oops\n"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

TEST(ManagedRun, StartsExactlyTheCapturedCommand) {
  testing::TempDir dir;
  const fs::path project = dir.make_dir("project");
  // env prints what it was given, so the exact comparison shows that nothing from the environment
  // of the tests gets through.
  auto environment = ManagedRun::spawn(command(project, "/usr/bin/env", {"env"}, {{"ONLY", "this"}, {"PATH", "/bin"}}));
  ASSERT_TRUE(environment) << environment.error();
  EXPECT_EQ(final_output(**environment, [](const std::string& text) { return text.ends_with("PATH=/bin\n"); }),
            "ONLY=this\nPATH=/bin\n");

  // A descriptor opened without close-on-exec, and an odd signal state in the starting thread.
  base::UniqueFd leaked(::open((dir.path() / "leaked").c_str(), O_CREAT | O_RDWR, 0600));
  // An ignored signal stays ignored across exec, and so does a blocked one, while a handler would
  // be reset. The start has to clear both itself, or the command would inherit them; the SigIgn
  // and SigBlk checks below look for that.
  const auto old_usr2 = std::signal(SIGUSR2, SIG_IGN);
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  // The first argument differs from the name of the executable, which shows that the captured
  // words are passed on as they are.
  auto sleeper = ManagedRun::spawn(command(project, "/bin/sleep", {"typed-sleep", "30"}));
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // Put back before the first ASSERT, so a failed start cannot leave the later tests with an
  // altered signal state.
  std::signal(SIGUSR2, old_usr2);
  ASSERT_TRUE(sleeper) << sleeper.error();
  const auto pid = static_cast<pid_t>((*sleeper)->pid());
  KillAtEnd guard{pid};

  // Until the new program is in place the kernel may show an empty argument list.
  std::string words;
  eventually([&] {
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    words.assign(std::istreambuf_iterator<char>(cmdline), std::istreambuf_iterator<char>());
    return !words.empty();
  });
  // The length is given because the string contains NUL bytes: 11 for "typed-sleep", 2 for "30"
  // and one NUL after each make 15. The literal is split so that "\0" and "30" are not read
  // together as one octal escape.
  EXPECT_EQ(words, std::string("typed-sleep\0" "30\0", 15));
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), project);
  // Right after the start the loader may still hold a library open for a moment.
  EXPECT_TRUE(eventually([&] { return testing::open_descriptors(pid).size() == 3u; }, std::chrono::seconds(10)));
  EXPECT_EQ(testing::signal_mask(*testing::status_field(pid, "SigIgn")), 0u);
  EXPECT_EQ(testing::signal_mask(*testing::status_field(pid, "SigBlk")), 0u);
  // The command stays in the process group of its starter; it gets neither a group nor a session
  // of its own.
  EXPECT_EQ(testing::proc_stat(pid)->group, ::getpgrp());
  EXPECT_GT((*sleeper)->started_at(), 0u);
}

TEST(ManagedRun, RefusalsStartNothing) {
  testing::TempDir dir;
  const fs::path plain = dir.write("not-executable", "#!/bin/sh\n");
  // The three refusals differ in cause: an argument that holds the mask instead of its real value,
  // an executable that is gone, and one the system will not execute.
  const struct {
    const char* name;
    Capture capture;
    std::string text;
  } cases[] = {
      {"masked", command(dir.path(), "/bin/echo", {"echo", std::string(masking::kSecretMask)}),
       capture::kMaskedNotExecutable},
      {"missing", command(dir.path(), (dir.path() / "gone").string(), {"gone"}), capture::kPathsMissing},
      {"no execute bit", command(dir.path(), plain.string(), {"tool"}),
       "Unable to retry the captured command: Permission denied"},
  };
  for (const auto& each : cases) {
    auto run = ManagedRun::spawn(each.capture);
    ASSERT_FALSE(run) << each.name;
    EXPECT_EQ(run.error(), each.text) << each.name;
  }
  // A start that fails must not leave a child behind either.
  EXPECT_TRUE(testing::running_children(::getpid()).empty());
}

// Dropping a run neither stops its command nor leaves it a zombie once it ends.
TEST(ManagedRun, DroppedRunIsReapedNotStopped) {
  testing::TempDir dir;
  pid_t quick = 0;
  {
    // The run goes out of scope while the command is normally still asleep, so something other
    // than the run object has to collect it. A zombie keeps its entry in /proc, so the entry
    // disappears only after a wait.
    auto run = ManagedRun::spawn(shell(dir.path(), "sleep 0.2"));
    ASSERT_TRUE(run) << run.error();
    quick = static_cast<pid_t>((*run)->pid());
  }
  EXPECT_TRUE(eventually([&] { return !testing::proc_stat(quick).has_value(); })) << "left a zombie";

  pid_t slow = 0;
  {
    auto run = ManagedRun::spawn(command(dir.path(), "/bin/sleep", {"sleep", "30"}));
    ASSERT_TRUE(run) << run.error();
    slow = static_cast<pid_t>((*run)->pid());
  }
  KillAtEnd guard{slow};
  // Gives a stop signal sent by mistake time to take effect before the process is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(running(slow));
  ::kill(slow, SIGKILL);
  EXPECT_TRUE(eventually([&] { return !testing::proc_stat(slow).has_value(); })) << "left a zombie";
}

// A chain of shells, each the parent of the next; the innermost prints its pid to a file.
TEST(ManagedRun, OwnsItsProcessAndDescendantsUpTo31GenerationsDown) {
  testing::TempDir dir;
  // Each shell calls the script again with the count lowered by one. The "exit 0" after the call
  // keeps the shell alive as a parent, as the call is not its last command. The innermost writes
  // its pid and then execs sleep, which keeps that pid.
  const fs::path chain = dir.write("chain",
                                   "#!/bin/sh\n"
                                   "if [ \"$1\" -gt 0 ]; then \"$0\" $(($1 - 1)) \"$2\"; exit 0; fi\n"
                                   "echo $$ > \"$2\"\n"
                                   "exec sleep 30\n");
  fs::permissions(chain, fs::perms::owner_all);
  // Started with 31, the leaf runs with count 0 and is 31 generations below the run's own process,
  // the last that counts as owned; with 32 it is one too deep.
  for (const auto& [depth, owned] : {std::pair{31, true}, std::pair{32, false}}) {
    const fs::path leaf_file = dir.path() / ("leaf-" + std::to_string(depth));
    auto run = ManagedRun::spawn(
        command(dir.path(), chain.string(), {"chain", std::to_string(depth), leaf_file.string()}));
    ASSERT_TRUE(run) << run.error();
    // The shell creates the file before it writes the pid, so waiting for the file to exist would
    // not be enough.
    ASSERT_TRUE(eventually([&] {
      std::ifstream file(leaf_file);
      std::string line;
      return std::getline(file, line) && !line.empty();
    }));
    std::ifstream file(leaf_file);
    pid_t leaf = 0;
    file >> leaf;
    KillAtEnd guard{leaf};
    EXPECT_TRUE((*run)->owns_pid((*run)->pid())) << depth;
    EXPECT_EQ((*run)->owns_pid(static_cast<std::uint32_t>(leaf)), owned) << depth;
    EXPECT_FALSE((*run)->owns_pid(static_cast<std::uint32_t>(::getpid())));
    ::kill(leaf, SIGKILL);
    // With the leaf dead, each waiting shell goes on to its "exit 0" and the chain ends from the
    // inside out. After that even the run's own pid is no longer owned, since the system may give
    // the number to another process.
    ended(**run);
    EXPECT_FALSE((*run)->owns_pid((*run)->pid())) << depth;
  }
}

#ifdef KELVANE_BINARY
// Built only when the build supplies the path of the program that spawn_detached needs. Here the
// output is followed through a log file in the given directory, with secrets masked as in a direct
// run. "exec sleep" keeps the shell's pid, so killing that pid ends the command itself.
TEST(ManagedRun, SupervisedRunIsFollowedThroughItsIdentityAndLog) {
  testing::TempDir dir;
  const fs::path logs = dir.path() / "recovery-output";
  auto run = ManagedRun::spawn_detached(
      shell(dir.path(), "echo \"token $API_TOKEN\"; exec sleep 30", {{"API_TOKEN", "hunter2-very-secret-value"}}), logs,
      KELVANE_BINARY, std::chrono::seconds(10));
  ASSERT_TRUE(run) << run.error();
  const auto pid = static_cast<pid_t>((*run)->pid());
  KillAtEnd guard{pid};
  ASSERT_TRUE((*run)->log_path());
  EXPECT_EQ((*run)->log_path()->parent_path(), logs);
  EXPECT_EQ((*run)->exit_status(), std::nullopt);
  EXPECT_TRUE((*run)->owns_pid((*run)->pid()));
  EXPECT_TRUE(eventually([&] { return (*run)->output_text().starts_with("token "); })) << (*run)->output_text();
  EXPECT_EQ((*run)->output_text().find("hunter2"), std::string::npos);

  ::kill(pid, SIGKILL);
  EXPECT_TRUE(eventually([&] { return (*run)->exit_status().has_value(); }));
  // The end is reported as one fixed text, without the signal that a directly started run names.
  EXPECT_EQ((*run)->exit_status(), kRelaunchedExited);
}
#endif

}  // namespace
}  // namespace kelvane::capture::runner
