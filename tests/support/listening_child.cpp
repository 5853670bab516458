/*
 * Starts the listener program with one pipe to its standard input and one from its standard
 * output, and returns an owner for it once it has reported. Options become command-line arguments,
 * and the report lines are matched to the requested sockets by position to learn the real ports.
 * The owner holds the pid and the write end of the input pipe, whose closing would let the child
 * exit. A move hands both over, and stop() kills, reaps and closes.
 */
#include "support/listening_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace kelvane::testing {
namespace {

const char* kind_text(SocketKind kind) {
  switch (kind) {
    case SocketKind::TcpListen: return "tcp";
    case SocketKind::TcpBound: return "tcp-bound";
    case SocketKind::Udp: return "udp";
  }
  return "tcp";
}

// Reads lines from `fd` until "ready" or an "error" line, for at most `timeout`.
std::vector<std::string> read_report(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string buffer;
  std::vector<std::string> lines;
  for (;;) {
    std::size_t newline;
    while ((newline = buffer.find('\n')) != std::string::npos) {
      lines.push_back(buffer.substr(0, newline));
      buffer.erase(0, newline + 1);
      if (lines.back() == "ready") return lines;
      if (lines.back().starts_with("error")) throw std::runtime_error("kv-listener: " + lines.back());
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("kv-listener did not report in time");
    pollfd poll_fd{fd, POLLIN, 0};
    if (::poll(&poll_fd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      throw std::runtime_error("poll failed");
    }
    char chunk[512];
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    // End of file is seen here only because start() closed its own copy of the write end before
    // reading.
    if (got == 0) throw std::runtime_error("kv-listener ended before it was ready");
    if (got > 0) buffer.append(chunk, static_cast<std::size_t>(got));
  }
}

}  // namespace

ListeningChild ListeningChild::start(const ListeningChildOptions& options) {
  std::vector<std::string> arguments = {KELVANE_TEST_LISTENER, "--name", options.name};
  if (options.uid) {
    arguments.push_back("--uid");
    arguments.push_back(std::to_string(*options.uid));
  }
  if (options.watchers > 0) {
    arguments.push_back("--watchers");
    arguments.push_back(std::to_string(options.watchers));
  }
  for (const ListenSocket& socket : options.sockets) {
    arguments.push_back(std::string{kind_text(socket.kind)} + "/" + socket.address + "/" + std::to_string(socket.port));
  }
  // The listener stops parsing at "--", so an extra such as "--uid" shows in its command line
  // without taking effect.
  arguments.push_back("--");
  for (const std::string& extra : options.extra_arguments) arguments.push_back(extra);
  std::vector<char*> argv;
  // These pointers lead into the strings of `arguments`, which must stay unchanged until the
  // spawn.
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  int to_child[2];
  int from_child[2];
  // Close-on-exec keeps the original pipe ends out of the child, while the dup2 copies on 0 and 1
  // survive. A child that inherited the write end of its own input would never see it close.
  if (::pipe2(to_child, O_CLOEXEC) < 0) throw std::runtime_error("pipe failed");
  if (::pipe2(from_child, O_CLOEXEC) < 0) {
    ::close(to_child[0]);
    ::close(to_child[1]);
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());
  pid_t pid = -1;
  // posix_spawn returns the error number rather than setting errno, so that value is what strerror
  // gets below.
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  if (spawned != 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    throw std::runtime_error(std::string{"cannot start kv-listener: "} + std::strerror(spawned));
  }
  ListeningChild child{pid, to_child[1], {}};
  std::vector<std::string> lines;
  try {
    lines = read_report(from_child[0], std::chrono::seconds{10});
  } catch (...) {
    ::close(from_child[0]);
    throw;  // the destructor of `child` kills and reaps it
  }
  ::close(from_child[0]);
  for (std::size_t i = 0; i < options.sockets.size(); ++i) {
    std::istringstream line{lines.at(i)};
    std::string kind, address;
    unsigned port = 0;
    line >> kind >> address >> port;
    ListenSocket actual = options.sockets[i];
    actual.port = static_cast<std::uint16_t>(port);
    child.sockets_.push_back(actual);
  }
  return child;
}

// The -1 values leave the moved-from object with nothing to kill or close.
ListeningChild::ListeningChild(ListeningChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      sockets_(std::move(other.sockets_)) {}

ListeningChild::~ListeningChild() { stop(); }

std::string ListeningChild::executable() const { return KELVANE_TEST_LISTENER; }

void ListeningChild::stop() {
  // The guard matters because kill with pid -1 would signal every process the caller may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Once reaped, the pid may be reused, so a second stop() must not signal it.
    pid_ = -1;
  }
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
}

}  // namespace kelvane::testing
