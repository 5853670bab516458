#pragma once
// The kernel's socket table and the processes holding each socket.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/linux/process_directories.hpp"
#include "platform/system_error.hpp"
#include "platform/types.hpp"

namespace kelvane::platform::procfs {

inline constexpr const char* kListProcessesFailed = "Failed to list processes";
inline constexpr const char* kSocketTableFailed = "Failed to query file descriptors";

enum class SocketSource {
  NetlinkWithFallback,  // sock_diag, and /proc/net for any query it cannot answer
  NetlinkOnly,
  ProcNetOnly,
};

// Listening TCP sockets (filtered in the kernel) and UDP sockets in every state, IPv4 then IPv6,
// without owners.
std::expected<std::vector<Socket>, SystemError> read_sockets(SocketSource source);

// Fills `pids` of every socket from the socket inodes behind /proc/<pid>/fd/*, in pid order. A
// process whose descriptor directory cannot be read, and a descriptor or process that goes away
// meanwhile, is skipped; only an unreadable process list fails.
//
// Reading every descriptor of every process is the cost of a scan, so the finder remembers
// where it found each socket. While the table holds only sockets it has seen before, it checks
// each remembered descriptor (one readlink) and reads only processes started since the last
// scan; any new socket, any remembered descriptor that changed, and every `full_walk_interval`,
// it reads everything again. Not thread-safe: one caller at a time.
class OwnerFinder {
 public:
  explicit OwnerFinder(std::string proc_root = "/proc",
                       std::chrono::steady_clock::duration full_walk_interval = std::chrono::seconds{30});
  std::expected<void, SystemError> attach(std::vector<Socket>& sockets);

  // After `attach`: the inodes of the sockets without holders whose last known holder is exiting
  // now (it has let go of its descriptors, and the kernel has yet to close the socket). Look
  // before reading the table again: a holder that finishes exiting closes the socket first.
  std::unordered_set<std::uint64_t> held_by_exiting(const std::vector<Socket>& sockets);

  // The directories of the owners found by the last `attach`, for other looks at them. Safe to
  // use from any thread, without the finder's caller's lock.
  ProcessDirectories& directories() { return directories_; }

 private:
  struct Holder {
    std::uint32_t pid;
    int fd;
  };
  using HolderMap = std::unordered_map<std::uint64_t, std::vector<Holder>>;
  // A remembered descriptor to look at again: the socket it held at the last look.
  struct Check {
    std::uint32_t pid;
    int fd;
    std::uint64_t inode;
  };

  // Confirms the remembered holders and adds those among new processes; false when a
  // remembered descriptor no longer holds its socket.
  bool extend_known(int proc, const std::vector<std::uint32_t>& pids, HolderMap& wanted);
  static bool still_held(int proc, int kept, std::span<const Check> checks);
  // Keeps the directories of the owners just found for the next looks at them.
  void keep_owner_directories();
  void walk_process(int proc, std::uint32_t pid, HolderMap& wanted);
  // Keeps, for each socket found without holders, the pids that held it when last seen held.
  void remember_departed(const HolderMap& now);
  bool process_ending(int proc, std::uint32_t pid);

  std::string proc_root_;
  std::chrono::steady_clock::duration full_walk_interval_;
  std::optional<std::chrono::steady_clock::time_point> last_full_walk_;
  HolderMap holders_;                   // socket inode -> where it was found
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> departed_;  // inode -> last holders
  std::vector<std::uint32_t> known_pids_;  // sorted
  std::vector<Check> checks_;              // kept for its storage
  std::vector<std::uint32_t> owners_;      // kept for its storage
  ProcessDirectories directories_;
  std::vector<char> process_entries_ = std::vector<char>(32 * 1024);
  std::vector<char> descriptor_entries_ = std::vector<char>(32 * 1024);
};

// The inodes of `sockets` that the table still lists, sorted, read again for just their
// protocols, families and ports (the kernel filters by port). Fails like `read_sockets`.
std::expected<std::vector<std::uint64_t>, SystemError> still_listed(const std::vector<Socket>& sockets,
                                                                   SocketSource source);

// Drops the sockets without holders that are closing: those whose last holder is exiting
// (`held_by_exiting`) and those the table no longer lists when read again after the owner walk
// (the table is read before the walk, so a socket closed meanwhile is still in it). Any other
// socket without holders stays: its holder may be a process we may not read. When the second
// read fails, only the sockets of exiting holders go.
void drop_closing(std::vector<Socket>& sockets, const std::unordered_set<std::uint64_t>& held_by_exiting,
                  SocketSource source);

// One full walk, nothing remembered.
std::expected<void, SystemError> attach_owners(std::vector<Socket>& sockets, const std::string& proc_root = "/proc");

// The pids of the process directories under /proc, in directory order. Only an unreadable process
// list fails.
std::expected<std::vector<std::uint32_t>, SystemError> list_process_ids(const std::string& proc_root = "/proc");

// read_sockets + attach_owners + drop_closing.
std::expected<std::vector<Socket>, SystemError> read_socket_table(
    SocketSource source = SocketSource::NetlinkWithFallback);

}  // namespace kelvane::platform::procfs
