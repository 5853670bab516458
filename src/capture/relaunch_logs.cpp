#include "capture/relaunch_logs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include "base/utf8.hpp"
#include "base/uuid.hpp"

namespace kelvane::capture::relaunch_logs {
namespace fs = std::filesystem;

namespace {

struct LogEntry {
  fs::path path;
  std::optional<fs::file_time_type> modified;
};

}  // namespace

bool is_log_name(const std::string& name) {
  if (name.size() <= 4 || !name.ends_with(".log")) return false;
  const std::string stem = name.substr(0, name.size() - 4);
  return base::is_valid_utf8(stem) && base::is_uuid(stem);
}

std::expected<void, std::string> prepare_directory(const fs::path& directory) {
  std::error_code error;
  fs::create_directories(directory, error);
  if (error) return std::unexpected(error.message());
  fs::permissions(directory, fs::perms::owner_all, fs::perm_options::replace, error);
  if (error) return std::unexpected(error.message());
  return {};
}

std::expected<void, std::string> prune(const fs::path& directory) {
  std::error_code error;
  fs::directory_iterator entries(directory, error);
  if (error) return std::unexpected(error.message());
  std::vector<LogEntry> logs;
  for (fs::directory_iterator end; entries != end; entries.increment(error)) {
    if (error) break;
    const fs::path& path = entries->path();
    if (!is_log_name(path.filename().string())) continue;
    std::error_code time_error;
    const auto modified = fs::last_write_time(path, time_error);
    logs.push_back({path, time_error ? std::nullopt : std::optional(modified)});
  }
  if (logs.size() < kKeptLogs) return {};
  std::stable_sort(logs.begin(), logs.end(), [](const LogEntry& a, const LogEntry& b) {
    if (a.modified && b.modified) return *a.modified > *b.modified;
    return a.modified.has_value() && !b.modified.has_value();
  });
  for (std::size_t index = kKeptLogs - 1; index < logs.size(); ++index) {
    std::error_code ignored;
    fs::remove(logs[index].path, ignored);
  }
  return {};
}

fs::path new_log_path(const fs::path& directory) { return directory / (base::new_uuid() + ".log"); }

std::expected<void, std::string> create(const fs::path& log) {
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::generic_category().message(errno));
  ::close(fd);
  return {};
}

}  // namespace kelvane::capture::relaunch_logs
