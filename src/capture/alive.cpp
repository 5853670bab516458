/*
 * Matches recorded process identities against what the platform reports now. Pids are reused, so
 * the start second, and the start tick where given, must agree as well. The snapshot class rules
 * out pids that are not in its list before making the same check.
 */
#include "capture/alive.hpp"

#include <algorithm>

#include "platform/platform.hpp"

namespace kelvane::capture {

bool alive(const records::ProcessIdentity& identity, std::optional<std::uint64_t> start_ticks) {
  if (identity.startedAt == 0) return false;  // an unknown start names no one process
  const auto facts = platform::current().process_facts(identity.pid);
  return facts && facts->startSecond == identity.startedAt && !facts->ended &&
         (!start_ticks || facts->startTicks == *start_ticks);
}

std::optional<std::uint64_t> start_ticks(const records::ProcessIdentity& identity) {
  if (identity.startedAt == 0) return std::nullopt;
  const auto facts = platform::current().process_facts(identity.pid);
  if (!facts || facts->startSecond != identity.startedAt || facts->ended) return std::nullopt;
  return facts->startTicks;
}

LiveProcesses LiveProcesses::now() {
  LiveProcesses live;
  if (auto pids = platform::current().process_ids()) {
    // The binary search in LiveProcesses::alive needs this order.
    std::sort(pids->begin(), pids->end());
    live.pids_ = std::move(*pids);
  }
  return live;
}

bool LiveProcesses::alive(const records::ProcessIdentity& identity) const {
  // A listed pid is still inspected, since it may have ended or been reused since the snapshot.
  if (pids_ && !std::binary_search(pids_->begin(), pids_->end(), identity.pid)) return false;
  return capture::alive(identity);
}

}  // namespace kelvane::capture
