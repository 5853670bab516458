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

#include "platform/linux/socket_table.hpp"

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

}  // namespace
}  // namespace kelvane::platform::procfs
