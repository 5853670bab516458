// The profile test, end to end: a project's saved recovery command started under the real
// supervisor and verified by real scans. Every started server is killed by pid at the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

#include "recovery/profile_test.hpp"
#include "restart_support.hpp"
#include "support/listening_child.hpp"

#ifdef KELVANE_BINARY

namespace kelvane::recovery {
namespace {

using namespace std::chrono_literals;
using kelvane::testing::ListeningChild;
using kelvane::testing::SocketKind;
using testing::context_of;
using testing::ServeFixture;
using testing::start_recognised;
using testing::stop_server;
using State = RecoveryState;
using Clock = std::chrono::steady_clock;

// A recent project whose recognised server the test stopped, with its recovery command saved.
struct ProfileFixture : ServeFixture {
  std::uint16_t port = 0;
  explicit ProfileFixture(port_waits::Numbers verification = testing::kBusyMachineVerification)
      : ServeFixture(verification) {
    const auto first = start_recognised(*this, "");
    port = first.port;
    stop_server(*this);
  }
  void save(const std::string& directory) {
    const LaunchProfile profile{project.string(), "dev", "python3", {"serve.py"}, directory};
    auto saved = recovery->save_profile(profile);
    if (!saved) throw std::runtime_error(saved.error());
  }
  // The contexts of this fixture's project: the scans also see servers of tests running beside it.
  std::size_t contexts() {
    auto store = recovery->store().lock();
    return std::count_if((*store)->contexts.begin(), (*store)->contexts.end(), [&](const auto& item) {
      return item.second.context->projectId == project.string();
    });
  }
};

TEST(ProfileTest, RefusesABusyPortThenVerifiesTheProjectsCommand) {
  ProfileFixture fixture;
  fixture.save(fixture.project.string());
  EXPECT_EQ(profile_test::run(*fixture.recovery, "/nowhere", fixture.port).error(), profile_test::kNoProfile);
  {
    auto squatter = ListeningChild::start({.sockets = {{SocketKind::TcpListen, "127.0.0.1", fixture.port}},
                                           .name = "kv-listener",
                                           .uid = {},
                                           .cwd = fixture.dir.path().string(),
                                           .extra_arguments = {},
                                           .watchers = 0});
    const auto before = fixture.contexts();
    const auto refused = profile_test::run(*fixture.recovery, fixture.project.string(), fixture.port);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), profile_test::kProjectRunning);
    EXPECT_EQ(fixture.contexts(), before);
    EXPECT_EQ(fixture.listener(fixture.port), squatter.upid());
  }

  const auto tested = profile_test::run(*fixture.recovery, fixture.project.string(), fixture.port);
  ASSERT_TRUE(tested) << tested.error();
  const auto& [id, status] = *tested;
  ASSERT_TRUE(status.newPid);
  fixture.stray.push_back(*status.newPid);
  EXPECT_EQ(status.state, State::Running) << status.message;
  EXPECT_EQ(status.message, fmt::format("Recovery command verified on port {}. The service is now running.", fixture.port));
  EXPECT_EQ(status.oldPid, 0u);
  EXPECT_EQ(status.ports, std::vector<std::uint16_t>{fixture.port});
  const auto context = context_of(fixture, id);
  EXPECT_EQ(context.source, records::Source::UserDefined);
  EXPECT_EQ(context.launchRoot.pid, *status.newPid);
  EXPECT_EQ(context.projectId, std::filesystem::canonical(fixture.project).string());

  // The first test's server still listens: a second one is refused before it starts anything.
  const auto second = profile_test::run(*fixture.recovery, fixture.project.string(), fixture.port);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), profile_test::kProjectRunning);
}

// Waits the full 20 s: the command listens, but from a directory of no project.
TEST(ProfileTest, SlowACommandOfNoProjectEndsNotVerifiedAsASuccessfulReply) {
  ProfileFixture fixture{port_waits::Numbers{}};
  const auto elsewhere = fixture.dir.make_dir("elsewhere");
  std::filesystem::copy_file(fixture.project / "serve.py", elsewhere / "serve.py");
  std::ofstream(elsewhere / "behaviour") << "tcp=" << fixture.port << "\n";
  fixture.save(elsewhere.string());
  const auto began = Clock::now();
  const auto tested = profile_test::run(*fixture.recovery, fixture.project.string(), fixture.port);
  ASSERT_TRUE(tested) << tested.error();
  const auto& status = tested->second;
  ASSERT_TRUE(status.newPid);
  fixture.stray.push_back(*status.newPid);
  EXPECT_EQ(status.state, State::ExpectedPortNotOpened);
  EXPECT_EQ(status.message, fmt::format("Recovery command launched, but port {} did not reopen. View output or "
                                        "inspect the process.",
                                        fixture.port));
  EXPECT_GE(Clock::now() - began, 20s);
  EXPECT_EQ(fixture.listener(fixture.port), status.newPid);
}

}  // namespace
}  // namespace kelvane::recovery

#endif  // KELVANE_BINARY
