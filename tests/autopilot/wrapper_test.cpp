#include "autopilot/wrapper.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "autopilot/ipc_protocol.hpp"
#include "platform/child_process.hpp"
#include "platform/environment.hpp"
#include "support/process_probe.hpp"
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
  fs::permissions(garbage, fs::perms(0755));
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string out;
    std::string err;
  };
  const std::string root_refusal = fmt::format("\nKelvane: {}\n", ipc::kRootRefused);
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
  const Ran ran = run_program(wrapper({"sh", "-c", "cat /proc/$PPID/maps"}));
  ASSERT_EQ(ran.code, 0) << ran.err;
  EXPECT_NE(ran.out.find("libstdc++"), std::string::npos);  // the wrapper's own map was read
  EXPECT_EQ(ran.out.find("libgtk-3"), std::string::npos);
  EXPECT_EQ(ran.out.find("libwebkit2gtk"), std::string::npos);
  EXPECT_EQ(ran.out.find("kelvane-host"), std::string::npos);
}

TEST(ShellWrapper, AnEnvironmentThatIsNotUtf8RunsTheCommandButIsNotCaptured) {
  auto environment = platform::current_environment();
  environment.push_back("KV_BROKEN=\xff\xfe");
  const Ran clash = run_program(wrapper({"sh", "-c", fmt::format("echo '{}' >&2; exit 4", kClashText)}), environment);
  EXPECT_EQ(clash.code, 4);
  EXPECT_EQ(clash.err, fmt::format("{}\n{}", kClashText, kNotExact));
  const Ran plain = run_program(wrapper({"sh", "-c", "printf '%s' \"$KV_BROKEN\""}), environment);
  EXPECT_EQ(plain.code, 0);
  EXPECT_EQ(plain.out, "\xff\xfe");  // the environment reaches the command unchanged
}

// Reads `fd` until `wanted` has come or the stream ends; what came.
std::string read_until(int fd, std::string_view wanted) {
  std::string seen;
  char chunk[4096];
  while (wanted.empty() || seen.find(wanted) == std::string::npos) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    seen.append(chunk, static_cast<std::size_t>(got));
  }
  return seen;
}

// The wrapper ends with the command, a grace after it at most, while a background process the
// command left holds its output; that process keeps writing to the wrapper's streams afterwards,
// as it would to the command's own.
TEST(ShellWrapper, ABackgroundProcessHoldingTheOutputDelaysTheEndByTheGraceOnly) {
  kelvane::testing::TempDir temp;
  const fs::path gate = temp.path() / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  platform::SpawnRequest request;
  request.argv =
      wrapper({"sh", "-c", fmt::format("(read line < '{}'; echo late; echo late >&2) & echo early", gate.string())});
  request.program = request.argv.front();
  request.environment = platform::current_environment();
  request.stdout_mode = platform::Stdio::Pipe;
  request.stderr_mode = platform::Stdio::Pipe;
  auto ran = platform::ChildProcess::spawn(request);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(read_until(ran->stdout_pipe().get(), "early\n"), "early\n");
  // The background process waits at the gate until the wrapper has ended.
  const auto ended = ran->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(60));
  ASSERT_TRUE(ended) << "the wrapper waited for the background process";
  EXPECT_TRUE(ended->exited() && ended->code() == 0) << ended->text();
  std::ofstream(gate) << "go\n";
  EXPECT_EQ(read_until(ran->stdout_pipe().get(), ""), "late\n");
  EXPECT_EQ(read_until(ran->stderr_pipe().get(), ""), "late\n");
}

// A reader that goes away stops the command as it would stop it bare: the command's next write
// fails (SIGPIPE), and the wrapper ends with that status.
TEST(ShellWrapper, AClosedOutputDoesNotChangeTheCommandsStatus) {
  for (const std::string& command : {std::string("seq 1 200000"), std::string("yes")}) {
    std::string statuses;
    for (const std::string& prefix : {std::string(), fmt::format("'{}' --autopilot-run ", KELVANE_BINARY)}) {
      const Ran ran = run_program(
          {"/bin/bash", "-c", fmt::format("{}{} | head -n1; echo \"status=${{PIPESTATUS[0]}}\"", prefix, command)});
      statuses += ran.out;
    }
    const std::string first = command == "yes" ? "y" : "1";
    EXPECT_EQ(statuses, fmt::format("{0}\nstatus=141\n{0}\nstatus=141\n", first)) << command << ", bare then wrapped";
  }
}

