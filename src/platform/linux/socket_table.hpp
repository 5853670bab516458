#pragma once
// The kernel's socket table and the processes holding each socket.
#include <expected>
#include <string>
#include <vector>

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

// Fills `pids` of every socket from the socket inodes behind /proc/<pid>/fd/*. A process whose
// descriptor directory cannot be read, and a descriptor or process that goes away meanwhile, is
// skipped; only an unreadable process list fails.
std::expected<void, SystemError> attach_owners(std::vector<Socket>& sockets, const std::string& proc_root = "/proc");

// read_sockets + attach_owners.
std::expected<std::vector<Socket>, SystemError> read_socket_table(
    SocketSource source = SocketSource::NetlinkWithFallback);

}  // namespace kelvane::platform::procfs
