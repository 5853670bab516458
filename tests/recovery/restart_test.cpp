// Restart with verified ports and conflict stops, end to end: a recognised development server,
// the real scanner, real signals and the real relaunch supervisor. Every relaunched server
// outlives the service objects and is killed at the end with everything in the project.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include <fmt/format.h>

#include "capture/alive.hpp"
#include "capture/supervisor.hpp"
#include "platform/environment.hpp"
#include "platform/platform.hpp"
#include "recovery/port_waits.hpp"
#include "recovery/restart.hpp"
#include "recovery/safety.hpp"
#include "restart_support.hpp"
#include "support/listening_child.hpp"
#include "support/process_probe.hpp"

#ifdef KELVANE_BINARY

namespace kelvane::recovery {
namespace {

using namespace std::chrono_literals;
using kelvane::testing::eventually;
using kelvane::testing::running;
using testing::identity_of;
using testing::parent_of;
using testing::ServeFixture;
using testing::start_recognised;
using State = RecoveryState;
using Clock = std::chrono::steady_clock;

// The order in which a restart shows its states.
const std::vector<State> kOrder = {State::Validating,     State::Terminating, State::WaitingForExit,
                                   State::WaitingForPortRelease, State::Relaunching, State::VerifyingProcess,
                                   State::VerifyingPort};

struct Outcome {
  std::expected<RecoveryStatus, std::string> result;
  std::vector<State> seen;  // each state the status was seen in, in order
  Clock::duration took{};
  std::optional<Clock::time_point> verifying;  // when VerifyingPort was first seen
  Clock::time_point ended{};
};

// Runs the restart on another thread and watches its status as the interface does, only faster.
Outcome restart_watched(ServeFixture& fixture, const std::string& id, const records::ProcessIdentity& identity,
                        std::uint16_t port, bool force = false) {
  const auto began = Clock::now();
  auto running_restart = std::async(std::launch::async, [&] { return restart::run(*fixture.recovery, id, identity, port, force); });
  Outcome outcome{std::unexpected(std::string()), {}, {}, {}, {}};
  const auto note = [&] {
    if (const auto status = fixture.recovery->status(id)) {
      if (outcome.seen.empty() || outcome.seen.back() != status->state) outcome.seen.push_back(status->state);
      if (status->state == State::VerifyingPort && !outcome.verifying) outcome.verifying = Clock::now();
    }
  };
  while (running_restart.wait_for(2ms) != std::future_status::ready) note();
  outcome.result = running_restart.get();
  outcome.ended = Clock::now();
  outcome.took = outcome.ended - began;
  note();
  return outcome;
}

// The states seen come in the restart's order; the last one is the final state.
void expect_ordered(const std::vector<State>& seen, State final_state) {
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), final_state);
  std::size_t at = 0;
  for (std::size_t index = 0; index + 1 < seen.size(); ++index) {
    const auto found = std::find(kOrder.begin() + static_cast<std::ptrdiff_t>(at), kOrder.end(), seen[index]);
    ASSERT_NE(found, kOrder.end()) << "state " << static_cast<int>(seen[index]) << " out of order";
    at = static_cast<std::size_t>(found - kOrder.begin());
  }
}

