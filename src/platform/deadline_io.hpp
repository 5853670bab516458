#pragma once
// Reading and writing a descriptor (a pipe or a connected socket) under one deadline on the
// steady clock, and the wait for it to become ready that both use.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvane::platform {

using SteadyTime = std::chrono::steady_clock::time_point;

// What poll waits until the deadline: rounded up to whole milliseconds, 0 once it has passed.
int milliseconds_until(SteadyTime deadline);

enum class Readiness : std::uint8_t { Ready, Deadline, Failed };

// Waits until `fd` is ready for `events` (poll's, POLLIN or POLLOUT) or the deadline passes; an
// interrupted wait goes on. Failed leaves the wait's errno in errno.
Readiness wait_ready(int fd, short events, SteadyTime deadline);

enum class ReadEnd : std::uint8_t { Eof, Error, Limit, Deadline };

struct DescriptorRead {
  std::string bytes;
  ReadEnd end = ReadEnd::Eof;
  int error = 0;  // errno when end is Error
};

// Reads until end of file (a socket's peer stopped writing), a read error, `max_bytes` bytes or
// the deadline, whichever comes first. The descriptor is switched to non-blocking mode.
DescriptorRead read_until(int fd, std::size_t max_bytes, SteadyTime deadline);

enum class WriteEnd : std::uint8_t { Done, Error, Deadline };

struct PipeWrite {
  WriteEnd end = WriteEnd::Done;
  int error = 0;  // errno when end is Error (EPIPE when the reader has gone)
};

// Writes all of `bytes` to a pipe unless a write fails or the deadline passes first. The descriptor
// is switched to non-blocking mode.
PipeWrite write_pipe(int fd, std::string_view bytes, SteadyTime deadline);

}  // namespace kelvane::platform
