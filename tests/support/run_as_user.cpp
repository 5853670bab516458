/*
 * Runs the body in a forked child under other ids and carries its text, or the message of what
 * went wrong, back over a pipe. The exit code tells the two apart: 0 for a result, anything else
 * makes the parent throw with the text received.
 */
#include "support/run_as_user.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace kelvane::testing {

std::string run_as_uid(std::uint32_t uid, const std::function<std::string()>& body) {
  int channel[2];
  if (::pipe2(channel, O_CLOEXEC) < 0) throw std::runtime_error("pipe failed");
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    ::close(channel[0]);
    std::string output;
    int code = 0;
    try {
      // Groups go first and the uid last, because a process that has given up root may no longer
      // change its groups.
      if (::setgroups(0, nullptr) < 0 || ::setresgid(uid, uid, uid) < 0 || ::setresuid(uid, uid, uid) < 0) {
        output = "cannot drop to uid " + std::to_string(uid);
        code = 2;
      } else {
        output = body();
      }
    } catch (const std::exception& error) {
      output = error.what();
      code = 3;
    } catch (...) {
      code = 3;
    }
    for (std::size_t at = 0; at < output.size();) {
      const ssize_t wrote = ::write(channel[1], output.data() + at, output.size() - at);
      if (wrote <= 0) break;
      at += static_cast<std::size_t>(wrote);
    }
    ::_exit(code);
  }
  ::close(channel[1]);
  std::string output;
  char chunk[4096];
  for (;;) {
    // The pipe is drained before the wait: a child with more text than the pipe holds would block
    // in its write and never exit. The end of file comes because the parent has closed its own
    // write end.
    const ssize_t got = ::read(channel[0], chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    output.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(channel[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("child as uid " + std::to_string(uid) + " failed: " + output);
  }
  return output;
}

}  // namespace kelvane::testing
