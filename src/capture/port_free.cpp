/*
 * Tests a port in steps: first against the given entries, then by a trial bind and listen on IPv4,
 * then by the same on IPv6. Each trial has a socket of its own, closed before its result is
 * returned, so the answer holds for that moment only and reserves nothing.
 */
#include "capture/port_free.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelvane::capture {
namespace {

// 0 when a listener could be bound on the wildcard address of `family`, else the errno.
int try_listen(int family, std::uint16_t port) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  int failure = 0;
  const int reuse = 1;
  // Lets bind succeed while old connections on the port are still in TIME_WAIT; without it a port
  // whose listener has just gone could look taken.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) failure = errno;
  if (failure == 0) {
    int bound;
    if (family == AF_INET) {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_ANY);
      bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } else {
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_port = htons(port);
      address.sin6_addr = in6addr_any;
      bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    if (bound != 0) failure = errno;
  }
  if (failure == 0 && ::listen(fd, 128) != 0) failure = errno;
  ::close(fd);
  return failure;
}

}  // namespace

bool port_free(std::uint16_t port, const std::vector<records::PortEntry>& entries) {
  if (port == 0) return false;
  for (const auto& entry : entries)
    if (entry.port == port) return false;
  if (try_listen(AF_INET, port) != 0) return false;
  // The IPv4 trial socket is closed by now; left open, it could make this bind on :: fail with
  // EADDRINUSE.
  const int v6 = try_listen(AF_INET6, port);
  // IPv6 switched off (EAFNOSUPPORT) counts like an address that is not available.
  return v6 == 0 || v6 == EADDRNOTAVAIL || v6 == ENOSYS || v6 == EOPNOTSUPP || v6 == EAFNOSUPPORT;
}

}  // namespace kelvane::capture
