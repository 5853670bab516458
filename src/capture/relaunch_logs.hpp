#pragma once
// The directory of relaunch logs: opened once per launch without following a link at its name,
// refused unless it is a directory of this user's own, made private through the opened directory,
// kept to at most 200 logs (the new one included), each a fresh "<uuid>.log" of mode 0600 created
// without following links. Everything after the opening goes through the opened directory, so a
// directory swapped for a link meanwhile is never written into or pruned.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

#include "base/unique_fd.hpp"

namespace kelvane::capture::relaunch_logs {

inline constexpr std::size_t kKeptLogs = 200;

class LogDirectory {
 public:
  // Creates the directory when missing (its missing parents too) and opens it. Refuses a link at
  // its name and anything that is not a directory owned by the effective user; sets the opened
  // directory's mode to 0700.
  static std::expected<LogDirectory, std::string> prepare(const std::filesystem::path& directory);

  const std::filesystem::path& path() const { return path_; }

  // Deletes the oldest relaunch logs (by modification time) so that at most kKeptLogs - 1 remain.
  // Only "<uuid>.log" entries are counted or touched, and only their names are removed; deletion
  // failures are ignored.
  std::expected<void, std::string> prune() const;

  // Creates the empty log exclusively, write-only, mode 0600, never through a link. The log is a
  // path from new_log_path for this directory; only its name is used.
  std::expected<void, std::string> create(const std::filesystem::path& log) const;

 private:
  LogDirectory(std::filesystem::path path, base::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::filesystem::path path_;
  base::UniqueFd fd_;
};

// A new log path in the directory (not created yet).
std::filesystem::path new_log_path(const std::filesystem::path& directory);

// Whether a directory entry name is a relaunch log's.
bool is_log_name(const std::string& name);

}  // namespace kelvane::capture::relaunch_logs
