// The relaunch supervisor mode: starts the requested command as its own child, answers with the
// command's identity, then keeps the command's masked output tail in the log until it ends.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "capture/runner.hpp"
#include "capture/supervisor.hpp"
#include "capture/supervisor_json.hpp"
#include "masking/sanitizer.hpp"
#include "platform/platform.hpp"

namespace kelvane::capture::supervisor {
namespace {

constexpr auto kLogInterval = std::chrono::milliseconds(250);
constexpr auto kFinalDrain = std::chrono::milliseconds(100);
constexpr std::size_t kLogLimit = capture::runner::kOutputLimit;

// All of standard input, or none on a read error or when it holds more than kRequestLimit bytes.
std::optional<std::string> read_request_bytes() {
  std::string bytes;
  char buffer[16'384];
  while (bytes.size() <= kRequestLimit) {
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return std::nullopt;
}

void write_line(const std::string& text) {
  std::string line = text + "\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t put = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;  // the application may be gone; the command runs on regardless
    rest.remove_prefix(static_cast<std::size_t>(put));
  }
}

// The text the log holds at this pass; `end` is the command's end text once it has ended.
std::string log_text(capture::runner::OutputBuffer& buffer, const capture::Capture& capture,
                     const std::optional<std::string>& end) {
  auto snapshot = capture::runner::output_snapshot(buffer);
  std::string text = std::move(snapshot.text);
  if (snapshot.full) {
    // The oldest line may have been cut when the buffer dropped its front.
    const std::size_t first_break = text.find('\n');
    text.erase(0, first_break == std::string::npos ? text.size() : first_break + 1);
  }
  if (!end) {
    // An unfinished last line waits for its line feed.
    const std::size_t last_break = text.rfind('\n');
    text.erase(last_break == std::string::npos ? 0 : last_break + 1);
  }
  text = masking::sanitizer::output(text, capture.argv, capture.env);
  if (end) text += "\n" + *end;
  if (text.size() > kLogLimit) {
    std::size_t cut = text.size() - kLogLimit;
    while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
    text.erase(0, cut);
  }
  return text;
}

// Writes the text over the log and sets the log's length to the bytes actually written: a write
// cut short (a full disk) leaves the part of the text that fitted, never a length of text that is
// not there, which would read back as NUL bytes. False when the text is not wholly in the log.
bool rewrite(int fd, const std::string& text) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t put = ::pwrite(fd, text.data() + written, text.size() - written, static_cast<off_t>(written));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      // Shortening needs no space: what remains is the start of the new text, not old text after it.
      (void)::ftruncate(fd, static_cast<off_t>(written));
      return false;
    }
    written += static_cast<std::size_t>(put);
  }
  return ::ftruncate(fd, static_cast<off_t>(text.size())) == 0;
}

// The log, opened only when it is a regular file: never through a link, and without waiting on a
// FIFO or device planted at its name (non-blocking for the open, blocking again for the writes).
base::UniqueFd open_regular(const std::filesystem::path& path, int access) {
  base::UniqueFd fd(::open(path.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fd;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return {};
  return fd;
}

}  // namespace

int supervise() {
  try {
    platform::current().name_process_after_executable();
    const auto bytes = read_request_bytes();
    if (!bytes) return 2;
    auto request = read_request(*bytes);
    if (!request) return 2;
    base::UniqueFd log = open_regular(request->output, O_WRONLY);
    if (!log) return 2;
    // The supervisor outlives the application: it must not keep the directory the application
    // was started in busy. The command is started in its own recorded directory.
    if (::chdir("/") != 0) return 2;

    auto started = capture::runner::ManagedRun::spawn(request->capture);
    if (!started) {
      write_line(reply_text(Reply(std::unexpected(started.error()))));
      return 1;
    }
    const auto run = *started;
    write_line(reply_text(Reply(records::ProcessIdentity{run->pid(), run->started_at()})));

    std::optional<std::string> last_written;
    for (;;) {
      const auto end = run->exit_status();
      if (end) std::this_thread::sleep_for(kFinalDrain);
      const std::string text = log_text(run->output_buffer(), run->capture(), end);
      // A text that did not fit is written again at the next pass.
      if ((!last_written || *last_written != text) && rewrite(log.get(), text)) last_written = text;
      if (end) return 0;
      std::this_thread::sleep_for(kLogInterval);
    }
  } catch (...) {
    return 2;
  }
}

std::string output(const std::filesystem::path& log) {
  base::UniqueFd fd = open_regular(log, O_RDONLY);
  if (!fd) return {};
  std::string bytes;
  char buffer[16'384];
  while (bytes.size() < kLogReadLimit) {
    const ssize_t got = ::read(fd.get(), buffer, std::min(sizeof buffer, kLogReadLimit - bytes.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return base::lossy_utf8(bytes);
}

}  // namespace kelvane::capture::supervisor
