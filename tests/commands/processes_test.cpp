/*
 * Checks the two commands that act on a process named by pid and start second: revealing its
 * executable's directory and stopping it. Reveal tests put a shell script named xdg-open first on
 * PATH and read back what it recorded, mostly against a fake process table. Stop tests signal real
 * children. The later tests go through the dispatcher and its worker pool, to see how a thrown
 * exception becomes reply text and how a pid reused within one second is told apart from the
 * process the scan saw.
 */
#include "commands/processes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "app/services.hpp"
#include "app/setup.hpp"
#include "commands/table.hpp"
#include "process/controller.hpp"
#include "process/facts.hpp"
#include "support/error_text.hpp"
#include "support/fake_platform.hpp"
#include "support/listening_child.hpp"
#include "support/needs_root.hpp"
#include "support/path_override.hpp"
#include "support/process_probe.hpp"
#include "support/quick_failure.hpp"
#include "support/sleeper.hpp"
#include "support/temp_dir.hpp"
#include "support/test_loop.hpp"

namespace kelvane::commands {
namespace {

namespace fs = std::filesystem;
using testing::FakePlatform;

constexpr std::uint64_t kStart = testing::kFakeStart;

// A file that is missing or cannot be opened reads as an empty string, so a test that needs to
// know whether the file is there must ask the filesystem instead.
std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An `xdg-open` stand-in on PATH that writes what it was asked to open.
class OpenerFixture : public ::testing::Test {
 protected:
  // The script must be executable before PATH leads to it, or the lookup would pass over it. A
  // second call replaces both the script and the PATH prefix.
  void install_opener(const std::string& body) {
    const auto script = dir.write("bin/xdg-open", "#!/bin/sh\n" + body + "\n");
    fs::permissions(script, fs::perms::owner_all);
    path.emplace((dir.path() / "bin").string());
  }
  // printf '%s' adds no newline, so the recorded text can be compared exactly. The redirection
  // creates the file as soon as the script runs, which makes a missing file the sign that the
  // opener did not run.
  void install_recording_opener() { install_opener("printf '%s' \"$1\" > '" + seen().string() + "'"); }
  fs::path seen() const { return dir.path() / "seen"; }

