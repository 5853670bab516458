/*
 * Turns the bytes of a connected socket into a Request and sends an answer back. read_head comes
 * first and leaves early body bytes in the Request; read_body then tops up that same Request to
 * the announced length. Both draw on receive, which takes an absolute deadline, so a peer sending
 * in small pieces gains no extra time. Nothing is kept between calls except in the Request and the
 * socket.
 */
#include "http.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include <fmt/format.h>

namespace kelvane::bridge {
namespace {

std::string lower(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative char values,
  // which bytes above 127 can be.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return std::string(text);
}

// Receives what is there, waiting no later than `deadline`.
std::expected<std::size_t, ReadFailure> receive(int fd, char* buffer, std::size_t size, Deadline deadline) {
  while (true) {
    // Recomputed on each pass, so retries after EINTR or EAGAIN use up the same deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Must come before poll, where a negative timeout would mean waiting without limit. The cast
    // truncates, so less than one millisecond left counts as timed out.
    if (left.count() <= 0) return std::unexpected(ReadFailure::TimedOut);
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) return std::unexpected(ReadFailure::Closed);
    if (polled == 0) return std::unexpected(ReadFailure::TimedOut);
    // MSG_DONTWAIT keeps a false readiness report from blocking past the deadline; EAGAIN then
    // leads back to poll.
    const ssize_t got = ::recv(fd, buffer, size, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return std::unexpected(ReadFailure::Closed);
    return static_cast<std::size_t>(got);
  }
}

}  // namespace

std::expected<Request, ReadFailure> read_head(int fd, Deadline deadline) {
  std::string buffer;
  std::size_t head_end = std::string::npos;
  char chunk[8192];
  // Searches the whole buffer again, so a blank line split between two chunks is still found.
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (buffer.size() > kMaxHeaderBytes) return std::unexpected(ReadFailure::Malformed);
    auto got = receive(fd, chunk, sizeof chunk, deadline);
    if (!got) return std::unexpected(got.error());
    buffer.append(chunk, *got);
  }
  // The last chunk can carry the end of the head past the limit: 65536 bytes pass the check in the
  // loop, and up to 8192 more may follow.
  if (head_end > kMaxHeaderBytes) return std::unexpected(ReadFailure::Malformed);
  Request request;
  std::string_view head(buffer.data(), head_end);
  const auto line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  const auto first_space = request_line.find(' ');
  const auto second_space = request_line.find(' ', first_space + 1);
  if (first_space == std::string_view::npos || second_space == std::string_view::npos)
    return std::unexpected(ReadFailure::Malformed);
  request.method = std::string(request_line.substr(0, first_space));
  // For "POST /ipc HTTP/1.1" the spaces are at 4 and 9, so the target is the 4 characters from
  // index 5.
  request.target = std::string(request_line.substr(first_space + 1, second_space - first_space - 1));
  std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    // The last header line has no line break of its own, since head stops before the blank line.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::unexpected(ReadFailure::Malformed);
    std::string name = lower(std::string(line.substr(0, colon)));
    // The checks and the body's length read one value each: a second one could disagree.
    const bool single = name == "host" || name == "content-length" || name == "x-kelvane-token";
    if (single && request.headers.contains(name)) return std::unexpected(ReadFailure::Repeated);
    // For names outside the single set, a later value replaces an earlier one.
    request.headers[std::move(name)] = trim(line.substr(colon + 1));
  }
  // An absent header and an empty value look the same here, and both leave content_length at 0.
  if (const std::string value = request.header("content-length"); !value.empty()) {
    // Nine digits at most keep the value within 999999999, so std::stoul cannot throw.
    if (!std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isdigit(c); }) || value.size() > 9)
      return std::unexpected(ReadFailure::Malformed);
    request.content_length = std::stoul(value);
    if (request.content_length > kMaxBodyBytes) return std::unexpected(ReadFailure::Malformed);
  }
  request.body = buffer.substr(head_end + 4);
  return request;
}

std::expected<void, ReadFailure> read_body(int fd, Request& request, Deadline deadline) {
  char chunk[8192];
  while (request.body.size() < request.content_length) {
    auto got = receive(fd, chunk, sizeof chunk, deadline);
    if (!got) return std::unexpected(got.error());
    request.body.append(chunk, *got);
  }
  // The last chunk may run past the announced length; the loop guarantees at least that many
  // bytes, so this only cuts.
  request.body.resize(request.content_length);
  return {};
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the process.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

bool write_all(int fd, std::string_view head, std::string_view body) {
  while (!head.empty()) {
    iovec parts[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(body.data()), body.size()}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = body.empty() ? 1 : 2;
    const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    const auto done = static_cast<std::size_t>(sent);
    // With a 100-byte head, 60 bytes sent leave 40 of it for the next pass; if that pass sends
    // 240, the body has lost its first 200.
    if (done < head.size()) {
      head.remove_prefix(done);
      continue;
    }
    body.remove_prefix(done - head.size());
    head = {};
  }
  return write_all(fd, body);
}

std::string response_head(int status, std::string_view reason, const std::map<std::string, std::string>& headers,
                          std::optional<std::size_t> content_length) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, reason);
  for (const auto& [name, value] : headers) head += fmt::format("{}: {}\r\n", name, value);
  // Without a length the header is left out, and the close of the connection marks the end of the
  // body.
  if (content_length) head += fmt::format("Content-Length: {}\r\n", *content_length);
  head += "Connection: close\r\nCache-Control: no-store\r\n\r\n";
  return head;
}

}  // namespace kelvane::bridge
