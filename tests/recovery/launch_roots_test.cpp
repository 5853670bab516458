// Which process a recorded launch names as its root, and that a restart stops that launch and no
// other: a profile's command under a runner beside a sibling server, a pid taken by another
// process within the same second, a restart asked for before the project was attributed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "capture/alive.hpp"
#include "capture/launch_context.hpp"
#include "platform/platform.hpp"
#include "process/inspector.hpp"
#include "recovery/restart.hpp"
#include "restart_support.hpp"
#include "support/listening_child.hpp"
#include "support/process_probe.hpp"

#ifdef KELVANE_BINARY

namespace kelvane::recovery {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelvane::testing::eventually;
using kelvane::testing::running;
using testing::identity_of;
using testing::parent_of;
using testing::ServeFixture;
using State = RecoveryState;

// A Procfile-like runner: a python process that starts the project's dev tool (a script that
// starts a server launch recognition does not know) and, beside it, a recognised API server.
struct RunnerFixture : ServeFixture {
  // The ports the two servers bound, as they wrote them back into their behaviour files.
  std::uint16_t dev_port = 0;
  std::uint16_t api_port = 0;
  std::optional<platform::ChildProcess> runner;

  RunnerFixture() {
    fs::create_symlink(testing::kPython, project / "devserver");
    behave("tcp=0\n");
    const fs::path api = dir.make_dir("web-app/api");
    fs::copy_file(project / "serve.py", api / "serve.py");
    std::ofstream(api / "behaviour") << "tcp=0\n";
    const fs::path tool = dir.write("web-app/devtool",
                                    "#!/bin/sh\n"
                                    "here=$(dirname \"$0\")\n"
                                    "\"$here/devserver\" \"$here/serve.py\" &\n"
                                    "wait\n");
    fs::permissions(tool, fs::perms::owner_all);
    dir.write("web-app/runner.py",
              "import os, subprocess, sys, time\n"
              "here = os.path.dirname(os.path.abspath(__file__))\n"
              "subprocess.Popen([sys.executable, os.path.join(here, 'api', 'serve.py')], cwd=os.path.join(here, 'api'))\n"
              "subprocess.Popen([os.path.join(here, 'devtool')], cwd=here)\n"
              "while True:\n"
              "    time.sleep(3600)\n");
    platform::SpawnRequest request;
    request.program = testing::kPython;
    request.argv = {testing::kPython, (project / "runner.py").string()};
    request.environment = platform::current_environment();
    request.cwd = project.string();
    request.grouping = platform::Grouping::OwnGroup;
    auto started = platform::ChildProcess::spawn(request);
    if (!started) throw std::runtime_error(started.error());
    runner.emplace(std::move(*started));
    if (!eventually([&] {
          return (dev_port = behaviour_port()) != 0 && (api_port = testing::behaviour_port_in(api)) != 0;
        }, 60s))
      throw std::runtime_error("the runner's servers did not listen");
  }
  ~RunnerFixture() {
    ::kill(-runner->pid(), SIGKILL);
    (void)runner->wait();
  }
};

TEST(ProfileLaunchRoot, IsTheNearestProcessOfTheProfilesProgramAndLeavesASiblingItsOwn) {
  RunnerFixture fixture;
  std::optional<std::uint32_t> dev;
  std::optional<std::uint32_t> api;
  ASSERT_TRUE(eventually([&] { return (dev = fixture.listener(fixture.dev_port)) && (api = fixture.listener(fixture.api_port)); }, 60s));
  const auto tool = parent_of(*dev);
  ASSERT_TRUE(tool);
  const auto runner_pid = static_cast<std::uint32_t>(fixture.runner->pid());
  ASSERT_EQ(parent_of(*tool), runner_pid);
  ASSERT_EQ(parent_of(*api), runner_pid);

  // The API server is recognised by its own arguments; seen, the project is a recent one.
  std::optional<records::PortEntry> sibling;
  ASSERT_TRUE(eventually([&] { return (sibling = fixture.shown(*api, fixture.api_port)) && sibling->launch && sibling->launch->projectId; }, 10s));
  const std::string root = *sibling->launch->projectId;
  const std::string sibling_context = sibling->launch->id;
  EXPECT_EQ(sibling->launch->launchRoot, identity_of(*api));
  ASSERT_TRUE(fixture.recovery->save_profile(
      {root, "dev", (fixture.project / "devtool").string(), {}, fixture.project.string()}));

  std::optional<records::PortEntry> served;
  ASSERT_TRUE(eventually([&] { return (served = fixture.shown(*dev, fixture.dev_port)) && served->launch; }, 10s));
  EXPECT_EQ(served->launch->source, records::Source::UserDefined);
  EXPECT_TRUE(served->restartable) << served->restartReason;
  EXPECT_EQ(served->launch->launchRoot, identity_of(*tool));
  // The sibling keeps its own context, scan after scan.
  sibling = fixture.shown(*api, fixture.api_port);
  ASSERT_TRUE(sibling && sibling->launch);
  EXPECT_EQ(sibling->launch->id, sibling_context);

  const auto restarted = restart::run(*fixture.recovery, served->launch->id, identity_of(*dev), fixture.dev_port, false);
  const auto status = fixture.recovery->status(served->launch->id);
  ASSERT_TRUE(status);
  if (status->newPid) {
    fixture.stray.push_back(*status->newPid);
    if (const auto tool_again = parent_of(*status->newPid)) fixture.stray.push_back(*tool_again);
  }
  ASSERT_TRUE(restarted) << restarted.error();
  EXPECT_EQ(restarted->state, State::Running);
  // Only the dev tool's tree was replaced: the runner and the API server run on.
  EXPECT_TRUE(running(static_cast<pid_t>(runner_pid)));
  EXPECT_TRUE(capture::alive(sibling->launch->launchRoot));
  EXPECT_EQ(fixture.listener(fixture.api_port), *api);
  EXPECT_FALSE(running(static_cast<pid_t>(*tool)));
}

// A shell launch recorded for a process, then another process on its pid started within the same
// second: the newcomer is neither shown with that launch nor stopped by its restart.
TEST(LaunchRootIdentity, APidReusedWithinTheSameSecondIsNotTheRecordedRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "setting the next pid needs root";
  ServeFixture fixture;
  const fs::path place = fixture.dir.make_dir("place");
  const kelvane::testing::ListeningChildOptions options{
      .sockets = {{kelvane::testing::SocketKind::TcpListen, "127.0.0.1"}}, .cwd = place.string()};
  // Other processes of the machine may take the pid first, or the second may turn over: try again.
  for (int attempt = 0; attempt < 40; ++attempt) {
    auto first = kelvane::testing::ListeningChild::start(options);
    const auto pid = first.upid();
    const auto seen = platform::current().process_facts(pid);
    ASSERT_TRUE(seen);
    capture::Capture typed;
    typed.argv = {"kv-listener", "tcp/127.0.0.1/0"};
    typed.executable = first.executable();
    typed.cwd = place.string();
    typed.env = platform::current_environment_by_name().variables;
    typed.exitCode = 1;
    const auto id = fixture.recovery->observe(typed, seen->startSecond, pid);
    ASSERT_TRUE(id) << id.error();
    first.stop();
    if (!kelvane::testing::hand_out_next(static_cast<pid_t>(pid))) GTEST_SKIP() << "ns_last_pid cannot be written here";
    auto second = kelvane::testing::ListeningChild::start(options);
    const auto now = platform::current().process_facts(pid);
    if (second.upid() != pid || !now || now->startSecond != seen->startSecond || now->startTicks == seen->startTicks)
      continue;

    const auto port = second.sockets()[0].port;
    const auto entry = fixture.shown(pid, port);
    ASSERT_TRUE(entry);
    EXPECT_FALSE(entry->launch) << "the newcomer was shown with the recorded launch";
    EXPECT_FALSE(entry->restartable);
    const auto refused = restart::run(*fixture.recovery, *id, {pid, seen->startSecond}, port, true);
    EXPECT_FALSE(refused);
    const auto conflict = fixture.recovery->stop_for_conflict(*entry, true);
    EXPECT_TRUE(conflict && *conflict == ConflictStop::NotRecoverable);
    EXPECT_TRUE(running(second.pid())) << "the newcomer on pid " << pid << " was signalled";
    const auto still = platform::current().process_facts(pid);
    ASSERT_TRUE(still);
    EXPECT_EQ(still->startTicks, now->startTicks);
    EXPECT_EQ(fixture.listener(port), pid);
    return;
  }
  GTEST_SKIP() << "no same-second reuse could be arranged";
}

// The interface's view of a server that has just appeared: the projects it already knows (none
// yet) and the launch contexts, without attributing anything new.
std::optional<records::PortEntry> first_reply(ServeFixture& fixture, std::uint32_t pid, std::uint16_t port) {
  std::vector<records::PortEntry> entries;
  {
    auto scanner = fixture.services.scanner.get()->lock();
    auto scanned = (*scanner)->scan_fresh();
    if (!scanned) return std::nullopt;
    entries = std::move(*scanned);
  }
  process::inspector::refresh_for_action(entries);
  fixture.engine->enrich(entries, false);
  fixture.recovery->enrich(entries);
  for (auto& entry : entries)
    if (entry.pid == pid && entry.port == port && entry.protocol == "TCP") return entry;
  return std::nullopt;
}

TEST(Restart, FromTheFirstReplyThatShowsTheServerEndsRunning) {
  ServeFixture fixture;
  fixture.behave("tcp=0\n");
  const auto [pid, port] = fixture.start();
  std::optional<records::PortEntry> entry;
  ASSERT_TRUE(eventually([&] { return (entry = first_reply(fixture, pid, port)) && entry->launch; }, 10s));
  ASSERT_TRUE(entry->restartable) << entry->restartReason;
  // Its project is attributed only by the restart's own scans.
  EXPECT_FALSE(entry->launch->projectId);

  const auto restarted = restart::run(*fixture.recovery, entry->launch->id, identity_of(pid), port, false);
  if (const auto status = fixture.recovery->status(entry->launch->id); status && status->newPid)
    fixture.stray.push_back(*status->newPid);
  ASSERT_TRUE(restarted) << restarted.error();
  EXPECT_EQ(restarted->state, State::Running);
  EXPECT_EQ(fixture.listener(port), restarted->newPid);
}

}  // namespace
}  // namespace kelvane::recovery

#endif  // KELVANE_BINARY
