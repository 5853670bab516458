#include "autopilot/relay.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>

namespace kelvane::autopilot::relay {
namespace {

constexpr std::size_t kChunk = capture::runner::kPumpChunk;
// At most the two output streams are relayed.
constexpr std::size_t kMostStreams = 2;

int millis_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, INT_MAX));
}

// Writes all of `bytes` to `fd`, waiting while a terminal or pipe set non-blocking by someone else
// is full. Returns 0 or the errno of the failed write. Only system calls: the forwarder uses it too.
int write_all(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t put = ::write(fd, bytes, size);
    if (put > 0) {
      bytes += put;
      size -= static_cast<std::size_t>(put);
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd ready{fd, POLLOUT, 0};
      (void)::poll(&ready, 1, -1);
      continue;
    }
    return put < 0 ? errno : EIO;
  }
  return 0;
}

// Whether a failed echo means nobody reads that stream any more.
bool reader_gone(int error) { return error == EPIPE || error == EIO; }

// What one read of a stream gave: bytes, nothing for now, or its end.
enum class Got : std::uint8_t { Bytes, Nothing, End };

Got read_some(int fd, char* chunk, ssize_t& got) {
  got = ::read(fd, chunk, kChunk);
  if (got > 0) return Got::Bytes;
  if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return Got::Nothing;
  // End of file, or EIO from a pseudo-terminal whose last writer closed it.
  return Got::End;
}

// The forwarder's body, after fork: only system calls. Copies until every stream has ended.
[[noreturn]] void forward(const int* from, const int* to, std::size_t count) {
  struct sigaction action{};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  // Like a background job of the shell: the terminal's interrupts are not for it.
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGQUIT, &action, nullptr);
  action.sa_handler = SIG_DFL;
  for (const int signal : {SIGTERM, SIGHUP, SIGWINCH}) ::sigaction(signal, &action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  (void)!::chdir("/");

  // Nothing but the streams and their targets stays open.
  int keep[kMostStreams + 2] = {STDOUT_FILENO, STDERR_FILENO};
  std::size_t kept = 2;
  for (std::size_t i = 0; i < count; ++i) keep[kept++] = from[i];
  std::sort(keep, keep + kept);
  unsigned next = 0;
  for (std::size_t i = 0; i < kept; ++i) {
    const auto fd = static_cast<unsigned>(keep[i]);
    if (fd > next) (void)::close_range(next, fd - 1, 0);
    next = fd + 1;
  }
  (void)::close_range(next, ~0u, 0);

  pollfd waits[kMostStreams];
  for (std::size_t i = 0; i < count; ++i) waits[i] = {from[i], POLLIN, 0};
  std::size_t open = count;
  char chunk[kChunk];
  while (open > 0) {
    if (::poll(waits, count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (waits[i].fd < 0 || waits[i].revents == 0) continue;
      ssize_t got = 0;
      const Got what = read_some(waits[i].fd, chunk, got);
      if (what == Got::Nothing) continue;
      if (what == Got::Bytes && !reader_gone(write_all(to[i], chunk, static_cast<std::size_t>(got)))) continue;
      ::close(waits[i].fd);
      waits[i].fd = -1;
      --open;
    }
  }
  ::_exit(0);
}

}  // namespace

void copy_size(int outer) {
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0) (void)::ioctl(outer, TIOCSWINSZ, &size);
}

std::optional<Terminal> open_terminal() {
  if (::isatty(STDOUT_FILENO) != 1) return std::nullopt;
  Terminal terminal;
  terminal.outer.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!terminal.outer || ::grantpt(terminal.outer.get()) != 0 || ::unlockpt(terminal.outer.get()) != 0)
    return std::nullopt;
  char name[128];
  if (::ptsname_r(terminal.outer.get(), name, sizeof name) != 0) return std::nullopt;
  terminal.inner.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!terminal.inner) return std::nullopt;
  termios modes{};
  if (::tcgetattr(STDOUT_FILENO, &modes) == 0) {
    modes.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    (void)::tcsetattr(terminal.inner.get(), TCSANOW, &modes);
  }
  copy_size(terminal.outer.get());
  terminal.for_stderr = ::isatty(STDERR_FILENO) == 1;
  return terminal;
}

bool any_open(const std::vector<Stream>& streams) {
  return std::ranges::any_of(streams, [](const Stream& stream) { return static_cast<bool>(stream.from); });
}

void copy(std::vector<Stream>& streams, capture::runner::OutputBuffer& buffer, int wake,
          std::optional<Clock::time_point> deadline) {
  char chunk[kChunk];
  while (any_open(streams)) {
    std::vector<pollfd> waits;
    for (const Stream& stream : streams) waits.push_back({stream.from ? stream.from.get() : -1, POLLIN, 0});
    waits.push_back({wake, POLLIN, 0});
    const int ready = ::poll(waits.data(), waits.size(), deadline ? millis_until(*deadline) : -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || waits.back().revents != 0) return;
    for (std::size_t i = 0; i < streams.size(); ++i) {
      if (waits[i].fd < 0 || waits[i].revents == 0) continue;
      Stream& stream = streams[i];
      ssize_t got = 0;
      const Got what = read_some(stream.from.get(), chunk, got);
      if (what == Got::Nothing) continue;
      if (what == Got::Bytes) {
        const int echoed = write_all(stream.to, chunk, static_cast<std::size_t>(got));
        capture::runner::append_output(buffer, std::string_view(chunk, static_cast<std::size_t>(got)));
        if (!reader_gone(echoed)) continue;
      }
      stream.from.reset();
    }
  }
}

void forward_in_background(std::vector<Stream>& streams) {
  int from[kMostStreams];
  int to[kMostStreams];
  std::size_t count = 0;
  for (const Stream& stream : streams)
    if (stream.from && count < kMostStreams) {
      from[count] = stream.from.get();
      to[count++] = stream.to;
    }
  if (count == 0) return;
  if (::fork() == 0) forward(from, to, count);
  for (Stream& stream : streams) stream.from.reset();
}

}  // namespace kelvane::autopilot::relay