// The signal that ended `pid`, a zombie not yet reaped (the exit code field of its stat), or 0.
int ending_signal(std::uint32_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  const std::string stat{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const auto last = stat.find_last_of(' ', stat.find_last_not_of(" \n"));
  if (last == std::string::npos) return 0;
  return std::stoi(stat.substr(last + 1)) & 0x7f;
}

TEST(Restart, ReplacesTheRecognisedServerAndVerifiesItsPort) {
  ServeFixture fixture;
  const auto old = start_recognised(fixture, "");
  const auto old_identity = identity_of(old.pid);

  const auto outcome = restart_watched(fixture, old.id, old_identity, old.port);
  ASSERT_TRUE(outcome.result) << outcome.result.error();
  const auto& status = *outcome.result;
  ASSERT_TRUE(status.newPid);
  const std::uint32_t fresh = *status.newPid;
  fixture.stray.push_back(fresh);
  expect_ordered(outcome.seen, State::Running);
  EXPECT_EQ(status.state, State::Running);
  EXPECT_EQ(status.message, fmt::format("Restarted successfully. PID {} → {}. Verified ports {}.", old.pid, fresh, old.port));
  EXPECT_EQ(status.oldPid, old.pid);
  EXPECT_EQ(status.ports, std::vector<std::uint16_t>{old.port});

  // The old server ended on SIGTERM, within the exit wait (a stop that waited it out would have
  // failed); the new one holds the port under the supervisor. The test, its parent, has not
  // reaped it: a zombie counts as exited.
  EXPECT_NE(fresh, old.pid);
  EXPECT_FALSE(capture::alive(old_identity));
  const auto old_stat = kelvane::testing::proc_stat(static_cast<pid_t>(old.pid));
  ASSERT_TRUE(old_stat);
  EXPECT_EQ(old_stat->state, 'Z');
  EXPECT_EQ(ending_signal(old.pid), SIGTERM);
  EXPECT_EQ(fixture.listener(old.port), fresh);
  const auto relaunched = fixture.recovery->context(old.id);
  ASSERT_TRUE(relaunched) << relaunched.error();
  EXPECT_EQ(relaunched->launchRoot.pid, fresh);  // the supervisor's reply names the server itself
  EXPECT_TRUE(relaunched->relaunchedAt);
  EXPECT_EQ(relaunched->recoveryConfidence, records::RecoveryConfidence::Exact);
  const auto supervisor = parent_of(fresh);
  ASSERT_TRUE(supervisor);
  EXPECT_EQ(kelvane::testing::executable_of(static_cast<pid_t>(*supervisor)),
            std::filesystem::canonical(KELVANE_BINARY).string());
  // The supervisor, which outlives the application, keeps no directory of the user's busy.
  EXPECT_EQ(std::filesystem::read_symlink(fmt::format("/proc/{}/cwd", *supervisor)), "/");

  // The new server is the one the next restart acts on.
  const auto fresh_identity = identity_of(fresh);
  const auto again = restart_watched(fixture, old.id, fresh_identity, old.port);
  ASSERT_TRUE(again.result) << again.result.error();
  fixture.stray.push_back(*again.result->newPid);
  EXPECT_NE(*again.result->newPid, fresh);
  EXPECT_FALSE(capture::alive(fresh_identity));
}

// Each failure: its final state and text, the states before it in order, and what runs after it.
// One case a test: each starts and recognises a real server, which on a busy machine takes a good
// part of a test's time.
struct FailureCase {
  const char* id;  // the test's name
  const char* name;
  std::string behaviour;   // of the first server
  std::string relaunch;    // written before the restart, for the relaunch; empty: unchanged
  bool reused_pid = false;  // act on the right pid with the wrong start second
  bool own_interpreter = false;  // started from a copy of the interpreter, removed before the restart
  State state;
  std::optional<std::string> message;  // none: the verification text
  bool old_runs = false;
  bool relaunched = false;
};

const FailureCase kFailures[] = {
    {"ReusedPid", "a reused pid", "", "", true, false, State::ProcessChanged, restart::kOwnerChanged, true, false},
    {"AlsoUdp", "the port also bound over UDP", "udp=1\n", "", false, false, State::ProcessChanged,
     restart::kSharedPort, true, false},
    {"HelperTakesThePort", "a helper takes the port as the server exits", "helper=HELPER\n", "", false, false,
     State::PortNotReleased, restart::kNotReleased, false, false},
    {"InterpreterGone", "the interpreter it ran from is gone", "", "", false, true, State::CommandNotRecoverable,
     std::nullopt, true, false},
    {"RelaunchExits", "the relaunch exits at once", "", "exit=1\n", false, false, State::LaunchFailed, std::nullopt,
     false, true},
};

// Names the case in the test's name.
void PrintTo(const FailureCase& failure, std::ostream* out) { *out << failure.name; }

class RestartFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(RestartFailures, StopWhereTheyMustAndSayWhy) {
  const FailureCase& item = GetParam();
  SCOPED_TRACE(item.name);
  ServeFixture fixture;
  const auto helper_file = (fixture.dir.path() / "helper.pid").string();
  std::string behaviour = item.behaviour;
  if (const auto at = behaviour.find("HELPER"); at != std::string::npos) behaviour.replace(at, 6, helper_file);
  std::string interpreter = testing::kPython;
  if (item.own_interpreter) {
    interpreter = (fixture.project / "python3").string();
    std::filesystem::copy_file(std::filesystem::canonical(testing::kPython), interpreter);
  }
  const auto old = start_recognised(fixture, behaviour, interpreter);
  const auto actual = identity_of(old.pid);
  auto identity = actual;
  if (item.reused_pid) identity.startedAt -= 1;
  if (item.own_interpreter) std::filesystem::remove(interpreter);
  if (!item.relaunch.empty()) fixture.behave("tcp=" + std::to_string(old.port) + "\n" + item.relaunch);

  const auto outcome = restart_watched(fixture, old.id, identity, old.port);
  ASSERT_FALSE(outcome.result);
  if (std::ifstream helper(helper_file); helper) {
    std::uint32_t pid = 0;
    helper >> pid;
    fixture.stray.push_back(pid);
  }
  const auto status = fixture.recovery->status(old.id);
  ASSERT_TRUE(status);
  if (status->newPid) fixture.stray.push_back(*status->newPid);
  if (item.state == State::LaunchFailed) {
    // The relaunch may end before or after its identity is checked.
    EXPECT_TRUE(status->state == State::LaunchFailed || status->state == State::ExpectedPortNotOpened)
        << status->message;
    // Ended by the exit: before the port's verification began, or before its wait ran out.
    if (status->state == State::ExpectedPortNotOpened) {
      ASSERT_TRUE(outcome.verifying);
      EXPECT_LT(outcome.ended, *outcome.verifying + fixture.recovery->verification().wait);
    }
  } else {
    expect_ordered(outcome.seen, item.state);
  }
  EXPECT_EQ(outcome.result.error(), status->message);
  if (item.message) {
    EXPECT_EQ(status->message, *item.message);
  }
  if (item.own_interpreter) {
    EXPECT_EQ(status->message,
              fmt::format("Unable to run command. {} could not be found in the current environment.", interpreter));
  }
  EXPECT_EQ(capture::alive(actual), item.old_runs);
  EXPECT_EQ(status->newPid.has_value(), item.relaunched);
}

INSTANTIATE_TEST_SUITE_P(Restart, RestartFailures, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.id); });

