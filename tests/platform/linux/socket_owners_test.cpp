// The owner finder remembers where it found each socket; these cases change the holders between
// two looks and check that the second look tells the truth.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/linux/socket_table.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::platform::procfs {
namespace {

struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
};

Listener listen_on_loopback() {
  Listener listener;
  listener.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), length), 0);
  EXPECT_EQ(::listen(listener.fd, 4), 0);
  ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length);
  listener.port = ntohs(address.sin_port);
  return listener;
}

// The holders of the TCP listener on `port`, as the finder sees them now.
std::vector<std::uint32_t> holders(OwnerFinder& finder, std::uint16_t port) {
  auto sockets = read_sockets(SocketSource::NetlinkWithFallback);
  EXPECT_TRUE(sockets);
  if (!sockets) return {};
  EXPECT_TRUE(finder.attach(*sockets));
  for (const Socket& socket : *sockets) {
    if (socket.protocol == Protocol::Tcp && socket.port == port) return socket.pids;
  }
  return {};
}

TEST(OwnerFinder, FollowsHoldersAcrossForkCloseAndNewSockets) {
  OwnerFinder finder;  // remembers for 30 s: every look below but the first could reuse
  const auto self = static_cast<std::uint32_t>(::getpid());
  const Listener first = listen_on_loopback();
  EXPECT_EQ(holders(finder, first.port), std::vector<std::uint32_t>{self});
  EXPECT_EQ(holders(finder, first.port), std::vector<std::uint32_t>{self});

  // A forked child inherits the socket: a new process, so it is read.
  int hold[2];
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(hold[1]);
    char byte;
    while (::read(hold[0], &byte, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(hold[0]);
  const auto child_pid = static_cast<std::uint32_t>(child);
  std::vector<std::uint32_t> both = {self, child_pid};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(holders(finder, first.port), both);

  // We let go of it: only the child holds it now.
  ::close(first.fd);
  EXPECT_EQ(holders(finder, first.port), std::vector<std::uint32_t>{child_pid});

  // A new socket in a process already known.
  const Listener second = listen_on_loopback();
  EXPECT_EQ(holders(finder, second.port), std::vector<std::uint32_t>{self});
  EXPECT_EQ(holders(finder, first.port), std::vector<std::uint32_t>{child_pid});

  ::close(hold[1]);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(holders(finder, first.port).empty());  // gone from the table
  EXPECT_EQ(holders(finder, second.port), std::vector<std::uint32_t>{self});
  ::close(second.fd);
}


// A stat line of one task in the given state with the given PF_* flags.
std::string task_stat(std::uint32_t tid, const char* state, const char* flags) {
  return std::to_string(tid) + " (kv-listener) " + state + " 1 812 812 0 -1 " + flags +
         " 100 0 0 0 250 50 0 0 20 0 1 0 123456 10485760 2560 0 0 0\n";
}

TEST(OwnerFinder, ASocketWhoseLastHolderIsExitingIsExplainedByIt) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> threads;  // state and flags; none: reaped
    bool explained;
  };
  // 4194560: PF_RANDOMIZE | PF_FORKNOEXEC; 4194564 adds PF_EXITING.
  const std::vector<Case> cases = {
      {"still running", {{"S", "4194560"}}, false},
      {"exiting", {{"R", "4194564"}}, true},
      {"a zombie", {{"Z", "4194564"}}, true},
      {"a zombie leader whose other thread is exiting", {{"Z", "4194564"}, {"D", "4194564"}}, true},
      {"a zombie leader whose other thread runs on", {{"Z", "4194564"}, {"S", "4194560"}}, false},
      {"reaped", {}, false},
  };
  constexpr std::uint32_t kPid = 812;
  for (const Case& c : cases) {
    testing::TempDir proc;
    const auto process = proc.make_dir(std::to_string(kPid));
    proc.make_dir(std::to_string(kPid) + "/fd");
    std::filesystem::create_symlink("socket:[4242]", process / "fd" / "3");
    proc.write(std::to_string(kPid) + "/task/812/stat", task_stat(kPid, "S", "4194560"));
    OwnerFinder finder{proc.path().string(), std::chrono::steady_clock::duration::zero()};
    // 4242 is held by the process; 4343 by nobody we may read, from the start.
    std::vector<Socket> sockets = {{Protocol::Tcp, IpAddress::v4(127, 0, 0, 1), 3000, kTcpListen, 4242, {}},
                                   {Protocol::Tcp, IpAddress::v4(127, 0, 0, 1), 3001, kTcpListen, 4343, {}}};
    ASSERT_TRUE(finder.attach(sockets));
    ASSERT_EQ(sockets[0].pids, std::vector<std::uint32_t>{kPid}) << c.name;
    EXPECT_TRUE(finder.held_by_exiting(sockets).empty()) << c.name;

    // The process lets go of its descriptors while the socket is still in the table.
    std::filesystem::remove(process / "fd" / "3");
    if (c.threads.empty()) std::filesystem::remove_all(process);
    for (std::size_t index = 0; index < c.threads.size(); ++index) {
      const auto tid = kPid + static_cast<std::uint32_t>(index);
      proc.write(std::to_string(kPid) + "/task/" + std::to_string(tid) + "/stat",
                 task_stat(tid, c.threads[index].first, c.threads[index].second));
    }
    // Twice: the last holders are remembered while the socket stays without one.
    for (int look = 0; look < 2; ++look) {
      ASSERT_TRUE(finder.attach(sockets));
      EXPECT_TRUE(sockets[0].pids.empty()) << c.name;
      const auto explained = finder.held_by_exiting(sockets);
      EXPECT_EQ(explained.contains(4242), c.explained) << c.name << ", look " << look;
      EXPECT_FALSE(explained.contains(4343)) << c.name;
    }
  }
}

