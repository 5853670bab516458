// Run again, end to end: recognised and observed commands stopped by the test, started again under
// the real supervisor and verified by real scans. Every started server is killed by pid at the end.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

#include "capture/alive.hpp"
#include "capture/launch_context.hpp"
#include "platform/environment.hpp"
#include "recovery/restart.hpp"
#include "recovery/run_again.hpp"
#include "restart_support.hpp"
#include "support/listening_child.hpp"
#include "support/process_probe.hpp"

#ifdef KELVANE_BINARY

namespace kelvane::recovery {
namespace {

using namespace std::chrono_literals;
using kelvane::testing::eventually;
using kelvane::testing::ListeningChild;
using kelvane::testing::SocketKind;
using testing::identity_of;
using testing::context_of;
using testing::ServeFixture;
using testing::stop_server;
using testing::start_recognised;
using testing::unused_port;
using State = RecoveryState;
using Clock = std::chrono::steady_clock;

// Builds the capture by hand, as if the command had been typed in the project directory. argv and
// executable are separate, so argv[0] can be a bare name such as "node" while the program started
// is an absolute path.
capture::Capture typed(const ServeFixture& fixture, std::vector<std::string> argv, std::string executable) {
  capture::Capture capture;
  capture.argv = std::move(argv);
  capture.executable = std::move(executable);
  capture.cwd = fixture.project.string();
  // The test's own environment goes into the capture, and observed() starts the process with the
  // same variables, so the record matches what really ran.
  capture.env = platform::current_environment_by_name().variables;
  capture.exitCode = 1;
  return capture;
}

// Starts the capture as the test's child, as a shell would have, and reports it like the wrapper.
std::string observed(ServeFixture& fixture, const capture::Capture& capture) {
  platform::SpawnRequest request;
  request.program = capture.executable;
  request.argv = capture.argv;
  for (const auto& [name, value] : capture.env) request.environment.push_back(name + "=" + value);
  request.cwd = capture.cwd;
  request.grouping = platform::Grouping::OwnGroup;
  auto child = platform::ChildProcess::spawn(request);
  if (!child) throw std::runtime_error(child.error());
  // The fixture owns the child from here on, so stop_server and the fixture's destructor can
  // signal and reap it.
  fixture.server.emplace(std::move(*child));
  const auto pid = static_cast<std::uint32_t>(fixture.server->pid());
  std::optional<records::ProcessIdentity> identity;
  // identity_of throws while the platform has no facts for the pid, so a throw here counts as "not
  // yet" and the check is tried again for up to 5 s.
  EXPECT_TRUE(eventually([&] {
    try {
      identity = identity_of(pid);
      return true;
    } catch (...) {
      return false;
    }
  }, 5s));
  // The pid goes in together with the start second read from the live process, since a pid alone
  // could later belong to another process.
  auto id = fixture.recovery->observe(capture, identity->startedAt, pid);
  if (!id) throw std::runtime_error(id.error());
  return *id;
}

TEST(ExpectedPorts, ConfiguredPortsWinElseTheNewestRunsNarrowThem) {
  // Builds a run from a context id and port numbers alone; each port is recorded as TCP on
  // loopback.
  const auto run = [](std::string id, std::vector<std::uint16_t> ports) {
    CommandRun made;
    made.launchContextId = std::move(id);
    for (const auto port : ports) made.observedPorts.push_back({port, "TCP", "127.0.0.1"});
    return made;
  };
  struct Case {
    const char* name;
    std::vector<std::uint16_t> configured;
    std::vector<CommandRun> runs;  // newest first
    std::vector<std::uint16_t> expected;
  };
  // Duplicate configured ports collapse to one. {3000, 3001}, {3000} and {3000, 24678} share only
  // 3000, while {4000} and {5000} share nothing, so the newest run's 4000 stands. In the six-run
  // case the first four keep {1, 2} and the fifth narrows it to {2}; the sixth, {1}, would leave
  // nothing in common if it counted.
  const std::vector<Case> cases = {
      {"configured, whatever the history", {5173, 5173}, {run("c", {3000})}, {5173}},
      {"kept by every recent run", {}, {run("c", {3000, 3001}), run("c", {3000}), run("c", {3000, 24678})}, {3000}},
      {"nothing common: the newest", {}, {run("c", {4000}), run("c", {5000})}, {4000}},
      {"runs without ports and other contexts skipped", {}, {run("other", {1}), run("c", {}), run("c", {8080, 8081})},
       {8080, 8081}},
      {"only the newest five narrow", {},
       {run("c", {1, 2}), run("c", {1, 2}), run("c", {1, 2}), run("c", {1, 2}), run("c", {2}), run("c", {1})},
       {2}},
      {"never a port", {}, {run("c", {})}, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run_again::expected_ports(c.configured, c.runs, "c"), c.expected) << c.name;
  EXPECT_EQ(run_again::colon_ports({3000, 5173}), ":3000, :5173");
}

// Before the fix the operation's scan attached launch contexts before projects, so a context seen
// only by operations never got its project and its restart failed as "Project identity changed.".
TEST(OperationScans, AttributeAContextTheyAloneSawToItsProject) {
  ServeFixture fixture;
  const auto port = unused_port();
  fixture.behave("tcp=" + std::to_string(port) + "\n");
  const auto pid = fixture.start(port);
  // Uses the service's own scan rather than fixture.shown(), which resolves projects itself before
  // the contexts are attached and would hide a wrong order inside the scan.
  auto scanned = fixture.recovery->scan();
  ASSERT_TRUE(scanned) << scanned.error();
  // The scan covers the whole machine, so the entry is picked by both pid and port.
  const auto entry = std::find_if(scanned->begin(), scanned->end(),
                                  [&](const auto& item) { return item.pid == pid && item.port == port; });
  ASSERT_NE(entry, scanned->end());
  ASSERT_TRUE(entry->project && entry->launch);
  EXPECT_EQ(entry->launch->projectId, entry->project->rootPath);

  // The restart acts on the context exactly as the scan left it; no call to shown() has filled in
  // its project in between.
  const auto restarted = restart::run(*fixture.recovery, entry->launch->id, identity_of(pid), port, false);
  ASSERT_TRUE(restarted) << restarted.error();
  fixture.stray.push_back(*restarted->newPid);
  EXPECT_EQ(restarted->state, State::Running);
}

TEST(RunAgain, StartsTheStoppedServerVerifiesItsPortAndRefusesWhileItRuns) {
  ServeFixture fixture;
  const auto old = start_recognised(fixture, "");
  // Read while the server still runs, for use in the expected messages below.
  const std::string command = context_of(fixture, old.id).command;
  // The stop waits for the exit, so neither the process nor its port is left to cause a refusal.
  // The behaviour file already names the port the first server bound for tcp=0, so the next start
  // binds the same one.
  stop_server(fixture);

  const auto began = Clock::now();
  const auto status = run_again::run(*fixture.recovery, old.id, false);
  ASSERT_TRUE(status) << status.error();
  ASSERT_TRUE(status->newPid);
  fixture.stray.push_back(*status->newPid);
  EXPECT_EQ(status->state, State::Running);
  EXPECT_EQ(status->message, fmt::format("{} started. Verified ports :{}.", command, old.port));
  // The status still links back to the stopped server, although that process is gone.
  EXPECT_EQ(status->oldPid, old.pid);
  EXPECT_EQ(status->ports, std::vector<std::uint16_t>{old.port});
  // The fixture allows a minute for verification, so ending within 5 s shows that the run returns
  // once the port is verified instead of using up the wait.
  EXPECT_LT(Clock::now() - began, 5s);
  EXPECT_EQ(fixture.listener(old.port), status->newPid);
  const auto context = context_of(fixture, old.id);
  // The context keeps its id across the run and now names the new process as its root.
  EXPECT_EQ(context.launchRoot.pid, *status->newPid);
  EXPECT_TRUE(context.relaunchedAt);
  EXPECT_EQ(context.recoveryConfidence, records::RecoveryConfidence::Exact);
  // The newest run of this command (the scans also see servers of tests running beside this one).
  const auto page = fixture.recovery->history({});
  ASSERT_TRUE(page) << page.error();
  // Takes the first match, which relies on the page listing the newest runs first.
  const auto newest = std::find_if(page->runs.begin(), page->runs.end(),
                                   [&](const CommandRun& run) { return run.launchContextId == old.id; });
  ASSERT_NE(newest, page->runs.end());
  EXPECT_EQ(newest->state, CommandRunState::Running);
  EXPECT_EQ(newest->processIdentity, context.launchRoot);

  // The same call that succeeded above is now refused, because the server it started is still
  // alive.
  const auto again = run_again::run(*fixture.recovery, old.id, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), fmt::format("This command appears to already be running. Open or Restart it instead: {}", command));
  // The refusal wrote no status: the one of the run stays.
  EXPECT_EQ(fixture.recovery->status(old.id)->state, State::Running);
}

TEST(RunAgain, RefusesWhileAnotherProcessHoldsTheExpectedPort) {
  ServeFixture fixture;
  const auto old = start_recognised(fixture, "");
  const std::string command = context_of(fixture, old.id).command;
  // The server has to be gone before the next step, or the other listener could not bind the port.
  stop_server(fixture);
  // It runs in the temporary directory above the project, so it does not belong to the project
  // directory. Its process name is what the refusal must quote.
  auto squatter = ListeningChild::start({.sockets = {{SocketKind::TcpListen, "127.0.0.1", old.port}},
                                         .name = "kv-listener",
                                         .uid = {},
                                         .cwd = fixture.dir.path().string(),
                                         .extra_arguments = {},
                                         .watchers = 0});
  const auto refused = run_again::run(*fixture.recovery, old.id, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), fmt::format("Cannot run {} on :{}. kv-listener currently owns the port. Inspect the "
                                         "conflict in Conflict Autopilot.",
                                         command, old.port));
  // No earlier operation ran on this context, so a status here could only come from the refused
  // run.
  EXPECT_FALSE(fixture.recovery->status(old.id));
  // The refusal leaves the port's owner running and still listening.
  EXPECT_EQ(fixture.listener(old.port), squatter.upid());
}

TEST(RunAgain, ACommandOutsideTheLaunchersNeedsConfirmation) {
  ServeFixture fixture;
  const auto port = unused_port();
  fixture.dir.write("web-app/server.js", fmt::format(R"(require('net').createServer(c => c.end()).listen({}, '127.0.0.1');)", port));
  const auto id = observed(fixture, typed(fixture, {"node", "server.js"}, "/usr/bin/node"));
  // Taken now because stop_server resets fixture.server.
  const auto pid = static_cast<std::uint32_t>(fixture.server->pid());
  // A scan records the port the run was seen on.
  ASSERT_TRUE(eventually([&] { return fixture.shown(pid, port).has_value(); }, 10s));
  stop_server(fixture);

  // The last argument is the user's confirmation. Without it the command is refused before
  // anything starts, and no status is written.
  const auto refused = run_again::run(*fixture.recovery, id, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), run_again::kConfirmationRequired);
  EXPECT_FALSE(fixture.recovery->status(id));

