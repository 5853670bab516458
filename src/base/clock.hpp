#pragma once
// The wall clock in whole seconds, for stored and compared times.
#include <chrono>
#include <cstdint>

namespace kelvane::base {

// Whole seconds since the Unix epoch at `time`, the fraction dropped; 0 before the epoch.
inline std::uint64_t epoch_seconds(std::chrono::system_clock::time_point time) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  if (time.time_since_epoch().count() < 0 || seconds < 0) return 0;
  return static_cast<std::uint64_t>(seconds);
}

// The current time in whole seconds since the Unix epoch, 0 when the clock reads earlier.
inline std::uint64_t now() { return epoch_seconds(std::chrono::system_clock::now()); }

}  // namespace kelvane::base