// Waits the full 5 s for a server that ignores SIGTERM; Kill & Relaunch then succeeds.
TEST(Restart, SlowTrappedTerminationFailsThenForceSucceeds) {
  ServeFixture fixture;
  const auto old = start_recognised(fixture, "trap=1\n");
  const auto identity = identity_of(old.pid);
  const auto graceful = restart_watched(fixture, old.id, identity, old.port);
  ASSERT_FALSE(graceful.result);
  EXPECT_EQ(graceful.result.error(), restart::kTreeDidNotExit);
  expect_ordered(graceful.seen, State::TerminationFailed);
  EXPECT_GE(graceful.took, 5s);
  EXPECT_TRUE(capture::alive(identity));

  fixture.behave("tcp=" + std::to_string(old.port) + "\n");
  const auto forced = restart_watched(fixture, old.id, identity, old.port, true);
  ASSERT_TRUE(forced.result) << forced.result.error();
  fixture.stray.push_back(*forced.result->newPid);
  EXPECT_FALSE(capture::alive(identity));
  EXPECT_EQ(fixture.listener(old.port), forced.result->newPid);
}

// Waits the full 20 s for a relaunch that listens elsewhere.
TEST(Restart, SlowRelaunchOnAnotherPortIsNotVerified) {
  ServeFixture fixture{port_waits::Numbers{}};
  const auto old = start_recognised(fixture, "");
  // The relaunch listens on a port the kernel hands out, and writes it back.
  fixture.behave("tcp=0\n");
  const auto outcome = restart_watched(fixture, old.id, identity_of(old.pid), old.port);
  const auto other = fixture.behaviour_port();
  EXPECT_NE(other, old.port);
  ASSERT_FALSE(outcome.result);
  const auto status = fixture.recovery->status(old.id);
  ASSERT_TRUE(status && status->newPid);
  fixture.stray.push_back(*status->newPid);
  expect_ordered(outcome.seen, State::ExpectedPortNotOpened);
  EXPECT_EQ(outcome.result.error(),
            fmt::format("Process relaunched, but expected ports {} did not reopen reliably. View output, inspect the "
                        "process, or open a terminal.",
                        old.port));
  EXPECT_GE(outcome.took, 20s);
  // Nothing is undone: the relaunch runs on, named by the context.
  EXPECT_EQ(fixture.listener(other), status->newPid);
  const auto named = fixture.recovery->context(old.id);
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(named->launchRoot.pid, *status->newPid);
}

