// The Linux platform against the real kernel, with children the tests start.
#include "platform/linux/linux_platform.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <set>
#include <tuple>

#include "platform/linux/socket_table.hpp"
#include "support/listening_child.hpp"
#include "support/run_as_user.hpp"

namespace kelvane::platform {
namespace {

using testing::ListeningChild;
using testing::SocketKind;

using Row = std::tuple<Protocol, IpAddress, std::uint16_t>;

// Gathers the rows of the sockets that list the pid among their holders. Being a set, it ignores
// the order of the table, and two sockets with the same protocol, address and port give one row.
std::set<Row> rows_held_by(const std::vector<Socket>& sockets, std::uint32_t pid) {
  std::set<Row> rows;
  for (const Socket& socket : sockets) {
    if (std::count(socket.pids.begin(), socket.pids.end(), pid) > 0) {
      rows.emplace(socket.protocol, socket.address, socket.port);
    }
  }
  return rows;
}

// The bytes stand in network order, so setting only the last one gives ::1.
IpAddress ipv6_loopback() {
  std::array<std::uint8_t, 16> bytes{};
  bytes[15] = 1;
  return IpAddress::v6(bytes);
}

class LinuxPlatformTest : public ::testing::Test {
 protected:
  // Each test gets a child of its own. The wall clock is read on both sides of the start, so the
  // child's start second has to fall between before_ and after_, give or take the clock difference
  // that FactsOfTheChild allows for.
  void SetUp() override {
    before_ = static_cast<std::uint64_t>(::time(nullptr));
    // The fourth socket is there to be left out by the table. The last argument holds the two
    // UTF-8 bytes of an accented letter, to show that bytes outside ASCII come through the command
    // line unchanged.
    child_.emplace(ListeningChild::start({.sockets = {{SocketKind::TcpListen, "127.0.0.1"},
                                                      {SocketKind::TcpListen, "::1"},
                                                      {SocketKind::Udp, "127.0.0.1"},
                                                      {SocketKind::TcpBound, "127.0.0.1"}},
                                          .name = "kv-facts",
                                          .uid = {},
                                          .cwd = "/tmp",
                                          .extra_arguments = {"--marker", "caf\xC3\xA9"}}));
    after_ = static_cast<std::uint64_t>(::time(nullptr));
  }
  // Relies on sockets() keeping the order SetUp asked for. The bound TCP socket, s[3], is missing
  // on purpose: a table that reported it would fail the comparison of whole sets.
  std::set<Row> expected_rows() const {
    const auto& s = child_->sockets();
    return {{Protocol::Tcp, IpAddress::v4(127, 0, 0, 1), s[0].port},
            {Protocol::Tcp, ipv6_loopback(), s[1].port},
            {Protocol::Udp, IpAddress::v4(127, 0, 0, 1), s[2].port}};
  }

