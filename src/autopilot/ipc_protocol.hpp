#pragma once
// What both ends of the capture socket share: where it lives, the request and reply records, the
// limits and the writes that each run under one total deadline (reads are `platform::read_until`).
//
// The socket is "autopilot.sock" in the private per-user directory "{base}/kelvane-{euid}" (base
// "/tmp" in the product). One request per connection: the client writes an envelope, shuts down
// its writing half and reads one reply; the server closes the connection after replying.
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "capture/capture.hpp"
#include "platform/deadline_io.hpp"
#include "records/process_identity.hpp"

namespace kelvane::autopilot::ipc {

inline constexpr std::string_view kProductBase = "/tmp";
inline constexpr std::string_view kSocketName = "autopilot.sock";
// Held exclusively by the serving application for its whole life.
inline constexpr std::string_view kLockName = "autopilot.lock";
inline constexpr std::uint8_t kProtocolVersion = 1;
inline constexpr std::size_t kRequestLimit = 524'288;
inline constexpr std::size_t kReplyLimit = 16'384;
inline constexpr auto kServerReadLimit = std::chrono::seconds(2);
inline constexpr auto kServerWriteLimit = std::chrono::seconds(2);
inline constexpr auto kClientReadLimit = std::chrono::seconds(5);
inline constexpr auto kClientWriteLimit = std::chrono::seconds(3);

inline constexpr const char* kRootRefused =
    "Shell capture is disabled for root. Run Kelvane and your development command as a normal user.";
inline constexpr const char* kCreateFailed = "Unable to create private capture directory: {}";
inline constexpr const char* kNotPrivate =
    "The capture directory is not a private, same-user directory. Integration was disabled.";
inline constexpr const char* kPathTooLong =
    "The capture socket path {} is longer than a Unix socket path may be ({} bytes). Integration was disabled.";

struct Envelope {
  std::uint8_t version = kProtocolVersion;
  capture::Capture capture;
  std::optional<records::ProcessIdentity> launch_root;  // a launch notice when present
};

struct Reply {
  std::optional<std::string> id;
  std::optional<std::string> error;
};

// The envelope as compact JSON, keys version, capture, launch_root.
std::string to_text(const Envelope& envelope);
// The server's reading: keys in any order, launch_root may be left out, no other key, no key
// twice; or the positional array of the three whose last may be left out.
std::expected<Envelope, std::string> read_envelope(std::string_view text);

// The reply as compact JSON, keys id, error, both always written.
std::string to_text(const Reply& reply);
// The client's reading: a missing key is null, other keys are ignored, a key twice is refused.
std::expected<Reply, std::string> read_reply(std::string_view text);

// The capture directory of `euid` under `base`.
std::string directory_in(std::string_view base, std::uint32_t euid);

// The socket path under `base` for `euid`: refuses root and a path too long for a Unix socket,
// creates the directory (mode 0700, not its parents) unless it exists, and accepts it only as a
// real directory of `euid` without group or other permission bits; it is never repaired.
std::expected<std::string, std::string> socket_path_in(std::string_view base, std::uint32_t euid);
// The product's socket path: under /tmp for this process's effective user.
std::expected<std::string, std::string> socket_path();

// The longest socket path a Unix socket address holds with its terminating NUL.
std::size_t longest_socket_path();

// The Unix socket address of `path`, which must be at most longest_socket_path() bytes.
sockaddr_un socket_address(const std::string& path);

// Writes all of `bytes` before the deadline; 0, ETIMEDOUT when the deadline passed, or the errno of
// the failed write (EPIPE when the peer has gone; no SIGPIPE is raised). The socket is switched to
// non-blocking mode.
int write_stream(int socket, std::string_view bytes, std::chrono::steady_clock::time_point deadline);

// The operating system's text for an errno.
std::string os_text(int error);

}  // namespace kelvane::autopilot::ipc
