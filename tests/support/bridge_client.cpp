/*
 * Starts the bridge as a child process and talks to it over loopback HTTP. The constructor must
 * read the bridge's first output line before anything else can work, because that line carries the
 * port for connect() and the token that invoke() sends. Each invoke() opens its own connection,
 * sends one request and reads until the announced body is complete. The child's standard input
 * stays open as its sign to keep running; stop() closes it, and the destructor kills the child if
 * that is not enough.
 */
#include "support/bridge_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <csignal>
#include <stdexcept>

#include "base/unique_fd.hpp"

namespace kelvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Gathers output until the first newline, since the line may arrive in pieces, and drops whatever
// follows it. A read that brings nothing throws.
std::string first_line(int fd, std::chrono::seconds wait) {
  std::string text;
  // One deadline covers all the reads, so a bridge that prints slowly without a newline cannot
  // extend the wait.
  const auto deadline = Clock::now() + wait;
  while (text.find('\n') == std::string::npos) {
    auto read = platform::read_until(fd, 1, deadline);
    if (read.bytes.empty()) throw std::runtime_error("the bridge printed no address");
    text += read.bytes;
  }
  return text.substr(0, text.find('\n'));
}

}  // namespace

BridgeProcess::BridgeProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                             std::chrono::seconds wait) {
  auto child = platform::ChildProcess::spawn({.program = argv.front(),
                                          .argv = argv,
                                          .environment = environment,
                                          .stdin_mode = platform::Stdio::Pipe,
                                          .stdout_mode = platform::Stdio::Pipe,
                                          .stderr_mode = platform::Stdio::Inherit});
  if (!child) throw std::runtime_error(child.error());
  child_.emplace(std::move(*child));
  const auto address = nlohmann::json::parse(first_line(child_->stdout_pipe().get(), wait));
  token_ = address["token"].get<std::string>();
  const std::string url = address["url"].get<std::string>();
  port_ = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

BridgeProcess::~BridgeProcess() {
  if (!stop()) child_->kill(SIGKILL);
}

bool BridgeProcess::stop() {
  // The bridge sees the end of its input and is expected to exit by itself within the ten seconds
  // below.
  child_->stdin_pipe().reset();
  return child_->wait_until(Clock::now() + std::chrono::seconds(10)).has_value();
}

base::UniqueFd BridgeProcess::connect() const {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port_);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("cannot connect to the bridge");
  return fd;
}

nlohmann::json BridgeProcess::invoke(const std::string& command, const nlohmann::json& args,
                                     std::chrono::seconds wait) const {
  const base::UniqueFd fd = connect();
  const std::string body = nlohmann::json{{"cmd", command}, {"args", args}}.dump();
  const std::string request = "POST /ipc HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                              "\r\nX-Kelvane-Token: " + token_ +
                              "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
  // would end the test program. A partial send counts as a failure too.
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    throw std::runtime_error("cannot send to the bridge");

  std::string reply;
  const auto deadline = Clock::now() + wait;
  char chunk[8192];
  for (;;) {
    const std::size_t head_end = reply.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::string head = reply.substr(0, head_end);
      // Header names may come in any case, so a copy of the head is lowered for the search. The
      // body in reply keeps its case.
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const std::size_t length_at = head.find("content-length:");
      if (length_at != std::string::npos) {
        const std::size_t length = std::stoul(head.substr(length_at + 15));
        // The 4 is the blank line that ends the head. With head_end 60 and a length of 20, parsing
        // waits for 84 bytes.
        if (reply.size() >= head_end + 4 + length) return nlohmann::json::parse(reply.substr(head_end + 4, length));
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) throw std::runtime_error("the bridge did not answer " + command);
    pollfd ready{fd.get(), POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the deadline decides whether to
    // go on.
    if (::poll(&ready, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t got = ::recv(fd.get(), chunk, sizeof chunk, 0);
    // Reaching this means the connection failed or closed before a full body was read. A reply
    // without Content-Length ends here too, or at the deadline, and the message shows what had
    // arrived.
    if (got <= 0) throw std::runtime_error("the bridge closed without an answer to " + command + ": " + reply);
    reply.append(chunk, static_cast<std::size_t>(got));
  }
}

}  // namespace kelvane::testing
