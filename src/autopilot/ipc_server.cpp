#include "autopilot/ipc_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "autopilot/ipc_protocol.hpp"
#include "platform/platform.hpp"
#include "platform/wake_descriptor.hpp"

namespace kelvane::autopilot::ipc {
namespace {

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

std::string reply_text(const std::expected<std::string, std::string>& outcome) {
  Reply reply;
  if (outcome)
    reply.id = *outcome;
  else
    reply.error = outcome.error();
  return to_text(reply);
}

// One request's outcome: the id of what the engine made, or the text the wrapper shows.
std::expected<std::string, std::string> handle(int connection, CaptureEngine& engine) {
  const platform::DescriptorRead request = platform::read_until(connection, kRequestLimit + 1, Clock::now() + kServerReadLimit);
  if (request.end == platform::ReadEnd::Error || request.end == platform::ReadEnd::Deadline) return std::unexpected(kIncomplete);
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
  server->lock_.reset(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (!server->lock_) return start_failure(errno);
  struct stat lock_metadata{};
  if (::fstat(server->lock_.get(), &lock_metadata) != 0) return start_failure(errno);
  if (!S_ISREG(lock_metadata.st_mode) || lock_metadata.st_uid != uid) return std::unexpected(kForeignSocket);
  if (::flock(server->lock_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::unexpected(kAnotherInstance);
    return start_failure(errno);
  }

  if (auto cleared = clear_stale(server->path_, uid); !cleared) return std::unexpected(cleared.error());

  server->listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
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
  try {
    for (;;) {
      pollfd waits[2] = {{listener_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      if (::poll(waits, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (waits[1].revents != 0) return;
      if ((waits[0].revents & POLLIN) == 0) continue;
      const base::UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection) {
        // Out of descriptors, say: give the system a moment instead of spinning.
        if (errno != EINTR && errno != ECONNABORTED) ::poll(nullptr, 0, 10);
        continue;
      }
      try {
        const auto peer = platform::current().peer_uid(connection.get());
        if (!peer || *peer != uid_) continue;  // closed without a word
        const std::string reply = reply_text(handle(connection.get(), *engine_));
        (void)write_stream(connection.get(), reply, Clock::now() + kServerWriteLimit);
      } catch (...) {
        // One connection's failure ends only that connection.
      }
    }
  } catch (...) {
  }
}

}  // namespace kelvane::autopilot::ipc
