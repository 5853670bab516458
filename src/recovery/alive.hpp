#pragma once
// Whether a recorded process identity still names a live process.
#include "process/identity.hpp"

namespace kelvane::recovery {

// True when the pid runs now, started at the recorded second, and is not a zombie; false also
// when the process cannot be inspected.
bool alive(const process::ProcessIdentity& identity);

}  // namespace kelvane::recovery
