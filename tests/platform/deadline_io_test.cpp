#include "platform/deadline_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "base/unique_fd.hpp"

namespace kelvane::platform {
namespace {

using namespace std::chrono_literals;

// A connected pair of Unix stream sockets.
struct SocketPair {
  base::UniqueFd near, far;
  SocketPair() {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    near.reset(ends[0]);
    far.reset(ends[1]);
  }
};

TEST(DeadlineIo, AReadEndsAtEndOfFileTheLimitOrThePassedDeadline) {
  struct Case {
    const char* what;
    const char* written;
    bool peer_stops;  // the peer shuts its writing half down after writing
    std::size_t limit;
    ReadEnd end;
    const char* read;
  };
  const Case cases[] = {
      {"the peer stopped writing", "abc", true, 16, ReadEnd::Eof, "abc"},
      {"the limit came first", "abcdef", true, 4, ReadEnd::Limit, "abcd"},
      {"the deadline has passed with the peer still there", "ab", false, 16, ReadEnd::Deadline, "ab"},
  };
  for (const auto& test : cases) {
    SocketPair pair;
    const std::string written = test.written;
    ASSERT_EQ(::write(pair.far.get(), written.data(), written.size()), static_cast<ssize_t>(written.size()));
    if (test.peer_stops) ASSERT_EQ(::shutdown(pair.far.get(), SHUT_WR), 0);
    // A deadline already past ends a read only once nothing more is ready.
    const auto deadline = test.end == ReadEnd::Deadline ? std::chrono::steady_clock::now() - 1s
                                                        : std::chrono::steady_clock::now() + 30s;
    const DescriptorRead read = read_until(pair.near.get(), test.limit, deadline);
    EXPECT_EQ(read.end, test.end) << test.what;
    EXPECT_EQ(read.bytes, test.read) << test.what;
  }
}

TEST(DeadlineIo, AReadOfAClosedDescriptorIsAnErrorWithItsErrno) {
  const DescriptorRead read = read_until(-1, 16, std::chrono::steady_clock::now() + 30s);
  EXPECT_EQ(read.end, ReadEnd::Error);
  EXPECT_EQ(read.error, EBADF);
}

TEST(DeadlineIo, AWriteIntoAFullPipeStopsAtThePassedDeadline) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const base::UniqueFd reader(ends[0]), writer(ends[1]);
  const std::string block(1 << 20, 'x');  // more than a pipe holds
  EXPECT_EQ(write_pipe(writer.get(), block, std::chrono::steady_clock::now() - 1s).end, WriteEnd::Deadline);
  EXPECT_EQ(wait_ready(reader.get(), POLLIN, std::chrono::steady_clock::now() + 30s), Readiness::Ready);
}

}  // namespace
}  // namespace kelvane::platform
