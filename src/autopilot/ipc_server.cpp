#include "autopilot/ipc_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "autopilot/ipc_protocol.hpp"
#include "platform/deadline_io.hpp"
#include "platform/platform.hpp"
#include "platform/wake_descriptor.hpp"

namespace kelvane::autopilot::ipc {
namespace {

// Tells the engine whether waiting fails. A wait may fail for want of descriptors, and the
// sanitizers' check of the engine's dynamic type needs descriptors of its own: that one check is
// left out of this call.
__attribute__((no_sanitize("vptr"))) void report_serving(CaptureEngine& engine, std::optional<std::string> text) {
  engine.serving_failed(std::move(text));
}

using Clock = std::chrono::steady_clock;

std::unexpected<std::string> start_failure(int error) {
  return std::unexpected(fmt::format(fmt::runtime(kStartFailed), os_text(error)));
}

// What is at the socket path: nothing in the way, a live server, or why starting must stop. A dead
// server's socket is removed.
std::expected<void, std::string> clear_stale(const std::string& path, std::uint32_t uid) {
  struct stat metadata{};
  if (::lstat(path.c_str(), &metadata) != 0) return {};
  if (!S_ISSOCK(metadata.st_mode) || metadata.st_uid != uid) return std::unexpected(kForeignSocket);

  // A non-blocking probe: a listener whose queue is full answers EAGAIN at once instead of
  // holding start-up.
  const base::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe) return std::unexpected(fmt::format(fmt::runtime(kInspectFailed), os_text(errno)));
  const sockaddr_un address = socket_address(path);
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 || errno == EAGAIN)
    return std::unexpected(kAnotherInstance);
  if (errno != ECONNREFUSED && errno != ENOENT)
    return std::unexpected(fmt::format(fmt::runtime(kInspectFailed), os_text(errno)));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_text(errno));
  return {};
}

int millis_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
}

std::string reply_text(const std::expected<std::string, std::string>& outcome) {
  Reply reply;
  if (outcome)
    reply.id = *outcome;
  else
    reply.error = outcome.error();
  return to_text(reply);
}

// A connection whose request is still coming.
struct Reading {
  base::UniqueFd connection;
  std::string bytes;
  Clock::time_point deadline;
};

// Takes in what has arrived on a non-blocking connection: how the request ended (its writer shut
// down, one byte more than the limit came, a read failed), or none while more may come.
std::optional<platform::ReadEnd> read_arrived(Reading& reading) {
  char chunk[16'384];
  for (;;) {
    const std::size_t want = std::min(sizeof chunk, kRequestLimit + 1 - reading.bytes.size());
    const ssize_t got = ::recv(reading.connection.get(), chunk, want, 0);
    if (got > 0) {
      reading.bytes.append(chunk, static_cast<std::size_t>(got));
      if (reading.bytes.size() > kRequestLimit) return platform::ReadEnd::Limit;
      continue;
    }
    if (got == 0) return platform::ReadEnd::Eof;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return platform::ReadEnd::Error;
  }
}

// One request's outcome: the id of what the engine made, or the text the wrapper shows.
std::expected<std::string, std::string> handle(const Reading& request, platform::ReadEnd end, CaptureEngine& engine) {
  if (end == platform::ReadEnd::Error || end == platform::ReadEnd::Deadline) return std::unexpected(kIncomplete);
  if (request.bytes.size() > kRequestLimit) return std::unexpected(kTooLarge);
  const auto envelope = read_envelope(request.bytes);
  if (!envelope) return std::unexpected(kInvalidRequest);
  if (envelope->version != kProtocolVersion) return std::unexpected(kUnsupportedVersion);
  try {
    if (envelope->launch_root) return engine.observe_launch(envelope->capture, *envelope->launch_root);
    return engine.register_capture(envelope->capture);
  } catch (...) {
    return std::unexpected(kEngineFailed);
  }
}

}  // namespace

