#include "platform/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace kelvane::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

SpawnRequest shell(std::string script) {
  SpawnRequest request;
  request.program = "/bin/sh";
  request.argv = {"sh", "-c", std::move(script)};
  request.environment = {"PATH=/usr/bin:/bin"};
  return request;
}

std::string run_output(SpawnRequest request) {
  auto run = run_captured(std::move(request), 1 << 20, std::chrono::steady_clock::now() + 10s);
  EXPECT_TRUE(run.has_value()) << run.error();
  if (!run) return {};
  EXPECT_TRUE(run->status.success()) << run->status.text();
  return run->output;
}

// Alive means running or stopped; a zombie or a vanished pid is dead.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' && line[close + 2] != 'X';
}

TEST(ChildProcess, StatusTextsNameTheExitCodeOrTheSignal) {
  auto exited = ChildProcess::spawn(shell("exit 3"));
  ASSERT_TRUE(exited) << exited.error();
  EXPECT_EQ(exited->wait().text(), "exit status: 3");
  EXPECT_FALSE(exited->wait().success());

  auto killed = ChildProcess::spawn(shell("kill -9 $$"));
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->wait().text(), "signal: 9 (SIGKILL)");

  auto fine = ChildProcess::spawn(shell("exit 0"));
  ASSERT_TRUE(fine);
  EXPECT_TRUE(fine->wait().success());
  EXPECT_EQ(fine->wait().text(), "exit status: 0");
  EXPECT_EQ(signal_name(SIGTERM), "SIGTERM");
  // How a child ended, in the one wording every caller uses.
  EXPECT_EQ((ExitStatus{.raw = 6 | 0x80}).text(), "signal: 6 (SIGABRT) (core dumped)");
  EXPECT_EQ((ExitStatus{.raw = SIGRTMIN + 5}).text(), "signal: " + std::to_string(SIGRTMIN + 5));
  EXPECT_EQ((ExitStatus{.raw = 0, .known = false}).text(), "exit status unknown");
}

TEST(ChildProcess, UsesTheGivenArgumentZeroEnvironmentAndDirectory) {
  kelvane::testing::TempDir dir;
  SpawnRequest request = shell("printf '%s|%s|%s|%s' \"$0\" \"$ONLY\" \"$HOME\" \"$(pwd)\"");
  request.argv[0] = "custom-name";
  request.environment = {"ONLY=value"};
  request.cwd = dir.path().string();
  EXPECT_EQ(run_output(request), "custom-name|value||" + dir.path().string());
}

TEST(ChildProcess, StartFailureIsAnErrorText) {
  SpawnRequest request;
  request.program = "/nonexistent/program";
  request.argv = {"program"};
  auto child = ChildProcess::spawn(request);
  ASSERT_FALSE(child);
  EXPECT_THAT(child.error(), HasSubstr("/nonexistent/program could not be started"));

  request.program = "/bin/true";
  request.cwd = "/nonexistent/directory";
  EXPECT_FALSE(ChildProcess::spawn(request));
}

TEST(ChildProcess, InheritedDescriptorsDoNotReachTheChild) {
  // Deliberately without O_CLOEXEC: the helper itself must close it in the child.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const std::string script = "for fd in " + std::to_string(leaked) + " " + std::to_string(pipe_ends[0]) + " " +
                             std::to_string(pipe_ends[1]) +
                             "; do if [ -e /proc/self/fd/$fd ]; then echo open $fd; fi; done; ls /proc/self/fd | "
                             "wc -l";
  // The shell sees 0, 1, 2 and nothing else it did not open itself; ls sees its own directory too.
  const std::string output = run_output(shell(script));
  ::close(leaked);
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
  EXPECT_THAT(output, ::testing::Not(HasSubstr("open")));
  EXPECT_EQ(output, "4\n");
}

