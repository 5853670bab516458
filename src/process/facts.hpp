#pragma once
// The cheap facts of one process that every scan reads.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "process/errors.hpp"

namespace kelvane::process::facts {

struct BasicInfo {
  std::string name;  // UTF-8, invalid sequences replaced
  std::uint32_t parentPid = 0;
  std::uint32_t uid = 0;
  std::uint64_t startSecond = 0;                 // seconds since the Unix epoch
  std::optional<std::uint64_t> residentMemory;   // bytes; present together with cpuTime
  std::optional<std::uint64_t> cpuTime;          // user plus system, nanoseconds
  friend bool operator==(const BasicInfo&, const BasicInfo&) = default;
};

// Takes no lock and keeps no state. A pid that is not a valid signed 32-bit pid, and a process
// that does not exist (any more), give NotFound.
std::expected<BasicInfo, InspectionError> basic(std::uint32_t pid);

}  // namespace kelvane::process::facts
