#pragma once
// The application's end of the capture socket: one thread that serves one connection at a time,
// each carrying a conflict capture or a launch notice from a shell wrapper of the same user.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/unique_fd.hpp"
#include "capture/capture.hpp"
#include "records/process_identity.hpp"

namespace kelvane::autopilot::ipc {

inline constexpr const char* kForeignSocket = "The capture socket path is not owned by this user.";
inline constexpr const char* kAnotherInstance =
    "Another Kelvane instance is handling shell captures. Close it before enabling this instance.";
inline constexpr const char* kInspectFailed = "Unable to inspect the existing capture socket: {}";
inline constexpr const char* kStartFailed = "Unable to start shell capture: {}";
inline constexpr const char* kIncomplete = "Incomplete capture request";
inline constexpr const char* kTooLarge = "Capture request exceeds the size limit";
inline constexpr const char* kInvalidRequest = "Invalid capture request";
inline constexpr const char* kUnsupportedVersion = "Unsupported shell integration version";
inline constexpr const char* kEngineFailed = "Kelvane failed while handling this capture.";

// What the server hands its requests to. Called on the server's thread, one call at a time.
class CaptureEngine {
 public:
  virtual ~CaptureEngine() = default;
  // A failed command's capture: the id of the conflict recorded, or the refusal to show.
  virtual std::expected<std::string, std::string> register_capture(const capture::Capture& capture) = 0;
  // A command that has just started as `root`: the id of its launch context, or why not.
  virtual std::expected<std::string, std::string> observe_launch(const capture::Capture& capture,
                                                                 const records::ProcessIdentity& root) = 0;
};

// A running server. While it lives it holds the socket's lock file exclusively and a shared lock
// on the capture directory (so directory cleaners leave it alone); going away stops the thread
// after the connection in hand and releases both. Every descriptor it holds is close-on-exec.
class CaptureServer {
 public:
  ~CaptureServer();
  CaptureServer(const CaptureServer&) = delete;
  CaptureServer& operator=(const CaptureServer&) = delete;

  const std::string& path() const { return path_; }

 private:
  friend std::expected<std::unique_ptr<CaptureServer>, std::string> start_in(std::string_view base,
                                                                             std::shared_ptr<CaptureEngine> engine);
  CaptureServer() = default;
  void serve();

  std::string path_;
  std::uint32_t uid_ = 0;
  std::shared_ptr<CaptureEngine> engine_;
  base::UniqueFd directory_;
  base::UniqueFd lock_;
  base::UniqueFd listener_;
  base::UniqueFd stop_;  // a wake descriptor; readable once the server is to stop
  std::thread thread_;
};

// Prepares the socket under `base` for this process's effective user and starts serving it.
std::expected<std::unique_ptr<CaptureServer>, std::string> start_in(std::string_view base,
                                                                   std::shared_ptr<CaptureEngine> engine);

// The product's server under /tmp, kept for the rest of the process's life.
std::expected<void, std::string> start(std::shared_ptr<CaptureEngine> engine);

}  // namespace kelvane::autopilot::ipc