TEST(Restart, OneOperationAtATimeAndStatusesOfUnknownIds) {
  ServeFixture fixture;
  const auto expired = restart::run(*fixture.recovery, "gone", {4'000'000, 1}, 3000, false);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error(), restart::kContextExpired);
  const auto before = fixture.recovery->status("gone");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->state, State::CommandNotRecoverable);
  EXPECT_EQ(before->ports, std::vector<std::uint16_t>{3000});
  {
    // Held as a running restart holds it (and as a caller already inside an operation would).
    const auto operation = fixture.recovery->try_operation();
    ASSERT_TRUE(operation.owns_lock());
    const auto second = restart::run(*fixture.recovery, "gone", {4'000'000, 2}, 3001, true);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), kAnotherRecovery);
  }
  EXPECT_EQ(fixture.recovery->status("gone"), before);

  fixture.recovery->update("never", State::Running, "done");
  EXPECT_FALSE(fixture.recovery->status("never"));

  fixture.recovery->update("gone", State::PortNotReleased, std::string_view("changed"));
  EXPECT_EQ(fixture.recovery->status("gone")->message, "changed");
  EXPECT_EQ(fixture.recovery->status("gone")->ports, before->ports);

  // Ids that name nothing keep only the newest few statuses, however many and however long.
  std::vector<std::string> made_up;
  for (int index = 0; index < 100; ++index) {
    made_up.push_back(fmt::format("{}-{}", index, std::string(64 * 1024, 'x')));
    EXPECT_FALSE(restart::run(*fixture.recovery, made_up.back(), {4'000'000, 1}, 3000, false));
  }
  const auto kept = std::count_if(made_up.begin(), made_up.end(), [&](const std::string& id) {
    return fixture.recovery->status(id).has_value();
  });
  EXPECT_EQ(static_cast<std::size_t>(kept), kMaxUnknownStatuses);
  EXPECT_TRUE(fixture.recovery->status(made_up.back()));
  EXPECT_FALSE(fixture.recovery->status("gone"));
}

