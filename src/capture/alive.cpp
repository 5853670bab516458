#include "capture/alive.hpp"

#include "platform/platform.hpp"

namespace kelvane::capture {

bool alive(const records::ProcessIdentity& identity) {
  if (identity.startedAt == 0) return false;  // an unknown start names no one process
  const auto facts = platform::current().process_facts(identity.pid);
  return facts && facts->startSecond == identity.startedAt && !facts->ended;
}

}  // namespace kelvane::capture
