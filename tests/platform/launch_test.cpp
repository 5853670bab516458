#include "platform/launch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/quick_failure.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::vector<std::string> shell_request(const std::string& script) { return {"/bin/sh", "-c", script}; }

std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(BoundedLaunch, ReportsQuickEndsAndLeavesLongRunnersToAWaiter) {
  EXPECT_TRUE(launch_bounded(shell_request("exit 0")));

  auto failed = testing::first_failure([] { return launch_bounded(shell_request("exit 3")); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, LaunchFailure::Kind::Failed);
  EXPECT_EQ(failed.error().detail, "exit status: 3");

  for (const auto& argv : std::vector<std::vector<std::string>>{{"/nonexistent/program"}, {"no-such-program-x"}, {}}) {
    auto not_started = launch_bounded(argv);
    ASSERT_FALSE(not_started);
    EXPECT_EQ(not_started.error().kind, LaunchFailure::Kind::NotStarted);
    EXPECT_FALSE(not_started.error().detail.empty());
  }
}

TEST(BoundedLaunch, AChildThatStaysIsReapedWhenItEnds) {
  testing::TempDir dir;
  const auto pid_file = dir.path() / "pid";
  // The child stays until the test writes a line into its fifo.
  const auto fifo = dir.path() / "release";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto started = Clock::now();
  ASSERT_TRUE(launch_bounded(shell_request("echo $$ > '" + pid_file.string() + "'; read line < '" + fifo.string() + "'")));
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(150));

  const std::string pid = slurp(pid_file);
  ASSERT_FALSE(pid.empty());
  const fs::path proc = "/proc/" + pid.substr(0, pid.find('\n'));
  EXPECT_TRUE(fs::exists(proc)) << "the launch came back while its child still ran";
  std::ofstream(fifo) << "go\n";
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (fs::exists(proc) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(fs::exists(proc)) << "the ended child was left unreaped";
}

}  // namespace
}  // namespace kelvane::platform
