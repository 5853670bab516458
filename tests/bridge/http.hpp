#pragma once
// A deliberately small HTTP/1.1 reader and writer for the loopback test bridge:
// one request per connection, bounded header and body sizes.
#include <cstddef>
#include <map>
#include <optional>
#include <string>

namespace kelvane::bridge {

struct Request {
  std::string method;
  std::string target;  // path and query as sent
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string header(const std::string& lower_name) const {
    const auto found = headers.find(lower_name);
    return found == headers.end() ? std::string() : found->second;
  }
};

inline constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
inline constexpr std::size_t kMaxBodyBytes = 8 * 1024 * 1024;

// Reads one request from a connected socket; nullopt on a malformed or oversized one.
std::optional<Request> read_request(int fd);

// Writes all of `bytes`; false when the peer went away.
bool write_all(int fd, std::string_view bytes);

std::string response_head(int status, std::string_view reason, const std::map<std::string, std::string>& headers,
                          std::optional<std::size_t> content_length);

}  // namespace kelvane::bridge