  const auto confirmed = run_again::run(*fixture.recovery, id, true);
  ASSERT_TRUE(confirmed) << confirmed.error();
  fixture.stray.push_back(*confirmed->newPid);
  EXPECT_EQ(confirmed->state, State::Running);
  // The port seen by the scan before the stop is the one verified now.
  EXPECT_EQ(confirmed->ports, std::vector<std::uint16_t>{port});
}

TEST(RunAgain, ACommandThatNeverListenedEndsUnverifiedAsAStatus) {
  ServeFixture fixture;
  // The script opens no socket, so no scan can ever record a port for it.
  fixture.dir.write("web-app/idle.py", "import time\ntime.sleep(60)\n");
  const auto id = observed(fixture, typed(fixture, {"python3", "idle.py"}, testing::kPython));
  const std::string command = context_of(fixture, id).command;
  stop_server(fixture);

  // Runs without confirmation, unlike the node command above.
  const auto status = run_again::run(*fixture.recovery, id, false);
  // The missing verification is reported as a successful result with its own state, not as an
  // error.
  ASSERT_TRUE(status) << status.error();
  fixture.stray.push_back(*status->newPid);
  EXPECT_EQ(status->state, State::Unverified);
  EXPECT_EQ(status->message, fmt::format("{} started. No historical port was available to verify.", command));
  EXPECT_TRUE(status->ports.empty());
  // The lock is a temporary, held only until the end of this statement.
  auto runs = (**fixture.recovery->persistence().lock())->runs(100);
  ASSERT_TRUE(runs);
  const auto newest =
      std::find_if(runs->begin(), runs->end(), [&](const CommandRun& run) { return run.launchContextId == id; });
  ASSERT_NE(newest, runs->end());
  // The stored run must agree with the returned status and also keep the reason it could not be
  // verified.
  EXPECT_EQ(newest->state, CommandRunState::Unverified);
  EXPECT_EQ(newest->terminationReason, kNoPortToVerify);
}

}  // namespace
}  // namespace kelvane::recovery

#endif  // KELVANE_BINARY