std::expected<std::unique_ptr<CaptureServer>, std::string> start_in(std::string_view base,
                                                                   std::shared_ptr<CaptureEngine> engine) {
  const std::uint32_t uid = platform::current().effective_uid();
  auto path = socket_path_in(base, uid);
  if (!path) return std::unexpected(path.error());

  std::unique_ptr<CaptureServer> server(new CaptureServer());
  server->path_ = *path;
  server->uid_ = uid;
  server->engine_ = std::move(engine);
  const std::string directory = directory_in(base, uid);

  // Directory cleaners skip a directory someone holds a lock on; without the lock captures still work.
  server->directory_.reset(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (server->directory_) (void)::flock(server->directory_.get(), LOCK_SH | LOCK_NB);

  // Two instances starting together meet here first, so neither removes the other's live socket.
  const std::string lock_path = directory + "/" + std::string(kLockName);
  const auto foreign_lock = [&] { return std::unexpected(fmt::format(fmt::runtime(kForeignLock), lock_path)); };
  server->lock_.reset(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (!server->lock_) return errno == ELOOP ? foreign_lock() : start_failure(errno);
  struct stat lock_metadata{};
  if (::fstat(server->lock_.get(), &lock_metadata) != 0) return start_failure(errno);
  if (!S_ISREG(lock_metadata.st_mode) || lock_metadata.st_uid != uid) return foreign_lock();
  if (::flock(server->lock_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::unexpected(kAnotherInstance);
    return start_failure(errno);
  }

  if (auto cleared = clear_stale(server->path_, uid); !cleared) return std::unexpected(cleared.error());

  server->listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!server->listener_) return start_failure(errno);
  const sockaddr_un address = socket_address(server->path_);
  if (::bind(server->listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return start_failure(errno);
  if (::chmod(server->path_.c_str(), 0600) != 0) return std::unexpected(os_text(errno));
  if (::listen(server->listener_.get(), SOMAXCONN) != 0) return start_failure(errno);

  server->stop_ = platform::open_wake_descriptor();
  if (!server->stop_) return start_failure(errno);
  try {
    server->thread_ = std::thread([raw = server.get()] { raw->serve(); });
  } catch (const std::system_error&) {
    return std::unexpected(fmt::format(fmt::runtime(kStartFailed), "failed to spawn thread"));
  }
  return server;
}

std::expected<void, std::string> start(std::shared_ptr<CaptureEngine> engine) {
  auto server = start_in(kProductBase, std::move(engine));
  if (!server) return std::unexpected(server.error());
  // Serves, and holds its locks, until the process ends.
  (void)server->release();
  return {};
}

CaptureServer::~CaptureServer() {
  if (thread_.joinable()) {
    platform::wake(stop_.get());
    thread_.join();
  }
}

void CaptureServer::serve() {
  std::vector<Reading> reading;  // oldest first
  bool failing = false;
  // The loop never ends while the server lives: a failed wait is reported as the connection
  // error and tried again a moment later.
  for (;;) {
    try {
      std::vector<pollfd> waits;
      waits.push_back({stop_.get(), POLLIN, 0});
      waits.push_back({reading.size() < kConnectionsAtOnce ? listener_.get() : -1, POLLIN, 0});
      for (const Reading& request : reading) waits.push_back({request.connection.get(), POLLIN, 0});
      const int timeout = reading.empty() ? -1 : millis_until(reading.front().deadline);
      if (::poll(waits.data(), waits.size(), timeout) < 0) {
        if (errno == EINTR) continue;
        report_serving(*engine_, fmt::format(fmt::runtime(kServerFailing), os_text(errno)));
        failing = true;
        ::poll(nullptr, 0, 100);
        continue;
      }
      if (failing) report_serving(*engine_, std::nullopt);
      failing = false;
      if (waits[0].revents != 0) return;

      // Complete requests are answered in the order their connections came.
      const auto now = Clock::now();
      std::vector<Reading> waiting;
      for (std::size_t i = 0; i < reading.size(); ++i) {
        Reading& request = reading[i];
        std::optional<platform::ReadEnd> end;
        try {
          if (waits[i + 2].revents != 0) end = read_arrived(request);
          if (!end && now >= request.deadline) end = platform::ReadEnd::Deadline;
          if (!end) {
            waiting.push_back(std::move(request));
            continue;
          }
          const std::string reply = reply_text(handle(request, *end, *engine_));
          (void)write_stream(request.connection.get(), reply, Clock::now() + kServerWriteLimit);
        } catch (...) {
          // One connection's failure ends only that connection.
        }
      }
      reading = std::move(waiting);

      if ((waits[1].revents & POLLIN) == 0) continue;
      base::UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!connection) {
        // Out of descriptors, say: give the system a moment instead of spinning.
        if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN) ::poll(nullptr, 0, 10);
        continue;
      }
      const auto peer = platform::current().peer_uid(connection.get());
      if (!peer || *peer != uid_) continue;  // closed without a word
      // Each connection's deadline runs from its own acceptance; they come in order, so the
      // first one waiting is always the first to run out.
      reading.push_back({std::move(connection), {}, Clock::now() + kServerReadLimit});
    } catch (...) {
      // Nothing is kept from a failed round but the connections still being read.
      ::poll(nullptr, 0, 10);
    }
  }
}

}  // namespace kelvane::autopilot::ipc
