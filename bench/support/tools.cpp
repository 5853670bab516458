/*
 * Starts a command with posix_spawnp and either collects its standard output through a pipe or
 * measures its wall time. Both functions wait for the process before returning, and neither looks
 * at its exit status: a tool that starts and then fails still yields its output or its time.
 */
#include "support/tools.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "support/stats.hpp"

extern char** environ;

namespace kelvane::bench {
namespace {

// The pointers borrow the strings' buffers, so argv must outlive them and stay unmodified;
// posix_spawnp needs the closing null.
std::vector<char*> argument_pointers(std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  for (std::string& argument : argv) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  return pointers;
}

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::string output_of(const std::vector<std::string>& command) {
  std::vector<std::string> copy = command;
  auto argv = argument_pointers(copy);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) < 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot run " + command[0]);
  }
  std::string output;
  char chunk[64 * 1024];
  ssize_t got;
  // The loop ends because the parent closed its own write end above. Draining before reaping
  // matters: a tool with more output than the pipe holds would otherwise block forever.
  while ((got = ::read(out[0], chunk, sizeof chunk)) != 0) {
    if (got < 0) {
      if (errno == EINTR) continue;
      // Another read error keeps what has arrived so far.
      break;
    }
    output.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(out[0]);
  reap(pid);
  return output;
}

double time_of(const std::vector<std::string>& command) {
  std::vector<std::string> copy = command;
  auto argv = argument_pointers(copy);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The clock starts before the spawn, so process creation and exit count too.
  const auto started = Clock::now();
  pid_t pid = 0;
  const int failed = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) throw std::runtime_error("cannot run " + command[0]);
  reap(pid);
  return milliseconds(Clock::now() - started);
}

}  // namespace kelvane::bench
