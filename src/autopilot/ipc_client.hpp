#pragma once
// The shell wrapper's end of the capture socket: one connection per submission, to a server of
// the same effective user only.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "capture/capture.hpp"
#include "records/process_identity.hpp"

namespace kelvane::autopilot::ipc {

inline constexpr const char* kNotRunning = "Open Kelvane and enable Conflict Autopilot to receive this conflict.";
inline constexpr const char* kForeignServer = "Capture server belongs to another user; context was not sent.";
inline constexpr const char* kEncodeFailed = "Unable to encode command context";
inline constexpr const char* kContextTooLarge = "Command context is too large to capture safely.";
inline constexpr const char* kInvalidResponse = "Invalid capture response";
inline constexpr const char* kRejected = "Capture was rejected";
inline constexpr const char* kNoAnswer =
    "Kelvane did not answer in time. The conflict may still appear in Conflict Autopilot.";

// One exchange with the server at `path`: the id it answered, or the text to show the user.
std::expected<std::string, std::string> send(const capture::Capture& capture,
                                             const std::optional<records::ProcessIdentity>& launch_root,
                                             const std::string& path);

// A conflict capture to the product's socket: the conflict id, or the text to show.
std::expected<std::string, std::string> submit(const capture::Capture& capture);

// A launch notice for the command started as {pid, started_at}: the launch-context id, or why not.
std::expected<std::string, std::string> submit_launch(const capture::Capture& capture, std::uint64_t started_at,
                                                      std::uint32_t pid);

}  // namespace kelvane::autopilot::ipc