// The wrapper's own terminal, for a run on a terminal: a pseudo-terminal of the given size that
// is the controlling terminal of a session the wrapper leads, with standard input a pipe.
class OnATerminal {
 public:
  OnATerminal(std::vector<std::string> argv, winsize size) {
    int input[2];
    int inner = -1;
    if (::openpty(&outer_, &inner, nullptr, nullptr, &size) != 0 || ::pipe2(input, O_CLOEXEC) != 0)
      throw std::runtime_error("no terminal");
    std::vector<char*> words;
    for (auto& word : argv) words.push_back(word.data());
    words.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      ::ioctl(inner, TIOCSCTTY, 0);
      ::dup2(input[0], 0);
      ::dup2(inner, 1);
      ::dup2(inner, 2);
      ::closefrom(3);
      ::execv(words.front(), words.data());
      ::_exit(127);
    }
    ::close(inner);
    ::close(input[0]);
    input_ = input[1];
  }
  ~OnATerminal() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(outer_);
    ::close(input_);
  }
  OnATerminal(const OnATerminal&) = delete;
  OnATerminal& operator=(const OnATerminal&) = delete;

  // Whether the terminal has shown `wanted` (reading on until it has); with nothing wanted, reads
  // to the terminal's end.
  bool shows(std::string_view wanted) {
    char chunk[4096];
    while (wanted.empty() || shown_.find(wanted) == std::string::npos) {
      pollfd ready{outer_, POLLIN, 0};
      if (::poll(&ready, 1, 60'000) <= 0) return false;  // a failsafe only
      const ssize_t got = ::read(outer_, chunk, sizeof chunk);
      if (got <= 0) return wanted.empty();  // EIO once no one has the terminal open
      shown_.append(chunk, static_cast<std::size_t>(got));
    }
    return true;
  }
  const std::string& shown() const { return shown_; }
  void resize(winsize size) const { ::ioctl(outer_, TIOCSWINSZ, &size); }
  void type(std::string_view text) const { (void)!::write(input_, text.data(), text.size()); }
  int status() {
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
    pid_ = -1;
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  }

 private:
  int outer_ = -1;
  int input_ = -1;
  pid_t pid_ = -1;
  std::string shown_;
};

// On a terminal the command writes to a terminal too: live (Python holds back what it writes to
// a pipe until it exits), at the terminal's size and following it, and what it wrote is still
// examined for a clash.
TEST(ShellWrapper, OnATerminalTheCommandWritesToATerminalOfTheSameSize) {
  const std::string script =
      "import os, signal, sys\n"
      "signal.signal(signal.SIGWINCH, lambda *_: print('resized', *os.get_terminal_size()))\n"
      "print('on a terminal', os.isatty(1), *os.get_terminal_size())\n"
      "sys.stdin.readline()\n"
      "print('Error: listen EADDRINUSE: address already in use :::3000', file=sys.stderr)\n"
      "sys.exit(4)\n";
  OnATerminal terminal(wrapper({"python3", "-c", script}), winsize{33, 101, 0, 0});
  // The command waits for its input: what it printed came while it runs.
  EXPECT_TRUE(terminal.shows("on a terminal True 101 33")) << terminal.shown();
  terminal.resize(winsize{40, 120, 0, 0});
  EXPECT_TRUE(terminal.shows("resized 120 40")) << terminal.shown();
  terminal.type("\n");
  EXPECT_TRUE(terminal.shows(""));
  EXPECT_NE(terminal.shown().find(ipc::kRootRefused), std::string::npos) << terminal.shown();
  EXPECT_EQ(terminal.status(), 4);
}

TEST(ShellWrapper, InterruptsSentToTheWrapperAloneAreIgnoredWhileTerminationIsPassedOn) {
  for (const int signal : {SIGTERM, SIGHUP}) {
    bool sent = false;
    const Ran ran = run_program(
        wrapper({"sh", "-c",
                 "trap 'echo caught; exit 7' TERM HUP; echo ready; while :; do sleep 0.05; done"}),
        std::nullopt, [&](const std::string& out, pid_t pid) {
          if (sent || out != "ready\n") return;
          sent = true;
          ::kill(pid, SIGINT);
          ::kill(pid, SIGQUIT);
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          ::kill(pid, signal);
        });
    EXPECT_EQ(ran.code, 7) << signal << ": " << ran.err;
    EXPECT_EQ(ran.out, "ready\ncaught\n") << signal;
  }
}

}  // namespace
}  // namespace kelvane::autopilot::wrapper
