// kv-listener: a child process for tests. It opens the sockets named on its command line, prints
// one line per socket ("tcp 127.0.0.1 40123"), then "ready", and lives until its standard input
// closes (or it is killed). Started through tests/support/listening_child.hpp.
//
//   kv-listener [--name NAME] [--uid UID] [--watchers N] SOCKET... [-- IGNORED...]
//   SOCKET: tcp/ADDRESS/PORT (listening), tcp-bound/ADDRESS/PORT (bound, not listening) or
//           udp/ADDRESS/PORT; PORT 0 picks a free one.
//   --uid drops to that uid and gid (and no supplementary groups) after the sockets are open.
//   --watchers opens N inotify instances after the sockets, each watching "/", as a server with a
//   file watcher does. Tearing each down takes the kernel a few milliseconds when the process
//   ends, and the sockets, closed last, stay in the kernel's table meanwhile while the process's
//   descriptor list is already empty.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stdout, "error %s: %s\n", what.c_str(), std::strerror(errno));
  std::fflush(stdout);
  std::exit(1);
}

std::string open_socket(const std::string& request) {
  const std::size_t first = request.find('/');
  const std::size_t last = request.rfind('/');
  if (first == std::string::npos || first == last) {
    errno = EINVAL;
    fail("bad socket " + request);
  }
  const std::string kind = request.substr(0, first);
  const std::string address = request.substr(first + 1, last - first - 1);
  const int port = std::atoi(request.substr(last + 1).c_str());
  const bool v6 = address.find(':') != std::string::npos;
  const bool udp = kind == "udp";
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr) != 1) fail("address " + address);
    const int only = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    length = sizeof *in6;
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &in4->sin_addr) != 1) fail("address " + address);
    length = sizeof *in4;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) < 0) fail("bind " + request);
  if (kind == "tcp" && ::listen(fd, 16) < 0) fail("listen " + request);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) < 0) fail("getsockname");
  const int bound_port = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port)
                            : ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  return kind + " " + address + " " + std::to_string(bound_port);
}

}  // namespace

int main(int argc, char** argv) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::vector<std::string> requests;
  long uid = -1;
  long watchers = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--") break;
    if (argument == "--name" && i + 1 < argc) {
      ::prctl(PR_SET_NAME, argv[++i]);
    } else if (argument == "--uid" && i + 1 < argc) {
      uid = std::atol(argv[++i]);
    } else if (argument == "--watchers" && i + 1 < argc) {
      watchers = std::atol(argv[++i]);
    } else {
      requests.push_back(argument);
    }
  }
  std::vector<std::string> lines;
  for (const std::string& request : requests) lines.push_back(open_socket(request));
  for (long opened = 0; opened < watchers; ++opened) {
    const int watcher = ::inotify_init1(IN_CLOEXEC);
    if (watcher < 0) break;  // the user's instances are used up
    ::inotify_add_watch(watcher, "/", IN_DELETE_SELF);
  }
  if (uid >= 0) {
    const auto id = static_cast<uid_t>(uid);
    if (::setgroups(0, nullptr) < 0 || ::setresgid(id, id, id) < 0 || ::setresuid(id, id, id) < 0) fail("drop to uid");
  }
  for (const std::string& line : lines) std::fprintf(stdout, "%s\n", line.c_str());
  std::fprintf(stdout, "ready\n");
  std::fflush(stdout);
  char buffer[256];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  return 0;
}
