#pragma once
// Whether a recorded process identity still names a live process.
#include "records/process_identity.hpp"

namespace kelvane::capture {

// True when the pid runs now, started at the recorded second, and is not a zombie; false also
// when the process cannot be inspected.
bool alive(const records::ProcessIdentity& identity);

}  // namespace kelvane::capture