TEST(StopForConflict, StopsAShellObservedTreeAndLeavesUnknownOwnersAlone) {
  ServeFixture fixture;
  fixture.behave("tcp=0\n");
  const std::string script = fmt::format("{} {} & wait", testing::kPython, (fixture.project / "serve.py").string());
  platform::SpawnRequest request;
  request.program = "/bin/sh";
  request.argv = {"sh", "-c", script};
  for (const auto& [name, value] : platform::current_environment_by_name().variables)
    request.environment.push_back(name + "=" + value);
  request.cwd = fixture.project.string();
  request.grouping = platform::Grouping::OwnGroup;
  auto shell = platform::ChildProcess::spawn(request);
  ASSERT_TRUE(shell) << shell.error();
  const auto shell_pid = static_cast<std::uint32_t>(shell->pid());
  std::optional<std::uint32_t> server;
  std::uint16_t port = 0;
  ASSERT_TRUE(eventually([&] {
    return (port = fixture.behaviour_port()) != 0 && (server = fixture.listener(port)) && parent_of(*server) == shell_pid;
  }, 60s));
  const auto server_identity = identity_of(*server);
  fixture.stray.push_back(*server);

  capture::Capture typed;
  typed.argv = request.argv;
  typed.executable = "/bin/sh";
  typed.cwd = fixture.project.string();
  typed.env = platform::current_environment_by_name().variables;
  typed.exitCode = 1;
  const auto shell_identity = identity_of(shell_pid);
  ASSERT_TRUE(fixture.recovery->observe(typed, shell_identity.startedAt, shell_pid));

  auto entry = fixture.shown(*server, port);
  ASSERT_TRUE(entry && entry->launch);
  EXPECT_EQ(entry->launch->launchRoot, shell_identity);
  const auto stopped = fixture.recovery->stop_for_conflict(*entry, false);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, ConflictStop::Stopped);
  EXPECT_FALSE(capture::alive(shell_identity));
  EXPECT_FALSE(capture::alive(server_identity));
  (void)shell->wait();

  // An owner nobody recorded: nothing to stop, nothing signalled.
  auto plain = kelvane::testing::ListeningChild::start({.sockets = {{}}, .name = "kv-listener", .uid = {}, .cwd = {}, .extra_arguments = {}, .watchers = 0});
  records::PortEntry unknown;
  ASSERT_TRUE(eventually([&] {
    auto scanner = fixture.services.scanner.get()->lock();
    auto scanned = (*scanner)->scan_fresh();
    for (const auto& candidate : *scanned)
      if (candidate.pid == plain.upid()) unknown = candidate;
    return unknown.pid.has_value();
  }, 60s));
  const auto left = fixture.recovery->stop_for_conflict(unknown, true);
  ASSERT_TRUE(left) << left.error();
  EXPECT_EQ(*left, ConflictStop::NotRecoverable);
  EXPECT_TRUE(running(plain.pid()));
}

// The test bridge serves as the relaunch supervisor when started with the supervisor's switch.
TEST(TestBridge, SupervisesARelaunchLikeTheApplication) {
  kelvane::testing::TempDir dir;
  capture::Capture server;
  server.argv = {"relaunch-server"};
  server.executable = KELVANE_TEST_RELAUNCH_SERVER;
  server.cwd = dir.make_dir("project").string();
  server.env = {{"PATH", "/usr/bin:/bin"}};
  server.exitCode = 1;
  const auto launched =
      capture::supervisor::launch(server, dir.path() / "recovery-output", {.path = KELVANE_TEST_BRIDGE});
  ASSERT_TRUE(launched) << launched.error();
  const auto pid = launched->identity.pid;
  const auto supervisor = parent_of(pid);
  ASSERT_TRUE(eventually([&] { return capture::supervisor::output(launched->log).find("listening 127.0.0.1 ") != std::string::npos; }, 60s));
  ASSERT_TRUE(supervisor);
  EXPECT_EQ(kelvane::testing::executable_of(static_cast<pid_t>(*supervisor)),
            std::filesystem::canonical(KELVANE_TEST_BRIDGE).string());
  EXPECT_EQ(std::filesystem::read_symlink(fmt::format("/proc/{}/cwd", pid)), server.cwd);
  ::kill(static_cast<pid_t>(pid), SIGKILL);
}

}  // namespace
}  // namespace kelvane::recovery

#endif  // KELVANE_BINARY
