// The application side of a relaunch: prepares the log, starts the supervisor in a session of its
// own, hands it the request over its standard input and waits a bounded time for its one-line reply.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <optional>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "capture/relaunch_logs.hpp"
#include "capture/supervisor.hpp"
#include "capture/supervisor_json.hpp"
#include "platform/child_process.hpp"
#include "platform/environment.hpp"

namespace kelvane::capture::supervisor {
namespace {

using std::chrono::steady_clock;

enum class Chunk { Data, End, Deadline };

// One read of whatever has arrived, waiting for it until the deadline.
Chunk read_chunk(int fd, std::string& into, std::size_t limit, steady_clock::time_point deadline) {
  for (;;) {
    const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now()).count();
    if (remaining <= 0) return Chunk::Deadline;
    pollfd watch{.fd = fd, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&watch, 1, static_cast<int>(std::min<long long>(remaining, 60'000)));
    if (ready < 0 && errno != EINTR) return Chunk::End;
    if (ready <= 0) continue;
    char buffer[8'192];
    const ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, limit));
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return Chunk::End;
    into.append(buffer, static_cast<std::size_t>(got));
    return Chunk::Data;
  }
}

// Reads reply lines until one parses, the stream ends or fails (invalid UTF-8 included), kReplyLimit
// bytes are used up, or the deadline passes (none then).
std::optional<Reply> read_reply_line(int fd, steady_clock::time_point deadline) {
  std::string pending;
  std::size_t consumed = 0;
  while (consumed < kReplyLimit) {
    const std::size_t before = pending.size();
    const Chunk chunk = read_chunk(fd, pending, kReplyLimit - consumed, deadline);
    if (chunk == Chunk::Deadline) return std::nullopt;
    if (chunk == Chunk::End) break;
    consumed += pending.size() - before;
    std::size_t line_end;
    while ((line_end = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, line_end);
      pending.erase(0, line_end + 1);
      if (!base::is_valid_utf8(line)) return Reply(std::unexpected(kNoIdentity));
      if (auto reply = read_reply(line)) return reply;
    }
  }
  return Reply(std::unexpected(kNoIdentity));
}

// Ends a supervisor that failed after it was started: it and the command it may have started go
// together, so no untracked command comes up later and takes the port.
void stop_supervisor(platform::ChildProcess supervisor) {
  supervisor.kill(SIGKILL);
  supervisor.stdin_pipe().reset();
  supervisor.stdout_pipe().reset();
  platform::leave_to_waiter(std::move(supervisor));
}

}  // namespace

std::expected<Launched, std::string> launch(capture::Capture capture,
                                            const std::filesystem::path& log_directory,
                                            const SupervisorProgram& supervisor) {
  if (auto valid = capture.validate(); !valid) return std::unexpected(valid.error());

  // The request is encoded first, so a request the supervisor would refuse is never started.
  const std::filesystem::path log = relaunch_logs::new_log_path(log_directory);
  if (!base::is_valid_utf8(log.native())) return std::unexpected(kTransferFailed);
  const std::string request = request_text({std::move(capture), log.native()});
  if (request.size() > kRequestLimit) return std::unexpected(kRequestTooLarge);

  auto logs = relaunch_logs::LogDirectory::prepare(log_directory);
  if (!logs) return std::unexpected(logs.error());
  if (auto pruned = logs->prune(); !pruned) return std::unexpected(pruned.error());
  if (auto created = logs->create(log); !created) return std::unexpected(created.error());

  platform::SpawnRequest start;
  start.program = supervisor.path;
  start.argv = {supervisor.path, kSupervisorSwitch};
  start.environment = platform::current_environment();
  start.stdin_mode = platform::Stdio::Pipe;
  start.stdout_mode = platform::Stdio::Pipe;
  start.stderr_mode = platform::Stdio::Null;
  start.grouping = platform::Grouping::NewSession;
  auto started = platform::ChildProcess::spawn(start);
  if (!started) {
    const std::string& text = started.error();
    const std::size_t colon = text.rfind(": ");
    return std::unexpected(
        fmt::format("Unable to launch supervisor: {}", colon == std::string::npos ? text : text.substr(colon + 2)));
  }
  platform::ChildProcess child = std::move(*started);
  const auto deadline = steady_clock::now() + supervisor.reply_limit;

  if (!child.stdin_pipe()) {
    stop_supervisor(std::move(child));
    return std::unexpected("Supervisor input unavailable");
  }
  const auto written = platform::write_pipe(child.stdin_pipe().get(), request, deadline);
  child.stdin_pipe().reset();
  if (written.end == platform::WriteEnd::Deadline) {
    stop_supervisor(std::move(child));
    return std::unexpected(kNoResponse);
  }
  if (written.end == platform::WriteEnd::Error) {
    stop_supervisor(std::move(child));
    return std::unexpected(kTransferFailed);
  }

  if (!child.stdout_pipe()) {
    stop_supervisor(std::move(child));
    return std::unexpected("Supervisor output unavailable");
  }
  auto reply = read_reply_line(child.stdout_pipe().get(), deadline);
  if (!reply) {
    stop_supervisor(std::move(child));
    return std::unexpected(kNoResponse);
  }
  if (!*reply) {
    stop_supervisor(std::move(child));
    return std::unexpected(reply->error());
  }
  // The supervisor goes on alone; it is reaped whenever it ends.
  child.stdout_pipe().reset();
  platform::leave_to_waiter(std::move(child));
  return Launched{**reply, log};
}

}  // namespace kelvane::capture::supervisor
