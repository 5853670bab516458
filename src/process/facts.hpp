#pragma once
// The cheap facts of one process that every scan reads.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/types.hpp"
#include "process/errors.hpp"

namespace kelvane::process::facts {

// The kernel keeps a process name (`comm`) of at most 15 bytes and cuts longer ones
// ("next-server (v1", "kelvane-test-br"). A cut name is made whole again from the base name of
// argv[0], else of the executable, when that begins with it, as process monitors do; any other
// name is returned as it is. The result is at most kMaxNameBytes long.
inline constexpr std::size_t kCutNameBytes = 15;
inline constexpr std::size_t kMaxNameBytes = 255;
std::string whole_name(std::string_view comm, std::string_view argv0, std::string_view executable);

// The platform's facts of the process, the name made UTF-8 (invalid sequences replaced), resident
// memory and CPU time only when both are known.
// Takes no lock and keeps no state. A pid that is not a valid signed 32-bit pid, and a process
// that does not exist (any more), give NotFound.
std::expected<platform::ProcessFacts, InspectionError> basic(std::uint32_t pid);

}  // namespace kelvane::process::facts
