/*
 * Forks helper processes that stay alive while a benchmark measures them. The constructor makes
 * one control pipe and then starts the children one after another, each reporting over a
 * short-lived ready pipe of its own. A child then blocks reading the control pipe, which reaches
 * end of file once the parent's write end is gone. Construction failure and destruction both go
 * through stop().
 */
#include "support/child_fleet.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

namespace kelvane::bench {

void hold_loopback_listeners(int count) {
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0)
      ::_exit(3);
  }
}

ChildFleet::ChildFleet(int count, const std::function<void()>& setup) {
  int control[2];
  if (::pipe2(control, O_CLOEXEC) < 0) throw std::runtime_error("pipe failed");
  control_read_ = control[0];
  control_write_ = control[1];
  try {
    for (int i = 0; i < count; ++i) start_one(setup);
  } catch (...) {
    // A constructor that throws gets no destructor call, so children already started are ended
    // here.
    stop();
    throw;
  }
  ::close(control_read_);
  control_read_ = -1;
}

ChildFleet::~ChildFleet() { stop(); }

std::string ChildFleet::pid_list() const {
  std::string list;
  for (pid_t pid : pids_) {
    if (!list.empty()) list += ',';
    list += std::to_string(pid);
  }
  return list;
}

void ChildFleet::start_one(const std::function<void()>& setup) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) < 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(ready[0]);
    ::close(control_write_);
    setup();
    const char byte = 'r';
    if (::write(ready[1], &byte, 1) != 1) ::_exit(3);
    ::close(ready[1]);
    char ignored;
    while (::read(control_read_, &ignored, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  // Recorded before the ready byte is awaited, so a child whose setup failed is still reaped by
  // stop().
  pids_.push_back(pid);
  pid_set_.insert(static_cast<std::uint32_t>(pid));
  char byte = 0;
  ssize_t got;
  while ((got = ::read(ready[0], &byte, 1)) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
  // End of file (got is 0) means the child exited before writing its byte.
  if (got != 1) throw std::runtime_error("a fixture process failed to start");
}

void ChildFleet::stop() {
  if (control_write_ >= 0) ::close(control_write_);
  if (control_read_ >= 0) ::close(control_read_);
  control_write_ = control_read_ = -1;
  // Signalling the whole fleet before reaping lets the children die in parallel.
  for (pid_t pid : pids_) ::kill(pid, SIGKILL);
  for (pid_t pid : pids_) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pids_.clear();
  pid_set_.clear();
}

}  // namespace kelvane::bench
