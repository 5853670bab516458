/*
 * Carries one capture to the local capture server and returns the id it answers or a text for the
 * user. Both submits look up the socket path first and then share one exchange: connect, check the
 * server's user, encode, write, read. A failing step ends the exchange with a text. Writing and
 * reading each get a fresh deadline, so a slow write takes nothing from the wait for the answer.
 */
#include "autopilot/ipc_client.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>

#include "autopilot/ipc_protocol.hpp"
#include "base/unique_fd.hpp"
#include "platform/platform.hpp"

namespace kelvane::autopilot::ipc {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

std::expected<std::string, std::string> send(const capture::Capture& capture,
                                             const std::optional<records::ProcessIdentity>& launch_root,
                                             const std::string& path) {
  // socket_address cuts a longer path short, so connect would try a different name.
  if (path.size() > longest_socket_path()) return std::unexpected(kNotRunning);
  const base::UniqueFd connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!connection) return std::unexpected(kNotRunning);
  // A server whose queue is full keeps connect waiting; it waits no longer than a write may.
  timeval limit{std::chrono::duration_cast<std::chrono::seconds>(kClientWriteLimit).count(), 0};
  (void)::setsockopt(connection.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  const sockaddr_un address = socket_address(path);
  int connected;
  do {
    connected = ::connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (connected != 0 && errno == EINTR);
  if (connected != 0) return std::unexpected(kNotRunning);

  // This comes before the write, so no byte of the context reaches another user's server; a peer
  // uid that can't be read counts as foreign.
  platform::Platform& system = platform::current();
  const auto server = system.peer_uid(connection.get());
  if (!server || *server != system.effective_uid()) return std::unexpected(kForeignServer);

  std::string request;
  try {
    request = to_text(Envelope{kProtocolVersion, capture, launch_root});
  } catch (...) {
    return std::unexpected(kEncodeFailed);
  }
  if (request.size() > kRequestLimit) return std::unexpected(kContextTooLarge);

  if (const int error = write_stream(connection.get(), request, Clock::now() + kClientWriteLimit); error != 0)
    return std::unexpected(os_text(error));
  // End of file is what tells the server the request is complete; without it the server would wait
  // out its read limit and report the request as incomplete.
  if (::shutdown(connection.get(), SHUT_WR) != 0) return std::unexpected(os_text(errno));

  const platform::DescriptorRead answer = platform::read_until(connection.get(), kReplyLimit, Clock::now() + kClientReadLimit);
  // The server finishes a slow registration even after this side gave up.
  if (answer.end == platform::ReadEnd::Deadline) return std::unexpected(kNoAnswer);
  if (answer.end == platform::ReadEnd::Error) return std::unexpected(os_text(answer.error));
  const auto reply = read_reply(answer.bytes);
  if (!reply) return std::unexpected(kInvalidResponse);
  // An id wins if both fields are set; a reply with neither still counts as a rejection.
  if (reply->id) return *reply->id;
  if (reply->error) return std::unexpected(*reply->error);
  return std::unexpected(kRejected);
}

std::expected<std::string, std::string> submit(const capture::Capture& capture) {
  const auto path = socket_path();
  if (!path) return std::unexpected(path.error());
  return send(capture, std::nullopt, *path);
}

// The identity takes pid first, the reverse of the parameters here. Its presence makes the server
// call observe_launch instead of register_capture.
std::expected<std::string, std::string> submit_launch(const capture::Capture& capture, std::uint64_t started_at,
                                                      std::uint32_t pid) {
  const auto path = socket_path();
  if (!path) return std::unexpected(path.error());
  return send(capture, records::ProcessIdentity{pid, started_at}, *path);
}

}  // namespace kelvane::autopilot::ipc
