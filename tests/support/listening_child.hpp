#pragma once
// A child process that listens on loopback sockets for the length of a test.
//
//   auto child = ListeningChild::start({.sockets = {{SocketKind::TcpListen, "127.0.0.1"},
//                                                   {SocketKind::Udp, "::1"}}});
//   child.pid(); child.sockets()[0].port;   // ports are picked by the kernel unless given
//   child.stop();                           // SIGKILL and reap; the destructor does the same
//
// The child is the small program tests/support/listener/listener_main.cpp (built by CMake as
// build/tests/kv-listener), so it is a real exec'd process with its own name, command line and
// working directory. It dies with the test process (PR_SET_PDEATHSIG).
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvane::testing {

enum class SocketKind { TcpListen, TcpBound, Udp };

struct ListenSocket {
  SocketKind kind = SocketKind::TcpListen;
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
};

struct ListeningChildOptions {
  std::vector<ListenSocket> sockets;
  std::string name = "kv-listener";             // the process name the kernel reports
  std::optional<std::uint32_t> uid;             // drop to this uid once the sockets are open
  std::optional<std::string> cwd;               // working directory of the child
  std::vector<std::string> extra_arguments;     // appended to its command line, ignored by it
  int watchers = 0;  // inotify instances after the sockets: each makes the child's end take longer
};

class ListeningChild {
 public:
  // Starts the child and waits (at most 10 s) until its sockets are open. Throws std::runtime_error.
  static ListeningChild start(const ListeningChildOptions& options);

  ListeningChild(ListeningChild&& other) noexcept;
  ListeningChild& operator=(ListeningChild&&) = delete;
  ListeningChild(const ListeningChild&) = delete;
  ~ListeningChild();

  pid_t pid() const { return pid_; }
  std::uint32_t upid() const { return static_cast<std::uint32_t>(pid_); }
  const std::vector<ListenSocket>& sockets() const { return sockets_; }  // with the actual ports
  std::string executable() const;  // path of the helper program
  void stop();                      // SIGKILL and wait for it; safe to call twice

 private:
  ListeningChild(pid_t pid, int stdin_fd, std::vector<ListenSocket> sockets)
      : pid_(pid), stdin_fd_(stdin_fd), sockets_(std::move(sockets)) {}
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::vector<ListenSocket> sockets_;
};

}  // namespace kelvane::testing
