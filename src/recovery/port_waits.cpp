/*
 * Polls the system's ports until a condition settles, with the scan, the condition and the timing
 * supplied by the caller. Both loops keep one order: scan, judge the result, look at the deadline,
 * then sleep. The deadline is therefore tested only after a scan, so even a zero wait gets one
 * full look. The other functions are plain predicates over a single scan, from which a caller can
 * build its condition.
 */
#include "recovery/port_waits.hpp"

#include <algorithm>
#include <thread>

#include "capture/port_free.hpp"
#include "timeline/ancestry.hpp"

namespace kelvane::recovery::port_waits {

using std::chrono::steady_clock;

std::expected<Verified, std::string> until_held(const Scan& scan, const Rule& rule, const Numbers& numbers) {
  const auto deadline = steady_clock::now() + numbers.wait;
  int good = 0;
  for (;;) {
    auto entries = scan();
    if (!entries) return std::unexpected(std::move(entries.error()));
    const Look look = rule(*entries);
    if (look.held) {
      // Incremented before the comparison, so `goodScans` must be at least 1. With 3, looks of
      // held, held, not held take the count through 1, 2, 0, and three more held scans are then
      // needed.
      if (++good == numbers.goodScans) return Verified{Ending::Held, std::move(*entries)};
    } else {
      good = 0;
    }
    if (look.ended) return Verified{Ending::Ended, std::move(*entries)};
    if (steady_clock::now() >= deadline) return Verified{Ending::Deadline, std::move(*entries)};
    std::this_thread::sleep_for(numbers.poll);
  }
}

bool holds_each(const Entries& entries, const std::vector<std::uint16_t>& ports,
                const std::function<bool(const records::PortEntry&)>& owned) {
  for (const auto port : ports) {
    bool any = false;
    for (const auto& entry : entries) {
      if (entry.port != port) continue;
      any = true;
      if (entry.protocol != "TCP" || !owned(entry)) return false;
    }
    // A port without an entry fails the check, while an empty `ports` list passes it.
    if (!any) return false;
  }
  return true;
}

bool started_by(const records::PortEntry& entry, const records::ProcessIdentity& launched) {
  if (entry.identity() == launched) return true;
  const auto ancestors = timeline::ancestry::ancestors(entry);
  return std::any_of(ancestors.begin(), ancestors.end(),
                     [&](const auto& ancestor) { return ancestor.identity == launched; });
}

std::expected<Release, std::string> until_released(const Scan& scan, const std::vector<std::uint16_t>& ports,
                                                   const Watch& watch, std::chrono::milliseconds wait,
                                                   std::chrono::milliseconds poll) {
  const auto deadline = steady_clock::now() + wait;
  for (;;) {
    auto entries = scan();
    if (!entries) return std::unexpected(std::move(entries.error()));
    if (std::all_of(ports.begin(), ports.end(),
                    [&](std::uint16_t port) { return capture::port_free(port, *entries); }))
      return Release::Freed;
    // Asked before the deadline is looked at, so on the last scan its error text wins over
    // Release::Deadline.
    if (watch)
      if (auto watched = watch(*entries); !watched) return std::unexpected(std::move(watched.error()));
    if (steady_clock::now() >= deadline) return Release::Deadline;
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace kelvane::recovery::port_waits
