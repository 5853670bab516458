#pragma once
// The directory of relaunch logs: made private on every launch, kept to at most 200 logs (the new
// one included), each a fresh "<uuid>.log" of mode 0600 created without following links.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace kelvane::capture::relaunch_logs {

inline constexpr std::size_t kKeptLogs = 200;

// Creates the directory with its parents and sets it to mode 0700.
std::expected<void, std::string> prepare_directory(const std::filesystem::path& directory);

// Deletes the oldest relaunch logs (by modification time) so that at most kKeptLogs - 1 remain.
// Only "<uuid>.log" entries are counted or touched; deletion failures are ignored.
std::expected<void, std::string> prune(const std::filesystem::path& directory);

// A new log path in the directory (not created yet).
std::filesystem::path new_log_path(const std::filesystem::path& directory);

// Creates the empty log exclusively, write-only, mode 0600, never through a link.
std::expected<void, std::string> create(const std::filesystem::path& log);

// Whether a directory entry name is a relaunch log's.
bool is_log_name(const std::string& name);

}  // namespace kelvane::capture::relaunch_logs