  // Members are destroyed in reverse order, so the PATH prefix goes before the directory it names.
  testing::TempDir dir;
  std::optional<testing::PathPrefix> path;
};

TEST_F(OpenerFixture, RevealOpensTheExecutablesDirectory) {
  install_recording_opener();
  FakePlatform fake;
  fake.add_process(812, testing::fake_facts("tool", fake.euid));
  fake.executables[812] = std::string("/usr/local/bin/tool");
  ASSERT_TRUE(reveal_executable(812, kStart));
  EXPECT_EQ(slurp(seen()), "/usr/local/bin");
}

TEST_F(OpenerFixture, RevealOfARealChild) {
  install_recording_opener();
  auto child = testing::start_sleeper();
  const auto pid = static_cast<std::uint32_t>(child.pid());
  // The start second has to come from the live child, because reveal compares it with the running
  // process and refuses on a mismatch.
  auto facts = process::facts::basic(pid);
  ASSERT_TRUE(facts);
  ASSERT_TRUE(reveal_executable(pid, facts->startSecond));
  EXPECT_EQ(slurp(seen()), fs::path(testing::sleep_program()).parent_path().string());
}

TEST_F(OpenerFixture, RevealRefusals) {
  install_recording_opener();
  FakePlatform fake;
  fake.add_process(812, testing::fake_facts("tool", fake.euid));

  // The refusals follow the order of the checks, each call getting one step further: no start
  // second, then a wrong one, then a matching one with no executable path, and last the path "/",
  // which names no file inside a directory.
  EXPECT_EQ(testing::error_text(reveal_executable(812, std::nullopt)),
            "Process identity is unavailable. Refresh ports before trying again.");
  EXPECT_EQ(testing::error_text(reveal_executable(812, kStart + 1)),
            "PID 812 has been reused by a different process. Refresh before trying again.");
  EXPECT_EQ(testing::error_text(reveal_executable(812, kStart)), "Executable path is unavailable for this process.");
  fake.executables[812] = std::string("/");
  EXPECT_EQ(testing::error_text(reveal_executable(812, kStart)), "Executable directory is unavailable.");
  EXPECT_FALSE(fs::exists(seen())) << "nothing was opened";
}

TEST_F(OpenerFixture, RevealPassesTheOpenersFailureOn) {
  install_opener("exit 4");
  FakePlatform fake;
  fake.add_process(812, testing::fake_facts("tool", fake.euid));
  fake.executables[812] = std::string("/opt/tool/bin/tool");
  EXPECT_EQ(testing::error_text(testing::first_failure([] { return reveal_executable(812, kStart); })),
            "Unable to open executable directory: xdg-open failed (exit status: 4)");
}

TEST_F(OpenerFixture, RevealDoesNotWaitForAnOpenerThatStays) {
  const auto pid_file = dir.path() / "opener-pid";
  // exec replaces the shell with sleep in the same process, so the pid written by echo $$ is still
  // the sleeper's. The 30 seconds limit how long it lingers if the test stops before the kill.
  install_opener("echo $$ > '" + pid_file.string() + "'\nexec sleep 30");
  FakePlatform fake;
  fake.add_process(812, testing::fake_facts("tool", fake.euid));
  fake.executables[812] = std::string("/opt/tool/bin/tool");
  ASSERT_TRUE(reveal_executable(812, kStart));
  // It came back while the opener still runs: the opener wrote its pid first and now sleeps.
  std::string pid;
  // Until the script has written its pid, the file is missing or empty and the extraction leaves
  // the string empty, so the poll goes on.
  ASSERT_TRUE(testing::eventually([&] {
    std::ifstream(pid_file) >> pid;
    return !pid.empty();
  }, std::chrono::seconds(60)));
  EXPECT_TRUE(testing::running(std::stoi(pid))) << "the opener had ended";
  ::kill(std::stoi(pid), SIGKILL);  // only the stand-in this test started
}

TEST(ControlProcess, StopsAStartedChild) {
  app::Services services;
  auto child = testing::start_sleeper();
  const auto pid = static_cast<std::uint32_t>(child.pid());
  auto facts = process::facts::basic(pid);
  ASSERT_TRUE(facts);
  // Action names are case-sensitive: "Kill" is refused and leaves the child running for the real
  // stop below.
  EXPECT_EQ(testing::error_text(control_process(services, pid, facts->startSecond, "Kill")), "Unknown process action.");
  ASSERT_TRUE(control_process(services, pid, facts->startSecond, "kill"));
  const auto status = child.wait();
  ASSERT_TRUE(status.signaled());
  // The action "kill" sends SIGTERM, which the child could handle, and not SIGKILL.
  EXPECT_EQ(status.signal(), SIGTERM);
}

// A platform whose process queries break off with an exception.
class BrokenPlatform final : public platform::Platform {
 public:
  BrokenPlatform() : installed_(*this) {}
  // [[noreturn]] lets the overrides below call this in place of a return statement, whatever their
  // result type.
  [[noreturn]] static void fail() { throw std::runtime_error("process table broke"); }
  std::expected<std::vector<platform::Socket>, platform::SystemError> sockets() override { fail(); }
  std::expected<std::vector<std::uint32_t>, platform::SystemError> process_ids() override { fail(); }
  std::expected<platform::ProcessFacts, platform::SystemError> process_facts(std::uint32_t) override { fail(); }
  std::expected<std::uint64_t, platform::SystemError> start_second(std::uint32_t) override { fail(); }
  std::expected<std::vector<std::string>, platform::SystemError> command_line(std::uint32_t) override { fail(); }
  std::expected<std::string, platform::SystemError> executable_path(std::uint32_t) override { fail(); }
  std::expected<std::string, platform::SystemError> working_directory(std::uint32_t) override { fail(); }
  // Opening succeeds with an empty handle, so a caller that opens the process first still goes on
  // to a query that throws.
  std::expected<platform::ProcessHandle, platform::SystemError> open_process(std::uint32_t) override {
    return platform::ProcessHandle{};
  }
  std::expected<void, platform::SystemError> send_signal(const platform::ProcessHandle&, int) override { fail(); }
  std::vector<platform::UserAccount> user_accounts() override { return {}; }
  std::uint32_t effective_uid() override { return 0; }
  std::uint32_t own_pid() override { return 1; }
  std::uint64_t monotonic_nanoseconds() override { return 0; }
  std::expected<std::uint32_t, platform::SystemError> peer_uid(int) override { fail(); }
  std::expected<std::string, platform::SystemError> own_executable() override { fail(); }
  std::string own_executable_to_launch() override { fail(); }
  std::expected<std::string, platform::SystemError> data_directory() override { fail(); }