TEST(ChildProcess, SignalMaskAndDispositionsAreReset) {
  sigset_t blocked, previous_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask), 0);
  struct sigaction ignore {}, previous_usr2 {}, previous_pipe {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGUSR2, &ignore, &previous_usr2);
  sigaction(SIGPIPE, &ignore, &previous_pipe);

  SpawnRequest request;
  request.program = "/bin/grep";
  request.argv = {"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"};
  const std::string output = run_output(request);

  pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  sigaction(SIGUSR2, &previous_usr2, nullptr);
  sigaction(SIGPIPE, &previous_pipe, nullptr);
  EXPECT_EQ(output, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(ChildProcess, OwnGroupAndNewSession) {
  for (auto grouping : {Grouping::OwnGroup, Grouping::NewSession}) {
    SpawnRequest request;
    request.program = "/bin/cat";
    request.argv = {"cat", "/proc/self/stat"};
    request.grouping = grouping;
    std::istringstream fields(run_output(request));
    std::string pid, name, state, parent, group, session;
    fields >> pid >> name >> state >> parent >> group >> session;
    EXPECT_EQ(group, pid);
    const std::string expected_session = grouping == Grouping::NewSession ? pid : std::to_string(::getsid(0));
    EXPECT_EQ(session, expected_session);
  }
}

TEST(ChildProcess, WaitUntilGivesUpAtTheDeadlineAndKillEndsTheChild) {
  auto child = ChildProcess::spawn(shell("sleep 30"));
  ASSERT_TRUE(child);
  EXPECT_FALSE(child->try_wait());
  EXPECT_FALSE(child->wait_until(std::chrono::steady_clock::now() + 50ms));
  child->kill(SIGKILL);
  const auto status = child->wait_until(std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->text(), "signal: 9 (SIGKILL)");
}

TEST(ChildProcess, DeadlineKillsTheWholeGroupEvenWhenAHelperHoldsThePipe) {
  // The leader exits at once; a helper it started keeps standard output open.
  for (const char* script : {"sleep 30 & echo $!", "sleep 30 & echo $!; wait"}) {
    SpawnRequest request = shell(script);
    request.grouping = Grouping::OwnGroup;
    const auto started = std::chrono::steady_clock::now();
    auto run = run_captured(request, 4096, started + 300ms);
    ASSERT_TRUE(run) << run.error();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_TRUE(run->timed_out) << script;
    EXPECT_EQ(run->read_end, ReadEnd::Deadline);
    const pid_t helper = std::stoi(run->output);
    for (int i = 0; i < 100 && alive(helper); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(alive(helper)) << script;
  }
}

TEST(ChildProcess, OutputBeyondTheLimitStopsTheRead) {
  SpawnRequest request = shell("yes");
  request.grouping = Grouping::OwnGroup;
  auto run = run_captured(request, 65537, std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->overflowed);
  EXPECT_EQ(run->output.size(), 65537u);
  EXPECT_FALSE(run->status.success()) << run->status.text();
}

TEST(ChildProcess, DestructorKillsAndReapsARunningChild) {
  pid_t pid = 0;
  {
    auto child = ChildProcess::spawn(shell("sleep 30"));
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  EXPECT_FALSE(alive(pid));
  EXPECT_NE(::kill(pid, 0), 0);  // reaped, not a zombie of ours
}

TEST(ChildProcess, PipesInBothDirections) {
  SpawnRequest request;
  request.program = "/bin/cat";
  request.argv = {"cat"};
  request.stdin_mode = Stdio::Pipe;
  request.stdout_mode = Stdio::Pipe;
  auto child = ChildProcess::spawn(request);
  ASSERT_TRUE(child);
  ASSERT_EQ(::write(child->stdin_pipe().get(), "hello", 5), 5);
  child->stdin_pipe().reset();
  auto read = read_until(child->stdout_pipe().get(), 100, std::chrono::steady_clock::now() + 10s);
  EXPECT_EQ(read.bytes, "hello");
  EXPECT_EQ(read.end, ReadEnd::Eof);
  EXPECT_TRUE(child->wait().success());
}

TEST(FindOnPath, TakesOnlyAbsoluteEntriesAndExecutableFiles) {
  kelvane::testing::TempDir dir;
  const auto plant = [&](const std::string& relative, mode_t mode) {
    const auto path = dir.write(relative, "#!/bin/sh\n");
    ::chmod(path.c_str(), mode);
    return path.string();
  };
  plant("cwd/tool", 0755);
  plant("plain/tool", 0644);
  const std::string good = plant("bin/tool", 0755);
  dir.make_dir("dironly/tool");
  // Relative and empty entries would find cwd/tool when run from `dir`; they must be skipped.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  const std::string path_value = ":cwd:./cwd::" + (dir.path() / "plain").string() + ":" +
                                 (dir.path() / "dironly").string() + ":" + (dir.path() / "bin").string() + "/";
  EXPECT_EQ(find_on_path("tool", path_value), good);
  EXPECT_FALSE(find_on_path("tool", ":cwd:."));
  EXPECT_FALSE(find_on_path("cwd/tool", path_value));
  EXPECT_FALSE(find_on_path("", path_value));
  ASSERT_EQ(::chdir("/"), 0);
}

}  // namespace
}  // namespace kelvane::platform