  LinuxPlatform platform_;
  // Empty until SetUp starts the child, and emptied with the fixture after each test.
  std::optional<ListeningChild> child_;
  std::uint64_t before_ = 0;
  std::uint64_t after_ = 0;
};

TEST_F(LinuxPlatformTest, NetlinkAndProcNetAgreeOnTheChildsSockets) {
  // Each source is held against the same fixed rows, not against the other source, so an error
  // that both shared would still show.
  for (auto source : {procfs::SocketSource::NetlinkOnly, procfs::SocketSource::ProcNetOnly,
                      procfs::SocketSource::NetlinkWithFallback}) {
    const auto table = procfs::read_socket_table(source);
    ASSERT_TRUE(table) << table.error().message;
    // Only the child's rows are compared, because the machine has sockets of other processes too.
    EXPECT_EQ(rows_held_by(*table, child_->upid()), expected_rows()) << static_cast<int>(source);
  }
}

TEST_F(LinuxPlatformTest, SocketsOfAProcessWeMayNotReadHaveNoOwner) {
  auto dropped = ListeningChild::start({.sockets = {{SocketKind::TcpListen, "127.0.0.1"}},
                                        .name = "kv-nobody", .uid = testing::kNobodyUid, .cwd = {},
                                        .extra_arguments = {}});
  const std::uint16_t port = dropped.sockets()[0].port;
  // As root the owner is found.
  const auto as_root = platform_.sockets();
  ASSERT_TRUE(as_root);
  EXPECT_EQ(rows_held_by(*as_root, dropped.upid()).size(), 1u);
  // As another unprivileged user the socket is still listed, without an owner.
  const std::string seen = testing::run_as_uid(testing::kOtherUnprivilegedUid, [&] {
    const auto table = LinuxPlatform{}.sockets();
    if (!table) return "failed: " + table.error().message;
    std::string found;
    for (const Socket& socket : *table) {
      // Adds one word for each match, so a socket listed twice would read "ownerless;ownerless;"
      // and fail as well.
      if (socket.protocol == Protocol::Tcp && socket.port == port) found += socket.pids.empty() ? "ownerless;" : "owned;";
    }
    return found;
  });
  EXPECT_EQ(seen, "ownerless;");
}

TEST_F(LinuxPlatformTest, FactsOfTheChild) {
  const auto facts = platform_.process_facts(child_->upid());
  ASSERT_TRUE(facts) << facts.error().message;
  EXPECT_EQ(facts->name, "kv-facts");
  EXPECT_EQ(facts->parentPid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(facts->uid, static_cast<std::uint32_t>(::geteuid()));
  // The boot time the kernel reports may lag the wall clock by up to a second.
  EXPECT_GE(facts->startSecond + 1, before_);
  EXPECT_LE(facts->startSecond, after_ + 1);
  // Both calls must agree on the second, since a pid together with its start second is what tells
  // one process from a later one on the same pid.
  EXPECT_EQ(platform_.start_second(child_->upid()), facts->startSecond);
  // A missing value reads as 0 here and fails like a real zero.
  EXPECT_GT(facts->residentBytes.value_or(0), 0u);
  EXPECT_TRUE(facts->cpuNanoseconds);
}

TEST_F(LinuxPlatformTest, CommandLineExecutableAndWorkingDirectory) {
  const auto arguments = platform_.command_line(child_->upid());
  ASSERT_TRUE(arguments);
  // Makes sure that size() - 2 below cannot wrap around. The two extra arguments come last, after
  // at least the program name.
  ASSERT_GE(arguments->size(), 3u);
  EXPECT_EQ(arguments->at(arguments->size() - 2), "--marker");
  EXPECT_EQ(arguments->back(), "caf\xC3\xA9");
  // The kernel names the resolved file, so symbolic links in the path the child was started by are
  // resolved before comparing.
  EXPECT_EQ(platform_.executable_path(child_->upid()),
            std::filesystem::canonical(child_->executable()).string());
  EXPECT_EQ(platform_.working_directory(child_->upid()), "/tmp");
}

TEST_F(LinuxPlatformTest, SignalsGoThroughAHandleThatOutlivesThePid) {
  auto handle = platform_.open_process(child_->upid());
  ASSERT_TRUE(handle) << handle.error().message;
  EXPECT_GE(handle->descriptor(), 0);
  // Signal 0 delivers nothing; it only checks that the process exists and may be signalled.
  EXPECT_TRUE(platform_.send_signal(*handle, 0));
  // Copied before stop(), so the checks below do not depend on what the child object answers
  // afterwards.
  const std::uint32_t pid = child_->upid();
  child_->stop();
  // The process is gone and reaped: the old handle refuses, and so does the pid.
  EXPECT_EQ(platform_.send_signal(*handle, SIGTERM).error().code, ESRCH);
  // A process that is gone reads as ESRCH when it is opened or signalled, but as ENOENT when its
  // facts or start second are read. Callers that look for an ended process have to know both
  // codes.
  EXPECT_EQ(platform_.open_process(pid).error().code, ESRCH);
  EXPECT_EQ(platform_.process_facts(pid).error().code, ENOENT);
  EXPECT_EQ(platform_.start_second(pid).error().code, ENOENT);
}

TEST(LinuxPlatform, UsersAndOwnIdentity) {
  LinuxPlatform platform;
  const auto accounts = platform.user_accounts();
  EXPECT_TRUE(std::any_of(accounts.begin(), accounts.end(), [](const UserAccount& a) { return a.uid == 0; }));
  EXPECT_EQ(platform.own_pid(), static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(platform.effective_uid(), static_cast<std::uint32_t>(::geteuid()));
  const auto first = platform.monotonic_nanoseconds();
  // Equal readings pass, since two calls may fall on the same tick of the clock.
  EXPECT_LE(first, platform.monotonic_nanoseconds());
}

TEST_F(LinuxPlatformTest, TheProcessListHoldsUsAndTheChild) {
  const auto pids = platform_.process_ids();
  ASSERT_TRUE(pids) << pids.error().message;
  EXPECT_NE(std::find(pids->begin(), pids->end(), static_cast<std::uint32_t>(::getpid())), pids->end());
  EXPECT_NE(std::find(pids->begin(), pids->end(), child_->upid()), pids->end());
}

TEST(LinuxPlatform, UnreadableProcessListFailsWithItsText) {
  std::vector<Socket> sockets;
  // The list is empty, yet the call must fail: having no socket to find an owner for does not skip
  // the listing of processes.
  const auto result = procfs::attach_owners(sockets, "/nonexistent-proc");
  ASSERT_FALSE(result);
  // The wording matters beyond this test, as the scanner puts this message into the error it
  // reports.
  EXPECT_EQ(result.error().message, "Failed to list processes");
  EXPECT_EQ(procfs::list_process_ids("/nonexistent-proc").error().message, "Failed to list processes");
}

}  // namespace
}  // namespace kelvane::platform
