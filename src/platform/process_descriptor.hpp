#pragma once
// A descriptor that names one process (a pidfd on Linux): it becomes readable once the process
// has ended, and a signal sent through it never reaches a later process that reuses the pid. The
// system folder defines these.
#include <sys/types.h>

#include "base/unique_fd.hpp"

namespace kelvane::platform {

// Opens one, close-on-exec, for a process that cannot have been reaped yet (a child not waited
// for, or a process whose identity was checked after opening). Invalid, with errno set, when the
// system offers none.
base::UniqueFd open_process_descriptor(pid_t pid);

// Sends `signal` through it; false, with errno set, when that fails. Safe in a signal handler.
bool signal_process_descriptor(int descriptor, int signal);

}  // namespace kelvane::platform
