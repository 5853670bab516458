#pragma once
// A descriptor that a poll loop watches beside its work so that another thread can wake it (an
// eventfd on Linux). The system folder defines these.
#include "base/unique_fd.hpp"

namespace kelvane::platform {

// A new one, close-on-exec and non-blocking, not yet readable; invalid, with errno set, when none
// could be made.
base::UniqueFd open_wake_descriptor();

// Makes it readable, and it stays so. Never blocks.
void wake(int descriptor);

}  // namespace kelvane::platform
