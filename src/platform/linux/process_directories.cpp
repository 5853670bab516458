/*
 * Keeps a bounded set of open /proc/<pid> directories, each with its stat file, in step with the
 * caller's list of pids. The list must be sorted in ascending order, because entries are dropped
 * by binary search in it.
 */
#include "platform/linux/process_directories.hpp"

#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <optional>

namespace kelvane::platform::procfs {
namespace {

std::size_t room() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 4096;
  return std::min<std::size_t>(static_cast<std::size_t>(limit.rlim_cur) / 4, 65536);
}

}  // namespace

ProcessDirectories::ProcessDirectories(std::string proc_root) : proc_root_(std::move(proc_root)) {}

void ProcessDirectories::keep_only(const std::vector<std::uint32_t>& pids) {
  std::lock_guard lock{mutex_};
  std::erase_if(kept_, [&](const auto& kept) { return !std::binary_search(pids.begin(), pids.end(), kept.first); });
  std::optional<std::size_t> most;  // read when one is missing: a steady list opens nothing
  char path[4096];
  for (const std::uint32_t pid : pids) {
    if (kept_.contains(pid)) continue;
    // Each process takes two descriptors, so the allowance is halved: a soft limit of 1024 gives
    // 256 descriptors, or 128 processes.
    if (!most) most = room() / 2;
    if (kept_.size() >= *most) break;
    std::snprintf(path, sizeof path, "%s/%u", proc_root_.c_str(), pid);
    Kept kept;
    kept.directory.reset(::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!kept.directory.valid()) continue;
    kept.statistics.reset(::openat(kept.directory.get(), "stat", O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    // If stat can't be opened, `kept` goes out of scope and closes the directory too.
    if (kept.statistics.valid()) kept_.emplace(pid, std::move(kept));
  }
}

void ProcessDirectories::forget(std::uint32_t pid) {
  std::lock_guard lock{mutex_};
  kept_.erase(pid);
}

}  // namespace kelvane::platform::procfs