TEST(SocketTable, ASecondLookKeepsTheSocketsStillListedAndDropsTheClosedOnes) {
  // Three ports in one query, so that the kernel's port filter has a first, middle and last.
  const Listener kept = listen_on_loopback();
  const Listener closed = listen_on_loopback();
  const Listener explained = listen_on_loopback();
  auto table = read_sockets(SocketSource::NetlinkWithFallback);
  ASSERT_TRUE(table);
  ::close(closed.fd);
  std::uint64_t explained_inode = 0;
  for (const Socket& socket : *table) {
    if (socket.protocol == Protocol::Tcp && socket.port == explained.port) explained_inode = socket.inode;
  }
  ASSERT_NE(explained_inode, 0u);

  // No owners were looked for, so every socket is without holders here.
  const auto ports_left = [](const std::vector<Socket>& sockets) {
    std::vector<std::uint16_t> ports;
    for (const Socket& socket : sockets) {
      if (socket.protocol == Protocol::Tcp) ports.push_back(socket.port);
    }
    return ports;
  };
  for (auto source : {SocketSource::NetlinkOnly, SocketSource::ProcNetOnly, SocketSource::NetlinkWithFallback}) {
    auto sockets = *table;
    drop_closing(sockets, {explained_inode}, source);
    const auto ports = ports_left(sockets);
    EXPECT_NE(std::find(ports.begin(), ports.end(), kept.port), ports.end()) << static_cast<int>(source);
    EXPECT_EQ(std::find(ports.begin(), ports.end(), closed.port), ports.end()) << static_cast<int>(source);
    EXPECT_EQ(std::find(ports.begin(), ports.end(), explained.port), ports.end()) << static_cast<int>(source);
  }
  // Sockets with holders are never looked at again.
  auto held = *table;
  for (Socket& socket : held) socket.pids = {1};
  drop_closing(held, {}, SocketSource::NetlinkOnly);
  EXPECT_EQ(held.size(), table->size());
  ::close(kept.fd);
  ::close(explained.fd);
}

}  // namespace
}  // namespace kelvane::platform::procfs
