#pragma once
// The two waits on ports that the recovery operations and the conflict autopilot share: until a
// newly started tree holds its ports (over several good scans, up to a deadline), and until
// stopped owners have released theirs. Each caller brings its own scan, ownership rule and numbers.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "records/port_entry.hpp"
#include "records/process_identity.hpp"

namespace kelvane::recovery::port_waits {

using Entries = std::vector<records::PortEntry>;
using Scan = std::function<std::expected<Entries, std::string>()>;

// How long stopped owners get to free their ports, and how often that is looked at.
inline constexpr auto kReleaseWait = std::chrono::seconds(3);
inline constexpr auto kReleasePoll = std::chrono::milliseconds(100);

// The numbers of one verification; by default those of a restart, a run again and a profile test:
// three good scans in a row, 300 ms apart, within 20 s. The recovery service holds those of its
// operations, so that a busy machine may give a new tree longer to come up.
struct Numbers {
  std::chrono::milliseconds wait = std::chrono::seconds(20);
  std::chrono::milliseconds poll = std::chrono::milliseconds(300);
  int goodScans = 3;
};

// What the caller's ownership rule reads in one scan: whether the new tree holds what it should,
// and whether it has ended (which ends the wait).
struct Look {
  bool held = false;
  bool ended = false;
};
using Rule = std::function<Look(const Entries&)>;

enum class Ending { Held, Ended, Deadline };
struct Verified {
  Ending ending = Ending::Deadline;
  Entries last;  // the scan the wait ended on
};

// Scans until `numbers.goodScans` scans in a row are held; a scan that is not resets the count.
// Ends early when the rule sees the tree ended, and at the deadline; a failed scan ends it with
// its text.
std::expected<Verified, std::string> until_held(const Scan& scan, const Rule& rule, const Numbers& numbers = {});

// Whether every port is held, only over TCP, and only by entries `owned` accepts.
bool holds_each(const Entries& entries, const std::vector<std::uint16_t>& ports,
                const std::function<bool(const records::PortEntry&)>& owned);

// Whether the entry's owner is `launched` or was started by it.
bool started_by(const records::PortEntry& entry, const records::ProcessIdentity& launched);

enum class Release { Freed, Deadline };
// Scans until every port is free, up to `wait`. `watch` reads each scan that is not free yet and
// may end the wait with its text (a port taken by someone else); so does a failed scan.
using Watch = std::function<std::expected<void, std::string>(const Entries&)>;
std::expected<Release, std::string> until_released(const Scan& scan, const std::vector<std::uint16_t>& ports,
                                                   const Watch& watch = {},
                                                   std::chrono::milliseconds wait = kReleaseWait,
                                                   std::chrono::milliseconds poll = kReleasePoll);

}  // namespace kelvane::recovery::port_waits
