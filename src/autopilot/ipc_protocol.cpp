/*
 * Gives client and server one definition of the socket's location, the JSON they exchange and the
 * timed write. The path is built and its directory vetted before either side makes an address from
 * it. Envelope and reply each have one record description that drives both writing and reading, so
 * the two directions can't drift apart. Failures come back as text or an errno for the caller to
 * pass on.
 */
#include "autopilot/ipc_protocol.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "base/json_record.hpp"
#include "capture/capture_json.hpp"
#include "platform/platform.hpp"
#include "records/process_identity_json.hpp"

namespace kelvane::autopilot::ipc {
namespace {

using Clock = std::chrono::steady_clock;

// Built once, on first use, and then shared. Because unknown keys are denied, a server without a
// newly added field refuses the whole envelope, so a new key needs both ends changed together.
const json::Record<Envelope>& envelope_record() {
  static const auto record = json::Record<Envelope>("Envelope")
                                 .required("version", &Envelope::version)
                                 .required("capture", &Envelope::capture)
                                 .defaulted("launch_root", &Envelope::launch_root)
                                 .deny_unknown();
  return record;
}

const json::Record<Reply>& reply_record() {
  static const auto record = json::Record<Reply>("Reply").optional("id", &Reply::id).optional("error", &Reply::error);
  return record;
}

// F_SETFL replaces the status flags, so the current ones are read first and kept. On failure errno
// is still set for write_stream to return.
bool make_non_blocking(int socket) {
  const int flags = ::fcntl(socket, F_GETFL);
  return flags >= 0 && (flags & O_NONBLOCK || ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0);
}

}  // namespace

std::string os_text(int error) { return std::generic_category().message(error); }

std::string to_text(const Envelope& envelope) { return json::write(envelope_record().write(envelope)); }

// Refuses in two stages: text that isn't JSON, then JSON that doesn't fit the record. Both become
// plain text, so a caller can't tell them apart by type.
template <class T>
std::expected<T, std::string> read_with(const json::Record<T>& record, std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(value.error());
  T out;
  if (auto status = record.read(*value, out); !status) return std::unexpected(status.error().text());
  return out;
}

std::expected<Envelope, std::string> read_envelope(std::string_view text) { return read_with(envelope_record(), text); }

std::string to_text(const Reply& reply) { return json::write(reply_record().write(reply)); }

std::expected<Reply, std::string> read_reply(std::string_view text) { return read_with(reply_record(), text); }

std::size_t longest_socket_path() { return sizeof(sockaddr_un::sun_path) - 1; }

sockaddr_un socket_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The extra byte is the terminating NUL. A path over the limit fills the whole array without
  // one, and the next line then overwrites the last byte to end it.
  std::memcpy(address.sun_path, path.c_str(), std::min(path.size(), longest_socket_path()) + 1);
  address.sun_path[longest_socket_path()] = '\0';
  return address;
}

// A base of "/tmp" or "/tmp/" gives the same result, "/tmp/kelvane-1000" for user 1000.
std::string directory_in(std::string_view base, std::uint32_t euid) {
  std::string directory(base);
  if (!directory.ends_with('/')) directory += '/';
  return fmt::format("{}kelvane-{}", directory, euid);
}

std::expected<std::string, std::string> socket_path_in(std::string_view base, std::uint32_t euid) {
  if (euid == 0) return std::unexpected(kRootRefused);
  const std::string directory = directory_in(base, euid);
  std::string path = directory + "/" + std::string(kSocketName);
  // A longer path would be cut short by the socket address; nothing is created for it.
  if (path.size() > longest_socket_path())
    return std::unexpected(fmt::format(fmt::runtime(kPathTooLong), path, longest_socket_path()));

  // An existing directory is no error here, since the checks below judge it the same way as a new
  // one.
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(fmt::format(fmt::runtime(kCreateFailed), os_text(errno)));
  // lstat doesn't follow a symbolic link, so a link at this name fails the directory test even if
  // its target would pass.
  struct stat metadata{};
  if (::lstat(directory.c_str(), &metadata) != 0) return std::unexpected(os_text(errno));
  // Mode 0755 leaves 055 under the mask and is refused; 0700 leaves 0 and passes.
  if (!S_ISDIR(metadata.st_mode) || (metadata.st_mode & 077) != 0 || metadata.st_uid != euid)
    return std::unexpected(kNotPrivate);
  return path;
}

std::expected<std::string, std::string> socket_path() {
  return socket_path_in(kProductBase, platform::current().effective_uid());
}

// Sends first and waits only when the socket takes no more. The deadline is one fixed instant, so
// partial writes don't extend it.
int write_stream(int socket, std::string_view bytes, Clock::time_point deadline) {
  if (!make_non_blocking(socket)) return errno;
  while (!bytes.empty()) {
    const ssize_t put = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (put > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(put));
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    // When ready, the break leaves only the switch and the loop sends the remaining bytes.
    switch (platform::wait_ready(socket, POLLOUT, deadline)) {
      case platform::Readiness::Ready:
        break;
      case platform::Readiness::Deadline:
        return ETIMEDOUT;
      case platform::Readiness::Failed:
        return errno;
    }
  }
  return 0;
}

}  // namespace kelvane::autopilot::ipc
