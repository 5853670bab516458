/*
 * Runs the program as a command wrapper in child processes and checks what a caller sees: the exit
 * code, both output streams, and the effect of signals, a closed pipe and a lingering background
 * process. Except for the pipeline test, the tests build a command line with wrapper, pass it to
 * run_program and compare the Ran that comes back. Two of them add a callback that watches the
 * output, to take a time or to send signals at a known moment.
 */
#include "autopilot/wrapper.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "autopilot/ipc_protocol.hpp"
#include "platform/child_process.hpp"
#include "platform/environment.hpp"
#include "support/temp_dir.hpp"
#include "wrapper_support.hpp"

namespace kelvane::autopilot::wrapper {
namespace {

namespace fs = std::filesystem;
using autopilot::testing::Ran;
using autopilot::testing::run_program;
using autopilot::testing::wrapper;

constexpr const char* kClashText = "Error: listen EADDRINUSE: address already in use :::3000";

TEST(ShellWrapper, ExitCodesAndMessages) {
  kelvane::testing::TempDir temp;
  const fs::path garbage = temp.write("garbage", "this is not a program\n");
  // Without the execute bits the attempt would stop at a permission error; with them it reaches
  // the content and fails with Exec format error, code 126.
  fs::permissions(garbage, fs::perms(0755));
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string out;
    std::string err;
  };
  const std::string root_refusal = fmt::format("\nKelvane: {}\n", ipc::kRootRefused);
  // A command ended by a signal is expected to give 128 plus the signal number, as shells do:
  // SIGINT is 2, so 130, and SIGKILL is 9, so 137.
  const std::vector<Case> cases = {
      {{}, 2, "", kUsage},
      {{"--"}, 2, "", kUsage},
      {{"--", "--", "x"}, 127, "", fmt::format(fmt::runtime(kNotFound), "--")},
      {{"kelvane-no-such-command"}, 127, "", fmt::format(fmt::runtime(kNotFound), "kelvane-no-such-command")},
      {{garbage.string()}, 126, "", fmt::format("Unable to run {}: Exec format error\n", garbage.string())},
      {{"sh", "-c", "exit 7"}, 7, "", ""},
      {{"sh", "-c", "kill -INT $$"}, 130, "", ""},
      {{"sh", "-c", "kill -KILL $$"}, 137, "", ""},
      {{"sh", "-c", "printf out; printf err >&2"}, 0, "out", "err"},
      // A command that succeeded is never examined, whatever it printed.
      {{"sh", "-c", fmt::format("echo '{}' >&2", kClashText)}, 0, "", fmt::format("{}\n", kClashText)},
      // A clash is reported; as root the capture socket refuses before anything is sent.
      {{"sh", "-c", fmt::format("echo '{}' >&2; exit 1", kClashText)}, 1, "",
       fmt::format("{}\n{}", kClashText, root_refusal)},
      // Any other failure says nothing more.
      {{"sh", "-c", "echo 'listening on :3000' >&2; exit 1"}, 1, "", "listening on :3000\n"},
  };
  for (const Case& c : cases) {
    const Ran ran = run_program(wrapper(c.words));
    const std::string what = fmt::format("{}", fmt::join(c.words, " "));
    EXPECT_EQ(ran.code, c.code) << what << "\n" << ran.err;
    EXPECT_EQ(ran.out, c.out) << what;
    EXPECT_EQ(ran.err, c.err) << what;
  }
}

// Every wrapped command waits for the wrapper's start: it must not load the window's toolkit and
// web engine, which only the desktop mode needs.
TEST(ShellWrapper, TheWrapperDoesNotLoadTheWindowsLibraries) {
  // The shell's PPID is the wrapper, still alive while it waits for the command, so cat prints the
  // libraries mapped into the wrapper itself.
  const Ran ran = run_program(wrapper({"sh", "-c", "cat /proc/$PPID/maps"}));
  ASSERT_EQ(ran.code, 0) << ran.err;
  EXPECT_NE(ran.out.find("libstdc++"), std::string::npos);  // the wrapper's own map was read
  EXPECT_EQ(ran.out.find("libgtk-3"), std::string::npos);
  EXPECT_EQ(ran.out.find("libwebkit2gtk"), std::string::npos);
  EXPECT_EQ(ran.out.find("kelvane-host"), std::string::npos);
}

TEST(ShellWrapper, AnEnvironmentThatIsNotUtf8RunsTheCommandButIsNotCaptured) {
  auto environment = platform::current_environment();
  // The bytes ff and fe occur nowhere in UTF-8, so this entry is ill-formed.
  environment.push_back("KV_BROKEN=\xff\xfe");
  const Ran clash = run_program(wrapper({"sh", "-c", fmt::format("echo '{}' >&2; exit 4", kClashText)}), environment);
  EXPECT_EQ(clash.code, 4);
  EXPECT_EQ(clash.err, fmt::format("{}\n{}", kClashText, kNotExact));
  const Ran plain = run_program(wrapper({"sh", "-c", "printf '%s' \"$KV_BROKEN\""}), environment);
  EXPECT_EQ(plain.code, 0);
  EXPECT_EQ(plain.out, "\xff\xfe");  // the environment reaches the command unchanged
}

TEST(ShellWrapper, ABackgroundProcessHoldingTheOutputDelaysTheEndByTheGraceOnly) {
  std::chrono::steady_clock::time_point said;
  // The background sleep inherits the command's output, which therefore stays open after the shell
  // has exited. If the greeting were never seen, said would stay at the clock's epoch and the time
  // measured from it would be far too long.
  const Ran ran = run_program(wrapper({"sh", "-c", "sleep 3 & echo hi"}), std::nullopt, [&](const std::string& out, pid_t) {
    if (out == "hi\n") said = std::chrono::steady_clock::now();
  });
  const auto after = std::chrono::steady_clock::now() - said;
  EXPECT_EQ(ran.code, 0);
  EXPECT_EQ(ran.out, "hi\n");
  // The grace, with room for a loaded machine: far less than the background process's 3 s.
  EXPECT_LT(after, std::chrono::milliseconds(kDrainMilliseconds + 750));
}

TEST(ShellWrapper, AClosedOutputDoesNotChangeTheCommandsStatus) {
  // head leaves after one line while seq still has more to write than a pipe holds, so the wrapper
  // meets a closed output. PIPESTATUS is a bash array, hence /bin/bash, and the doubled braces are
  // how fmt writes single ones.
  const std::string script =
      fmt::format("'{}' --autopilot-run seq 1 200000 | head -n1; echo \"status=${{PIPESTATUS[0]}}\"", KELVANE_BINARY);
  const Ran ran = run_program({"/bin/bash", "-c", script});
  EXPECT_EQ(ran.out, "1\nstatus=0\n");
}

TEST(ShellWrapper, InterruptsSentToTheWrapperAloneAreIgnoredWhileTerminationIsPassedOn) {
  for (const int signal : {SIGTERM, SIGHUP}) {
    bool sent = false;
    const Ran ran = run_program(
        wrapper({"sh", "-c",
                 "trap 'echo caught; exit 7' TERM HUP; echo ready; while :; do sleep 0.05; done"}),
        std::nullopt, [&](const std::string& out, pid_t pid) {
          // The ready line shows that the trap is installed; sent keeps the signals to one round
          // should the callback see the same text again.
          if (sent || out != "ready\n") return;
          sent = true;
          ::kill(pid, SIGINT);
          ::kill(pid, SIGQUIT);
          // Gives a forwarded or fatal SIGINT or SIGQUIT time to show: the shell traps neither, so
          // the run would not end with code 7.
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          ::kill(pid, signal);
        });
    EXPECT_EQ(ran.code, 7) << signal << ": " << ran.err;
    EXPECT_EQ(ran.out, "ready\ncaught\n") << signal;
  }
}

}  // namespace
}  // namespace kelvane::autopilot::wrapper