 private:
  platform::ScopedOverride installed_;
};

// Through the dispatcher, which answers a task that breaks off.
TEST(ProcessCommands, AFailedTaskBecomesTheErrorText) {
  // Declared first and so destroyed last: the pool's threads are gone before the platform they
  // call into.
  BrokenPlatform broken;
  app::Services services;
  testing::TestLoop loop;
  app::BlockingPool pool{2};
  app::Dispatcher dispatcher{services, command_table(), loop, pool};
  const auto failure = [&](const std::string& name, nlohmann::json args) {
    auto answer = testing::call(dispatcher, loop, name, std::move(args));
    return answer ? testing::error_text(answer->reply) : std::string("<no answer>");
  };
  // The same exception yields two texts: stopping puts its own prefix before the message, while
  // revealing passes the message on bare.
  EXPECT_EQ(failure("control_process", {{"pid", 812}, {"startedAt", kStart}, {"action", "kill"}}),
            "Process operation interrupted: process table broke");
  EXPECT_EQ(failure("reveal_executable", {{"pid", 812}, {"startedAt", kStart}}), "process table broke");
}

// A listener the scans saw, then another process on its pid started within the same second: the
// stop of the scanned identity, alone or as a tree, must not reach the newcomer.
TEST(ControlProcess, APidReusedWithinTheSameSecondIsNotStopped) {
  KELVANE_SKIP_UNLESS_ROOT("setting the next pid");
  app::Services services;
  ASSERT_TRUE(app::register_scanner(services));
  testing::TestLoop loop;
  app::BlockingPool pool{2};
  app::Dispatcher dispatcher{services, command_table(), loop, pool};
  // Folds the three outcomes into one string: no answer at all, success as "<ok>" with its payload
  // dropped, or the error text itself.
  const auto answer = [&](const std::string& name, nlohmann::json args) {
    auto answered = testing::call(dispatcher, loop, name, std::move(args));
    if (!answered) return std::string("<no answer>");
    return answered->reply ? std::string("<ok>") : answered->reply.error();
  };
  // Starts the pool's workers now, so that no thread takes a pid below.
  ASSERT_EQ(answer("control_process", {{"pid", 1}, {"action", "kill"}}),
            "Process identity is unavailable. Refresh ports before trying again.");

  // Other processes of the machine may take the pid first, or the second may turn over: try again.
  for (int attempt = 0; attempt < 40; ++attempt) {
    auto first = testing::ListeningChild::start({.sockets = {{testing::SocketKind::TcpListen, "127.0.0.1"}}});
    const std::uint32_t pid = first.upid();
    {
      // The block releases the scanner's lock before any command runs, so that a pool thread can
      // take it.
      auto scanner = services.scanner.get()->lock();
      ASSERT_TRUE(scanner);
      ASSERT_TRUE((*scanner)->scan());
    }
    // Read while the first child still lives; once it is stopped, its facts are gone and there is
    // nothing to compare the newcomer with.
    const auto seen = process::facts::basic(pid);
    ASSERT_TRUE(seen);
    // The pid has to be free before it can be handed out again.
    first.stop();
    if (!testing::hand_out_next(static_cast<pid_t>(pid))) GTEST_SKIP() << "ns_last_pid cannot be written here";
    auto second = testing::start_sleeper();
    const auto now = process::facts::basic(pid);
    // The attempt counts only if the newcomer has the same pid and start second but different
    // ticks. With 100 ticks a second, starts 30 ticks apart can share a second, say 5010 and 5040;
    // if the second turned over, the plain start check would already refuse and prove nothing
    // about ticks.
    if (second.pid() != static_cast<pid_t>(pid) || !now || now->startSecond != seen->startSecond ||
        now->startTicks == seen->startTicks)
      continue;

    const nlohmann::json identity = {{"pid", pid}, {"startedAt", seen->startSecond}};
    EXPECT_EQ(answer("control_process", {{"pid", pid}, {"startedAt", seen->startSecond}, {"action", "force"}}),
              "PID " + std::to_string(pid) + " has been reused by a different process. Refresh before trying again.");
    // The tree of the same identity: its one member has gone as far as the stop can tell.
    EXPECT_EQ(answer("timeline_stop_tree", {{"root", identity}, {"approved", nlohmann::json::array({identity})}}),
              "<ok>");
    // Gives a wrongly sent signal time to end the sleeper; an empty try_wait then means it is
    // still running.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(second.try_wait()) << "the newcomer on pid " << pid << " was signalled";
    // The identity check alone passes it: only the ticks the scan kept tell the two apart.
    EXPECT_EQ(process::controller::inspect_identity(pid, seen->startSecond).value().facts.startTicks, now->startTicks);
    // One arranged reuse is enough; the skip below is reached only after all 40 attempts failed to
    // produce one.
    return;
  }
  GTEST_SKIP() << "no same-second reuse could be arranged";
}

}  // namespace
}  // namespace kelvane::commands
