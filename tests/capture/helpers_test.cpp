#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/clock.hpp"
#include "capture/output_text.hpp"
#include "capture/port_free.hpp"

namespace kelvane::capture {
namespace {

// A TCP listener of the test's own on a loopback address; port 0 picks an ephemeral port.
class Listener {
 public:
  Listener(int family, std::uint16_t port = 0) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    if (family == AF_INET6) {
      const int only = 1;
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_port = htons(port);
      address.sin6_addr = in6addr_loopback;
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close();
        return;
      }
    } else {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close();
        return;
      }
    }
    if (::listen(fd_, 16) != 0) {
        close();
        return;
      }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length);
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  }
  ~Listener() { close(); }
  bool ok() const { return fd_ >= 0; }
  std::uint16_t port() const { return port_; }

 private:
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A port the kernel handed out and that port_free finds free: another process may take a port
// between its probe and the check, so up to twenty are tried. Zero when none was free.
std::uint16_t port_found_free() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    const auto port = Listener(AF_INET).port();
    if (port != 0 && port_free(port, {})) return port;
  }
  return 0;
}

TEST(PortFree, ZeroAndScannedEntries) {
  EXPECT_FALSE(port_free(0, {}));
  const auto port = port_found_free();
  ASSERT_NE(port, 0) << "no port the kernel handed out was free";
  records::PortEntry udp;
  udp.port = port;
  udp.protocol = "UDP";
  EXPECT_FALSE(port_free(port, {udp}));
}

TEST(PortFree, ListenerOnIpv4Loopback) {
  Listener listener(AF_INET);
  ASSERT_TRUE(listener.ok());
  EXPECT_FALSE(port_free(listener.port(), {}));
}

TEST(PortFree, ListenerOnIpv6Loopback) {
  Listener listener(AF_INET6);
  if (!listener.ok()) GTEST_SKIP() << "IPv6 loopback is not available here";
  // The IPv4 bind succeeds; the IPv6 wildcard bind fails because the port is in use.
  EXPECT_FALSE(port_free(listener.port(), {}));
}

// A port is free again once its listener closed. Another process may take that port the moment
// it is closed, so up to twenty listeners are tried: a check that never finds its closed port
// free fails, one taken by a stranger is simply tried again.
TEST(PortFree, PortFreeAgainAfterListenerCloses) {
  std::uint16_t freed = 0;
  for (int attempt = 0; attempt < 20 && freed == 0; ++attempt) {
    std::uint16_t port;
    {
      Listener listener(AF_INET);
      ASSERT_TRUE(listener.ok());
      port = listener.port();
      EXPECT_FALSE(port_free(port, {}));
    }
    if (port_free(port, {})) freed = port;
  }
  EXPECT_NE(freed, 0) << "no closed listener's port was found free again";
}

TEST(Now, WholeSecondsAndZeroBeforeTheEpoch) {
  using namespace std::chrono;
  EXPECT_EQ(base::epoch_seconds(system_clock::time_point(milliseconds(1'700'000'000'900))), 1'700'000'000u);
  EXPECT_EQ(base::epoch_seconds(system_clock::time_point(seconds(-5))), 0u);
  EXPECT_EQ(base::epoch_seconds(system_clock::time_point(milliseconds(-500))), 0u);
  EXPECT_GT(base::now(), 1'700'000'000u);
}

TEST(CleanOutput, StripsSequencesAndControls) {
  EXPECT_EQ(clean_output("\x1b[31mred\x1b[0m\r\n"), "red\n");
  EXPECT_EQ(clean_output("\x1b]0;title\x07"), "]0;title");
  EXPECT_EQ(clean_output("a\tb\u00a0c \u65e5\u672c"), "a\tb\u00a0c \u65e5\u672c");
  EXPECT_EQ(clean_output("x\x7f\u0085y\x01\x1b[1;2Hz"), "xyz");
  EXPECT_EQ(clean_output("bad \xff byte"), "bad \uFFFD byte");
  EXPECT_EQ(clean_output(""), "");
}

}  // namespace
}  // namespace kelvane::capture
