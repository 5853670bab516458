#include "commands/processes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "commands/table.hpp"
#include "process/facts.hpp"
#include "support/error_text.hpp"
#include "support/fake_platform.hpp"
#include "support/path_override.hpp"
#include "support/quick_failure.hpp"
#include "support/sleeper.hpp"
#include "support/temp_dir.hpp"
#include "support/test_loop.hpp"

namespace kelvane::commands {
namespace {

namespace fs = std::filesystem;
using testing::FakePlatform;

constexpr std::uint64_t kStart = testing::kFakeStart;

std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An `xdg-open` stand-in on PATH that writes what it was asked to open.
class OpenerFixture : public ::testing::Test {
 protected:
  void install_opener(const std::string& body) {
    const auto script = dir.write("bin/xdg-open", "#!/bin/sh\n" + body + "\n");
    fs::permissions(script, fs::perms::owner_all);
    path.emplace((dir.path() / "bin").string());
  }
  void install_recording_opener() { install_opener("printf '%s' \"$1\" > '" + seen().string() + "'"); }
  fs::path seen() const { return dir.path() / "seen"; }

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
  auto facts = process::facts::basic(pid);
  ASSERT_TRUE(facts);
  ASSERT_TRUE(reveal_executable(pid, facts->startSecond));
  EXPECT_EQ(slurp(seen()), fs::path(testing::sleep_program()).parent_path().string());
}

TEST_F(OpenerFixture, RevealRefusals) {
  install_recording_opener();
  FakePlatform fake;
  fake.add_process(812, testing::fake_facts("tool", fake.euid));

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
  install_opener("sleep 3");
  FakePlatform fake;
  fake.add_process(812, testing::fake_facts("tool", fake.euid));
  fake.executables[812] = std::string("/opt/tool/bin/tool");
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(reveal_executable(812, kStart));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
}

TEST(ControlProcess, StopsAStartedChild) {
  auto child = testing::start_sleeper();
  const auto pid = static_cast<std::uint32_t>(child.pid());
  auto facts = process::facts::basic(pid);
  ASSERT_TRUE(facts);
  EXPECT_EQ(testing::error_text(control_process(pid, facts->startSecond, "Kill")), "Unknown process action.");
  ASSERT_TRUE(control_process(pid, facts->startSecond, "kill"));
  const auto status = child.wait();
  ASSERT_TRUE(status.signaled());
  EXPECT_EQ(status.signal(), SIGTERM);
}

// A platform whose process queries break off with an exception.
class BrokenPlatform final : public platform::Platform {
 public:
  BrokenPlatform() : installed_(*this) {}
  [[noreturn]] static void fail() { throw std::runtime_error("process table broke"); }
  std::expected<std::vector<platform::Socket>, platform::SystemError> sockets() override { fail(); }
  std::expected<std::vector<std::uint32_t>, platform::SystemError> process_ids() override { fail(); }
  std::expected<platform::ProcessFacts, platform::SystemError> process_facts(std::uint32_t) override { fail(); }
  std::expected<std::uint64_t, platform::SystemError> start_second(std::uint32_t) override { fail(); }
  std::expected<std::vector<std::string>, platform::SystemError> command_line(std::uint32_t) override { fail(); }
  std::expected<std::string, platform::SystemError> executable_path(std::uint32_t) override { fail(); }
  std::expected<std::string, platform::SystemError> working_directory(std::uint32_t) override { fail(); }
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
  BrokenPlatform broken;
  app::Services services;
  testing::TestLoop loop;
  app::BlockingPool pool{2};
  app::Dispatcher dispatcher{services, command_table(), loop, pool};
  const auto failure = [&](const std::string& name, nlohmann::json args) {
    auto answer = testing::call(dispatcher, loop, name, std::move(args));
    return answer ? testing::error_text(answer->reply) : std::string("<no answer>");
  };
  EXPECT_EQ(failure("control_process", {{"pid", 812}, {"startedAt", kStart}, {"action", "kill"}}),
            "Process operation interrupted: process table broke");
  EXPECT_EQ(failure("reveal_executable", {{"pid", 812}, {"startedAt", kStart}}), "process table broke");
}

}  // namespace
}  // namespace kelvane::commands
