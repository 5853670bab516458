#pragma once
// A deliberately small HTTP/1.1 reader and writer for the loopback test bridge:
// one request per connection, bounded header and body sizes, each part read under a deadline.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>

namespace kelvane::bridge {

struct Request {
  std::string method;
  std::string target;  // path and query as sent
  std::map<std::string, std::string> headers;  // names lower-cased
  std::size_t content_length = 0;
  std::string body;  // after read_head: whatever of the body came with the head
  std::string header(const std::string& lower_name) const {
    const auto found = headers.find(lower_name);
    return found == headers.end() ? std::string() : found->second;
  }
};

inline constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
inline constexpr std::size_t kMaxBodyBytes = 8 * 1024 * 1024;
// A connection that has not sent its whole head by then is closed, so silent or trickling
// connections cannot hold the bridge's connection slots.
inline constexpr std::chrono::seconds kHeadTime{5};
// The body, once the head was accepted, must arrive within this.
inline constexpr std::chrono::seconds kBodyTime{10};

enum class ReadFailure : std::uint8_t {
  Malformed,  // not a request this reader takes, or over a size limit
  Repeated,   // Host, Content-Length or X-Kelvane-Token given twice
  TimedOut,
  Closed,     // the peer went away or the connection failed
};

using Deadline = std::chrono::steady_clock::time_point;

// Reads the request line and headers from a connected socket, nothing of the body beyond what
// arrived with them, so the caller can check the head before taking the body.
std::expected<Request, ReadFailure> read_head(int fd, Deadline deadline);

// Reads the rest of the body that the head announced.
std::expected<void, ReadFailure> read_body(int fd, Request& request, Deadline deadline);

// Writes all of `bytes`; false when the peer went away.
bool write_all(int fd, std::string_view bytes);

// Writes all of `head` and then all of `body` without joining them first; false when the peer
// went away.
bool write_all(int fd, std::string_view head, std::string_view body);

std::string response_head(int status, std::string_view reason, const std::map<std::string, std::string>& headers,
                          std::optional<std::size_t> content_length);

}  // namespace kelvane::bridge
