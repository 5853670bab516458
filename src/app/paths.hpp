#pragma once
// Where the application keeps its data and finds its resources.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "autopilot/ipc_protocol.hpp"

namespace kelvane::app {

struct AppPaths {
  std::filesystem::path data_dir;      // the platform's application-data directory
  // Why nothing may be kept in `data_dir` (another user's directory, say); absent when it is ours.
  std::optional<std::string> data_refused;
  std::filesystem::path resource_dir;  // <exe dir>/../share/kelvane, canonical
  std::filesystem::path executable;    // the running executable, as the system reports it
  // Where the capture directory "kelvane-{uid}" with the capture socket lives: /tmp in the
  // product, which has no switch for it; tests and harnesses choose one of their own in code, as
  // they choose their data directory.
  std::filesystem::path capture_base{autopilot::ipc::kProductBase};
};

// The application-data directory the platform names (not created here).
std::expected<std::filesystem::path, std::string> resolve_data_dir();

// The running executable's path as the platform reports it.
std::expected<std::filesystem::path, std::string> running_executable();

// `<dir of executable>/../share/kelvane`, resolved to its canonical path; it must exist.
std::expected<std::filesystem::path, std::string> resolve_resource_dir(const std::filesystem::path& executable);

}  // namespace kelvane::app
