#pragma once
// What the capture-socket tests share: an engine that records its calls, a raw client that sends
// any bytes, and a base directory that an unprivileged child can use.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "autopilot/ipc_protocol.hpp"
#include "autopilot/ipc_server.hpp"
#include "base/unique_fd.hpp"
#include "capture/capture.hpp"
#include "capture/capture_json.hpp"

namespace kelvane::autopilot::testing {

// Records "conflict <argv0>" and "launch <argv0> <pid> <startedAt>" and answers numbered ids, or
// refuses with `refusal` when it is set; waits `delay` before answering.
class RecordingEngine final : public ipc::CaptureEngine {
 public:
  std::expected<std::string, std::string> register_capture(const capture::Capture& capture) override {
    std::this_thread::sleep_for(delay);
    std::lock_guard lock(mutex);
    calls.push_back("conflict " + (capture.argv.empty() ? std::string() : capture.argv[0]));
    if (!refusal.empty()) return std::unexpected(refusal);
    return "conflict-" + std::to_string(calls.size());
  }
  std::expected<std::string, std::string> observe_launch(const capture::Capture& capture,
                                                         const records::ProcessIdentity& root) override {
    std::this_thread::sleep_for(delay);
    std::lock_guard lock(mutex);
    calls.push_back("launch " + (capture.argv.empty() ? std::string() : capture.argv[0]) + " " +
                    std::to_string(root.pid) + " " + std::to_string(root.startedAt));
    return "launch-" + std::to_string(calls.size());
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return calls;
  }

  std::mutex mutex;
  std::vector<std::string> calls;
  std::chrono::milliseconds delay{0};
  std::string refusal;
};

inline capture::Capture sample_capture() {
  capture::Capture capture;
  capture.argv = {"npm", "run", "dev"};
  capture.executable = "/usr/bin/npm";
  capture.cwd = "/w/shop";
  capture.env = {{"PATH", "/usr/bin"}};
  capture.error = "Error: listen EADDRINUSE: address already in use :::3000";
  capture.exitCode = 1;
  return capture;
}

inline std::string envelope_text(const std::string& capture_json, const std::string& rest = "") {
  return R"({"version":1,"capture":)" + capture_json + rest + "}";
}

inline base::UniqueFd connect_to(const std::string& path) {
  base::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un address = ipc::socket_address(path);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
  return socket;
}

// A socket bound at `path`, listening when `backlog` is given; invalid when that fails.
inline base::UniqueFd bound_at(const std::string& path, std::optional<int> backlog) {
  base::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un address = ipc::socket_address(path);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
  if (backlog && ::listen(socket.get(), *backlog) != 0) return {};
  return socket;
}

struct RawAnswer {
  std::string reply;
  double seconds = 0;  // from the first byte written to the end of the reply
  bool connected = false;
};

// Sends `bytes` (in pieces of `piece` bytes `pause` apart, from a thread of its own), shuts down the
// writing half unless `keep_open`, and reads what comes back until the server closes; `seconds` is
// when the server's answer ended, however far the writing got.
inline RawAnswer raw_exchange(const std::string& path, std::string_view bytes, bool keep_open = false,
                              std::size_t piece = 0, std::chrono::milliseconds pause = {}) {
  RawAnswer answer;
  const base::UniqueFd socket = connect_to(path);
  if (!socket) return answer;
  answer.connected = true;
  const auto started = std::chrono::steady_clock::now();
  if (piece == 0) piece = std::max<std::size_t>(bytes.size(), 1);
  const int fd = socket.get();
  std::thread writer([=] {
    for (std::size_t at = 0; at < bytes.size();) {
      const ssize_t put = ::send(fd, bytes.data() + at, std::min(piece, bytes.size() - at), MSG_NOSIGNAL);
      if (put <= 0) return;
      at += static_cast<std::size_t>(put);
      if (pause.count() > 0 && at < bytes.size()) std::this_thread::sleep_for(pause);
    }
    if (!keep_open) ::shutdown(fd, SHUT_WR);
  });
  std::string reply;
  char chunk[16'384];
  for (;;) {
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    reply.append(chunk, static_cast<std::size_t>(got));
  }
  answer.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  writer.join();
  answer.reply = reply;
  return answer;
}

// A directory under `parent` that an unprivileged user may create its capture directory in.
inline std::filesystem::path open_base(const std::filesystem::path& parent) {
  std::filesystem::permissions(parent, std::filesystem::perms(0755));
  const auto base = parent / "base";
  std::filesystem::create_directories(base);
  std::filesystem::permissions(base, std::filesystem::perms(01777));
  return base;
}

}  // namespace kelvane::autopilot::testing
