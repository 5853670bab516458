#include "capture/alive.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/platform.hpp"
#include "support/fake_platform.hpp"

namespace kelvane::capture {
namespace {

pid_t start_child(bool exit_at_once) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (exit_at_once) ::_exit(0);
    ::pause();
    ::_exit(0);
  }
  return pid;
}

TEST(Alive, RunningOtherStartAndZombie) {
  const pid_t running = start_child(false);
  ASSERT_GT(running, 0);
  const auto started = platform::current().start_second(static_cast<std::uint32_t>(running));
  ASSERT_TRUE(started.has_value());
  EXPECT_TRUE(alive({static_cast<std::uint32_t>(running), *started}));
  EXPECT_FALSE(alive({static_cast<std::uint32_t>(running), *started + 1}));
  ::kill(running, SIGKILL);
  // Killed but not reaped yet: a zombie with the recorded start is not alive.
  for (int i = 0; i < 6000; ++i) {
    if (!alive({static_cast<std::uint32_t>(running), *started})) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(alive({static_cast<std::uint32_t>(running), *started}));
  ::waitpid(running, nullptr, 0);
  EXPECT_FALSE(alive({static_cast<std::uint32_t>(running), *started}));
}

TEST(Alive, FromTheProcessFacts) {
  testing::FakePlatform fake;
  fake.add_process(812, testing::fake_facts("node", 1000));
  auto ended = testing::fake_facts("node", 1000);
  ended.ended = true;
  fake.add_process(813, ended);
  fake.fail_process(814, EACCES);
  struct Case {
    records::ProcessIdentity identity;
    bool alive;
  };
  const auto live = LiveProcesses::now();
  for (const Case& c : {
           Case{{812, testing::kFakeStart}, true},
           Case{{812, testing::kFakeStart - 1}, false},  // the pid was reused
           Case{{812, 0}, false},                        // no start recorded: it names no one process
           Case{{813, testing::kFakeStart}, false},      // a zombie
           Case{{814, testing::kFakeStart}, false},      // cannot be inspected
           Case{{815, testing::kFakeStart}, false},      // gone
       }) {
    EXPECT_EQ(alive(c.identity), c.alive) << c.identity.pid << " " << c.identity.startedAt;
    EXPECT_EQ(live.alive(c.identity), c.alive) << "listed once: " << c.identity.pid << " " << c.identity.startedAt;
  }
}

TEST(Alive, ManyIdentitiesInspectOnlyTheListedPids) {
  testing::FakePlatform fake;
  fake.add_process(812, testing::fake_facts("node", 1000));
  const auto live = LiveProcesses::now();
  // Started after the list was read, so it cannot be a process recorded before.
  fake.add_process(816, testing::fake_facts("node", 1000));
  EXPECT_TRUE(live.alive({812, testing::kFakeStart}));
  EXPECT_FALSE(live.alive({816, testing::kFakeStart}));

  // Without a process list every identity is inspected.
  fake.process_list_error = EACCES;
  const auto unlisted = LiveProcesses::now();
  EXPECT_TRUE(unlisted.alive({812, testing::kFakeStart}));
  EXPECT_TRUE(unlisted.alive({816, testing::kFakeStart}));
  EXPECT_FALSE(unlisted.alive({817, testing::kFakeStart}));
}

}  // namespace
}  // namespace kelvane::capture
