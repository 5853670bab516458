#pragma once
// The cheap facts of one process that every scan reads.
#include <cstdint>
#include <expected>

#include "platform/types.hpp"
#include "process/errors.hpp"

namespace kelvane::process::facts {

// The platform's facts of the process, the name made UTF-8 (invalid sequences replaced), resident
// memory and CPU time only when both are known.
// Takes no lock and keeps no state. A pid that is not a valid signed 32-bit pid, and a process
// that does not exist (any more), give NotFound.
std::expected<platform::ProcessFacts, InspectionError> basic(std::uint32_t pid);

}  // namespace kelvane::process::facts
