/*
 * Checks how a process is stopped by pid, with real children for signals and zombies and a fake
 * platform for the rules that decide whether a signal goes out. A request pairs the pid with the
 * second the process started, and sometimes its start ticks, so that a recycled pid is noticed.
 * Calls take no platform argument, so a test sets up its FakePlatform first and afterwards reads
 * the queries and signals it recorded. Error sentences are compared whole, so rewording one in the
 * controller means changing it here too.
 */
#include "process/controller.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>

#include "process/facts.hpp"
#include "support/error_text.hpp"
#include "support/fake_platform.hpp"
#include "support/sleeper.hpp"

namespace kelvane::process::controller {
namespace {

using testing::FakePlatform;

constexpr std::uint64_t kStart = testing::kFakeStart;

// Throws instead of using ASSERT_TRUE, since gtest's fatal assertions work only in functions
// returning void. The exception fails the calling test.
std::uint64_t start_of(const platform::ChildProcess& child) {
  auto facts = facts::basic(static_cast<std::uint32_t>(child.pid()));
  if (!facts) throw std::runtime_error("child not readable");
  return facts->startSecond;
}

// Protected and foreign processes share one sentence, so a match does not show which of the two
// rules refused the request.
std::string refused(std::uint32_t pid) {
  return "PID " + std::to_string(pid) + " is a protected or different-user process. Kelvane will not terminate it.";
}

TEST(ControllerReal, KillAndForceSendTheirSignals) {
  const std::vector<std::pair<std::string, int>> cases = {{"kill", SIGTERM}, {"force", SIGKILL}};
  for (const auto& [action, signal] : cases) {
    // Each action needs its own child, because the previous one is dead by the end of its round.
    auto child = testing::start_sleeper();
    const auto pid = static_cast<std::uint32_t>(child.pid());
    auto stopped = control(pid, start_of(child), action);
    ASSERT_TRUE(stopped) << action << ": " << stopped.error();
    // Blocks until the child ends and yields its status. Had no signal arrived, the sleeper would
    // finish by itself and signaled() would be false.
    const auto status = child.wait();
    ASSERT_TRUE(status.signaled()) << action << ": " << status.text();
    EXPECT_EQ(status.signal(), signal) << action;
  }
}

TEST(ControllerReal, AWrongIdentityLeavesTheProcessRunning) {
  auto child = testing::start_sleeper();
  const auto pid = static_cast<std::uint32_t>(child.pid());
  const auto started = start_of(child);

  // One second of difference is enough to be taken for another process, although the pid is alive
  // and belongs to the caller.
  EXPECT_EQ(testing::error_text(control(pid, started + 1, "kill")),
            "PID " + std::to_string(pid) + " has been reused by a different process. Refresh before trying again.");
  // A missing start second and a start second of 0 are treated alike: neither can identify a
  // process, so the request fails before it can signal.
  for (std::optional<std::uint64_t> unknown : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{0}}) {
    EXPECT_EQ(testing::error_text(control(pid, unknown, "force")),
              "Process identity is unavailable. Refresh ports before trying again.");
  }
  // Signals arrive asynchronously, so a wrongly sent one gets 50 ms to take effect before
  // try_wait() looks.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(child.try_wait()) << "the child was signalled";

