#pragma once
// The narrow interface to the operating system. One implementation per system (Linux now) and a
// fake for tests; code reaches it through `platform::current()`. The desktop side (opening things,
// tools, terminals) is the other interface, `platform::Desktop`.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/replacement.hpp"
#include "platform/system_error.hpp"
#include "platform/types.hpp"

namespace kelvane::platform {

class Platform {
 public:
  virtual ~Platform() = default;

  // Listening TCP sockets and all UDP sockets, IPv4 and IPv6, with the pids holding them.
  // Sockets whose holders cannot be read have no pids; a socket that is closing (its last
  // process has let go of it) is left out. Fails only when the process list or the socket table
  // itself cannot be read; the message is then the reader's failure text.
  virtual std::expected<std::vector<Socket>, SystemError> sockets() = 0;

  // The pids of every process the system lists now. Fails only when the list cannot be read.
  virtual std::expected<std::vector<std::uint32_t>, SystemError> process_ids() = 0;

  // Name, parent, effective uid, start second, resident memory, CPU time, whether it has ended
  // (a zombie) and whether it is a kernel thread, of one process.
  virtual std::expected<ProcessFacts, SystemError> process_facts(std::uint32_t pid) = 0;

  // The start of a process in whole seconds since the Unix epoch. Every identity check in every
  // mode compares values of this one function.
  virtual std::expected<std::uint64_t, SystemError> start_second(std::uint32_t pid) = 0;

  // Raw bytes as the kernel reports them; convert with base::lossy_utf8 before showing them.
  virtual std::expected<std::vector<std::string>, SystemError> command_line(std::uint32_t pid) = 0;
  virtual std::expected<std::string, SystemError> executable_path(std::uint32_t pid) = 0;
  virtual std::expected<std::string, SystemError> working_directory(std::uint32_t pid) = 0;
  // The namespaces and control group of one process. A system without them fails with ENOSYS.
  virtual std::expected<ProcessScope, SystemError> process_scope(std::uint32_t pid);

  // Open a handle first, check the identity, then signal through the handle.
  virtual std::expected<ProcessHandle, SystemError> open_process(std::uint32_t pid) = 0;
  virtual std::expected<void, SystemError> send_signal(const ProcessHandle& process, int signal) = 0;

  // The effective uid of the process at the other end of a connected Unix socket, as it was when
  // it connected. Fails for any other descriptor and when the peer is not known.
  virtual std::expected<std::uint32_t, SystemError> peer_uid(int socket) = 0;

  virtual std::vector<UserAccount> user_accounts() = 0;
  virtual std::uint32_t effective_uid() = 0;
  virtual std::uint32_t own_pid() = 0;
  virtual std::uint64_t monotonic_nanoseconds() = 0;

  // The running executable's path as the system reports it: what to tell others to run.
  virtual std::expected<std::string, SystemError> own_executable() = 0;
  // A path that starts the running executable again from this process, also when its file was
  // replaced or removed since it started.
  virtual std::string own_executable_to_launch() = 0;
  // Names this process in the process table by its program's file name, for a process started
  // through `own_executable_to_launch`, whose name would otherwise be that path's. Best effort.
  virtual void name_process_after_executable() {}
  // Where the application keeps its data (not created here). The message says why there is none.
  virtual std::expected<std::string, SystemError> data_directory() = 0;
};

// The process-wide platform: the system's own unless a test installed another.
Platform& current();

// Installs a replacement platform for the lifetime of the guard (tests only).
using ScopedOverride = ScopedReplacement<Platform>;

// Whether the application must never stop this process: pids below 5, our own pid, and a fixed
// list of system process names (ASCII case-insensitive).
bool protected_process(std::uint32_t pid, std::string_view name);

}  // namespace kelvane::platform
