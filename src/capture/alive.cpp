#include "capture/alive.hpp"

#include <algorithm>

#include "platform/platform.hpp"

namespace kelvane::capture {

bool alive(const records::ProcessIdentity& identity) {
  if (identity.startedAt == 0) return false;  // an unknown start names no one process
  const auto facts = platform::current().process_facts(identity.pid);
  return facts && facts->startSecond == identity.startedAt && !facts->ended;
}

LiveProcesses LiveProcesses::now() {
  LiveProcesses live;
  if (auto pids = platform::current().process_ids()) {
    std::sort(pids->begin(), pids->end());
    live.pids_ = std::move(*pids);
  }
  return live;
}

bool LiveProcesses::alive(const records::ProcessIdentity& identity) const {
  if (pids_ && !std::binary_search(pids_->begin(), pids_->end(), identity.pid)) return false;
  return capture::alive(identity);
}

}  // namespace kelvane::capture