  // Killing and reaping the child frees its pid. The same correct identity that was valid above
  // must now report an ended process, not a reused pid.
  child.kill(SIGKILL);
  child.wait();
  EXPECT_EQ(testing::error_text(control(pid, started, "kill")),
            "PID " + std::to_string(pid) + " is no longer running. Refresh the port list.");
}

TEST(ControllerFake, ActionsAreCheckedBeforeTheProcessIsLookedAt) {
  FakePlatform fake;
  fake.add_process(812, testing::fake_facts("node", 1000));
  // Action names match exactly: other letter case, an empty string or a trailing space as in
  // "force " makes them unknown.
  for (const char* action : {"Kill", "KILL", "", "stop", "force "})
    EXPECT_EQ(testing::error_text(control(812, kStart, action)), "Unknown process action.") << action;
  // The pid was never added and the start second is absent, yet the restart answer comes back, so
  // it is decided ahead of the identity check.
  EXPECT_EQ(testing::error_text(control(2'000'000, std::nullopt, "restart")),
            "Restart is unavailable: the original environment cannot be safely reproduced.");
  EXPECT_TRUE(fake.facts_queries.empty());
  EXPECT_TRUE(fake.signals_sent.empty());
}

TEST(ControllerFake, ProtectedAndForeignProcessesAreNeverSignalled) {
  FakePlatform fake;
  // With these two values uid 1000 is the caller and pid 4242 is the caller's own process, which
  // the table below relies on.
  fake.euid = 1000;
  fake.pid = 4242;
  struct Case {
    std::uint32_t pid;
    std::string name;
    std::uint32_t uid;
    bool kernel_thread = false;
  };
  // Rows vary the ground for refusal: pids 1 and 4 carry an ordinary name and the caller's uid,
  // "DBus-Daemon" shows that letter case does not matter in names, and 814 and 815 differ from the
  // caller only by uid, root's included.
  const std::vector<Case> cases = {
      {1, "node", 1000},        {4, "node", 1000},         {4242, "kelvane", 1000},
      {812, "systemd", 1000},   {813, "DBus-Daemon", 1000}, {814, "node", 1001},
      {815, "node", 0},
      // A kernel thread under any name, also one that looks like a program of the user's.
      {816, "kworker/3:1-events", 1000, true}, {817, "node", 1000, true},
  };
  for (const auto& c : cases) {
    auto facts = testing::fake_facts(c.name, c.uid);
    facts.kernelThread = c.kernel_thread;
    fake.add_process(c.pid, facts);
    for (const char* action : {"kill", "force"})
      EXPECT_EQ(testing::error_text(control(c.pid, kStart, action)), refused(c.pid)) << c.pid << " " << c.name;
  }
  EXPECT_TRUE(fake.signals_sent.empty());

  // Counter-check: an ordinary process of the caller is signalled and recorded, so the empty list
  // above is no accident of the fake.
  fake.add_process(900, testing::fake_facts("node", 1000));
  ASSERT_TRUE(control(900, kStart, "force"));
  EXPECT_EQ(fake.signals_sent, (std::vector<std::pair<std::uint32_t, int>>{{900, SIGKILL}}));
}

TEST(ControllerFake, AnExitedProcessIsNotRunningAndIsNotSignalled) {
  FakePlatform fake;
  // Protection and ownership do not matter once the process has exited.
  for (const auto& [pid, uid] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{{812, fake.euid}, {813, 0}}) {
    // Uid 0 would be refused for a running process, so the answer expected for 813 shows that the
    // ended flag is looked at before ownership.
    auto facts = testing::fake_facts("node", uid);
    facts.ended = true;
    fake.add_process(pid, facts);
    for (const char* action : {"kill", "force"}) {
      EXPECT_EQ(testing::error_text(control(pid, kStart, action)),
                "PID " + std::to_string(pid) + " is no longer running. Refresh the port list.")
          << pid << " " << action;
    }
    // The same state that control() reports as an error is an ordinary outcome here.
    EXPECT_EQ(stop_unless_exited({pid, kStart}, false), StopOutcome::AlreadyExited) << pid;
  }
  EXPECT_TRUE(fake.signals_sent.empty());
}

TEST(ControllerReal, AZombieChildIsNotRunning) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit() skips the exit handlers and stdio flushing that the child inherited from the test
  // program.
  if (child == 0) ::_exit(0);
  const auto pid = static_cast<std::uint32_t>(child);
  std::optional<platform::ProcessFacts> facts;
  // fork() may return before the child has exited, so the state is polled: 6000 tries 10 ms apart
  // allow about 60 seconds.
  for (int attempt = 0; attempt < 6000; ++attempt) {
    auto read = facts::basic(pid);
    ASSERT_TRUE(read);
    facts = *read;
    if (facts->ended) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(facts->ended) << "the child never became a zombie";
  EXPECT_EQ(testing::error_text(control(pid, facts->startSecond, "kill")),
            "PID " + std::to_string(pid) + " is no longer running. Refresh the port list.");
  EXPECT_EQ(stop_unless_exited({pid, facts->startSecond}, true), StopOutcome::AlreadyExited);
  // Reaping has to come last. Until then the zombie keeps its pid and its facts readable; after
  // it, the checks above would only cover a missing process.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
}

TEST(ControllerFake, StartTicksAScanSawMustMatch) {
  FakePlatform fake;
  auto facts = testing::fake_facts("node", fake.euid);
  // The start second matches in all the calls below, so the ticks alone decide between 4'200 and
  // its neighbours.
  facts.startTicks = 4'200;
  fake.add_process(812, facts);
  const std::string reused = "PID 812 has been reused by a different process. Refresh before trying again.";
  EXPECT_EQ(testing::error_text(control(812, kStart, "kill", 4'199)), reused);
  // Ticks of 0 count as a mismatch, not as unknown, unlike a start second of 0.
  EXPECT_EQ(testing::error_text(control(812, kStart, "kill", 0)), reused);
  // A reused pid means the intended process is gone, hence AlreadyExited and no error.
  EXPECT_EQ(stop_unless_exited({812, kStart}, false, 4'201), StopOutcome::AlreadyExited);
  EXPECT_TRUE(fake.signals_sent.empty());

  ASSERT_TRUE(control(812, kStart, "kill", 4'200));
  ASSERT_TRUE(control(812, kStart, "kill"));  // no scan saw it: the second alone decides
  EXPECT_EQ(stop_unless_exited({812, kStart}, true, 4'200), StopOutcome::Signalled);
  EXPECT_EQ(fake.signals_sent.size(), 3u);
}

TEST(ControllerFake, ARefusedSignalIsReported) {
  FakePlatform fake;
  fake.add_process(812, testing::fake_facts("node", fake.euid));
  for (int error : {ESRCH, EPERM}) {
    // The identity and ownership checks pass, and the failure comes from sending. Both error codes
    // end in the same sentence.
    fake.signal_error = error;
    EXPECT_EQ(testing::error_text(control(812, kStart, "force")),
              "Unable to terminate PID 812. Permission denied, or the process has exited.");
  }
}

// Records the order of the platform calls the controller makes.
class RecordingPlatform final : public platform::Platform {
 public:
  // Installs itself as the platform in use while forwarding to the fake, so the fake's processes
  // and its signal record still apply. The fake must outlive this object.
  explicit RecordingPlatform(FakePlatform& inner) : inner_(inner), installed_(*this) {}
  // Holds just the calls that matter for ordering: facts, start, open and signal. The other
  // overrides forward without a trace.
  std::vector<std::string> calls;

  std::expected<std::vector<platform::Socket>, platform::SystemError> sockets() override { return inner_.sockets(); }
  std::expected<std::vector<std::uint32_t>, platform::SystemError> process_ids() override {
    return inner_.process_ids();
  }
  std::expected<platform::ProcessFacts, platform::SystemError> process_facts(std::uint32_t pid) override {
    calls.push_back("facts");
    return inner_.process_facts(pid);
  }
  std::expected<std::uint64_t, platform::SystemError> start_second(std::uint32_t pid) override {
    calls.push_back("start");
    return inner_.start_second(pid);
  }
  std::expected<std::vector<std::string>, platform::SystemError> command_line(std::uint32_t pid) override {
    return inner_.command_line(pid);
  }
  std::expected<std::string, platform::SystemError> executable_path(std::uint32_t pid) override {
    return inner_.executable_path(pid);
  }
  std::expected<std::string, platform::SystemError> working_directory(std::uint32_t pid) override {
    return inner_.working_directory(pid);
  }
  std::expected<platform::ProcessHandle, platform::SystemError> open_process(std::uint32_t pid) override {
    calls.push_back("open");
    return inner_.open_process(pid);
  }
  std::expected<void, platform::SystemError> send_signal(const platform::ProcessHandle& process, int signal) override {
    calls.push_back("signal");
    return inner_.send_signal(process, signal);
  }
  std::vector<platform::UserAccount> user_accounts() override { return inner_.user_accounts(); }
  std::uint32_t effective_uid() override { return inner_.effective_uid(); }
  std::uint32_t own_pid() override { return inner_.own_pid(); }
  std::uint64_t monotonic_nanoseconds() override { return inner_.monotonic_nanoseconds(); }
  std::expected<std::uint32_t, platform::SystemError> peer_uid(int socket) override { return inner_.peer_uid(socket); }
  std::expected<std::string, platform::SystemError> own_executable() override { return inner_.own_executable(); }
  std::string own_executable_to_launch() override { return inner_.own_executable_to_launch(); }
  std::expected<std::string, platform::SystemError> data_directory() override { return inner_.data_directory(); }

 private:
  FakePlatform& inner_;
  // Declared last, so it is installed once the other members exist and removed before they are
  // destroyed.
  platform::ScopedOverride installed_;
};

TEST(ControllerFake, TheHandleIsOpenedBeforeTheIdentityCheck) {
  FakePlatform fake;
  fake.add_process(812, testing::fake_facts("node", fake.euid));
  RecordingPlatform recording(fake);
  ASSERT_TRUE(control(812, kStart, "kill"));
  ASSERT_FALSE(recording.calls.empty());
  // A handle opened after the identity check would leave a gap in which the pid could pass to
  // another process. Calls between the first and the last are left open, so the controller may
  // change how it reads the identity.
  EXPECT_EQ(recording.calls.front(), "open");
  EXPECT_EQ(recording.calls.back(), "signal");
  EXPECT_EQ(fake.signals_sent, (std::vector<std::pair<std::uint32_t, int>>{{812, SIGTERM}}));
}

}  // namespace
}  // namespace kelvane::process::controller
