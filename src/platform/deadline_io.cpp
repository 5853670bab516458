#include "platform/deadline_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace kelvane::platform {
namespace {

bool make_non_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ((flags & O_NONBLOCK) != 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0);
}

}  // namespace

int milliseconds_until(SteadyTime deadline) {
  const auto remaining = deadline - std::chrono::steady_clock::now();
  if (remaining <= std::chrono::steady_clock::duration::zero()) return 0;
  const auto millis = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
  return static_cast<int>(std::min<std::int64_t>(millis, INT_MAX));
}

Readiness wait_ready(int fd, short events, SteadyTime deadline) {
  for (;;) {
    const int millis = milliseconds_until(deadline);
    if (millis == 0) return Readiness::Deadline;
    pollfd watch{.fd = fd, .events = events, .revents = 0};
    const int ready = ::poll(&watch, 1, millis);
    if (ready > 0) return Readiness::Ready;
    if (ready < 0 && errno != EINTR) return Readiness::Failed;
  }
}

DescriptorRead read_until(int fd, std::size_t max_bytes, SteadyTime deadline) {
  DescriptorRead result;
  const auto fail = [&result](int error) {
    result.end = ReadEnd::Error;
    result.error = error;
    return result;
  };
  if (!make_non_blocking(fd)) return fail(errno);
  char buffer[16384];
  while (result.bytes.size() < max_bytes) {
    const std::size_t wanted = std::min(sizeof buffer, max_bytes - result.bytes.size());
    const ssize_t got = ::read(fd, buffer, wanted);
    if (got > 0) {
      result.bytes.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got == 0) {
      result.end = ReadEnd::Eof;
      return result;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(errno);
    switch (wait_ready(fd, POLLIN, deadline)) {
      case Readiness::Ready:
        break;
      case Readiness::Deadline:
        result.end = ReadEnd::Deadline;
        return result;
      case Readiness::Failed:
        return fail(errno);
    }
  }
  result.end = ReadEnd::Limit;
  return result;
}

PipeWrite write_pipe(int fd, std::string_view bytes, SteadyTime deadline) {
  (void)make_non_blocking(fd);
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t put = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (put > 0) {
      written += static_cast<std::size_t>(put);
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return {WriteEnd::Error, errno};
    switch (wait_ready(fd, POLLOUT, deadline)) {
      case Readiness::Ready:
        break;
      case Readiness::Deadline:
        return {WriteEnd::Deadline, 0};
      case Readiness::Failed:
        return {WriteEnd::Error, errno};
    }
  }
  return {WriteEnd::Done, 0};
}

}  // namespace kelvane::platform
