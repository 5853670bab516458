/*
 * Keeps a bounded directory of log files, working through one directory descriptor. prepare makes
 * and opens the directory, prune trims it and create adds the new file, so calling prune before
 * create keeps the total within kKeptLogs. new_log_path only composes a name; nothing exists on
 * disk until create is given that path.
 */
#include "capture/relaunch_logs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"

namespace kelvane::capture::relaunch_logs {
namespace fs = std::filesystem;

namespace {

struct LogEntry {
  std::string name;
  std::optional<timespec> modified;
};

bool newer(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

std::string system_text(int error) { return std::generic_category().message(error); }

}  // namespace

bool is_log_name(const std::string& name) {
  // The length check turns away a bare ".log", which has no stem.
  if (name.size() <= 4 || !name.ends_with(".log")) return false;
  const std::string stem = name.substr(0, name.size() - 4);
  return base::is_valid_utf8(stem) && base::is_uuid(stem);
}

std::expected<LogDirectory, std::string> LogDirectory::prepare(const fs::path& directory) {
  if (directory.has_parent_path()) {
    std::error_code error;
    fs::create_directories(directory.parent_path(), error);
    if (error) return std::unexpected(error.message());
  }
  // mkdir never follows a link at the name: a planted link is simply "there" and then refused.
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(system_text(errno));
  auto fd = base::open_own_private_dir(directory, base::DirectoryLink::Refuse);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return LogDirectory(directory, std::move(*fd));
}

std::expected<void, std::string> LogDirectory::prune() const {
  // The listing reads through its own descriptor; names are removed relative to ours.
  const int listing = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
  if (listing < 0) return std::unexpected(system_text(errno));
  // fdopendir takes over the duplicate, so closedir ends it and fd_ stays open. Both share one
  // read offset, which an earlier prune leaves at the end; without the rewind a second call could
  // list nothing.
  DIR* entries = ::fdopendir(listing);
  if (entries == nullptr) {
    const int error = errno;
    ::close(listing);
    return std::unexpected(system_text(error));
  }
  ::rewinddir(entries);
  std::vector<LogEntry> logs;
  while (const dirent* entry = ::readdir(entries)) {
    const std::string name = entry->d_name;
    if (!is_log_name(name)) continue;
    struct stat info {};
    const bool timed = ::fstatat(fd_.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
    logs.push_back({name, timed ? std::optional(info.st_mtim) : std::nullopt});
  }
  ::closedir(entries);
  if (logs.size() < kKeptLogs) return {};
  // Newest first; logs whose time could not be read go last and so are the first to be deleted.
  std::stable_sort(logs.begin(), logs.end(), [](const LogEntry& a, const LogEntry& b) {
    if (a.modified && b.modified) return newer(*a.modified, *b.modified);
    return a.modified.has_value() && !b.modified.has_value();
  });
  // With 203 logs, indexes 199 to 202 go and 199 logs stay, which leaves room for the one that
  // create adds.
  for (std::size_t index = kKeptLogs - 1; index < logs.size(); ++index)
    (void)::unlinkat(fd_.get(), logs[index].name.c_str(), 0);
  return {};
}

fs::path new_log_path(const fs::path& directory) { return directory / (base::new_uuid() + ".log"); }

std::expected<void, std::string> LogDirectory::create(const fs::path& log) const {
  // O_EXCL makes an existing name, a link included, fail with EEXIST instead of being reused.
  const int fd = ::openat(fd_.get(), log.filename().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(system_text(errno));
  ::close(fd);
  return {};
}

}  // namespace kelvane::capture::relaunch_logs
