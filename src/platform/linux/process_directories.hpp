#pragma once
// The open directories /proc/<pid> of the processes that held sockets at the last look.
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/unique_fd.hpp"

namespace kelvane::platform::procfs {

// Kept from one scan to the next, so that each look at a listed owner (a descriptor of its, its
// statistics, its owner) names one or two entries inside its directory instead of walking the
// whole path, and needs no directory opened and closed for it. A kept directory stays the one of
// the process it was opened for: once that process is gone, every name inside it fails, even
// after its pid names another process, so a look through it never reads a stranger.
//
// At most a quarter of the descriptors the process may open are kept, two per process.
// Thread-safe: one leaf lock, held while a directory is used, so none is closed under its user.
class ProcessDirectories {
 public:
  explicit ProcessDirectories(std::string proc_root);

  // A process's directory (opened as a path) and its statistics file, open for reading again
  // from the start.
  struct Kept {
    base::UniqueFd directory;
    base::UniqueFd statistics;
  };

  // Calls `use(kept)` with what is kept of `pid`, or with nullptr when nothing is, and returns what
  // `use` returns.
  template <typename Use>
  auto with(std::uint32_t pid, Use&& use) {
    std::lock_guard lock{mutex_};
    const auto found = kept_.find(pid);
    return use(found == kept_.end() ? static_cast<const Kept*>(nullptr) : &found->second);
  }

  // Keeps what is kept of `pids` and closes the rest; the missing ones are opened while there is
  // room. One kept from before may belong to a process gone since, its pid now another's: the
  // first look through it finds it gone and forgets it.
  void keep_only(const std::vector<std::uint32_t>& pids);
  // Closes the directory of a process that a look through it found gone.
  void forget(std::uint32_t pid);

 private:
  std::string proc_root_;
  std::mutex mutex_;  // leaf lock: guards kept_ only
  std::unordered_map<std::uint32_t, Kept> kept_;
};

}  // namespace kelvane::platform::procfs
