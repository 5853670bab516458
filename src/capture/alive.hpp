#pragma once
// Whether a recorded process identity still names a live process.
#include <cstdint>
#include <optional>
#include <vector>

#include "records/process_identity.hpp"

namespace kelvane::capture {

// True when the pid runs now, started at the recorded second, and is not a zombie; false also
// when the process cannot be inspected. With `start_ticks` (the start in clock ticks recorded
// beside the identity) the process must also have started at that tick: a pid taken by another
// process within the same second is not the recorded one.
bool alive(const records::ProcessIdentity& identity, std::optional<std::uint64_t> start_ticks = std::nullopt);

// The start in clock ticks of the process that runs with this identity now, if one does.
std::optional<std::uint64_t> start_ticks(const records::ProcessIdentity& identity);

// `alive` for many identities recorded before it was made: the process list is read once, and
// only the pids in it are inspected. A process that started later cannot be one of them, as it
// started after they were recorded. When the list cannot be read, every identity is inspected.
class LiveProcesses {
 public:
  static LiveProcesses now();
  bool alive(const records::ProcessIdentity& identity) const;

 private:
  std::optional<std::vector<std::uint32_t>> pids_;  // ascending
};

}  // namespace kelvane::capture
