/*
 * Opens a pidfd and signals through it by raw system call, so a signal can't reach another process
 * that later gets the same pid.
 */
#include "platform/process_descriptor.hpp"

#include <sys/syscall.h>
#include <unistd.h>

namespace kelvane::platform {

base::UniqueFd open_process_descriptor(pid_t pid) {
  // pidfds are close-on-exec from the start.
  return base::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)));
}

bool signal_process_descriptor(int descriptor, int signal) {
  return ::syscall(SYS_pidfd_send_signal, descriptor, signal, nullptr, 0u) == 0;
}

}  // namespace kelvane::platform
