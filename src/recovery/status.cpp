// The progress of recovery operations: reading a status with its relaunch output, changing its state.
#include "capture/supervisor.hpp"
#include "recovery/service.hpp"

namespace kelvane::recovery {

// The result is a copy, so later updates don't reach it. Relaunch output comes from the log kept
// under the same id in `outputs`; without one, the copy keeps its own output.
std::optional<RecoveryStatus> Recovery::status(const std::string& id) {
  auto store = store_.lock();
  if (!store) return std::nullopt;
  const auto found = (*store)->statuses.find(id);
  if (found == (*store)->statuses.end()) return std::nullopt;
  RecoveryStatus copy = found->second;
  if (const auto log = (*store)->outputs.find(id); log != (*store)->outputs.end())
    copy.output = capture::supervisor::output(log->second);
  return copy;
}

std::expected<void, std::string> Recovery::start_status(const std::string& id, RecoveryStatus first) {
  auto store = store_.lock();
  if (!store) return std::unexpected(std::string(kRecoveryUnavailable));
  (*store)->statuses.insert_or_assign(id, std::move(first));
  return {};
}

// The callback runs on the stored status itself while `store` is still held. An unknown id is
// ignored.
void Recovery::edit_status(const std::string& id, const std::function<void(RecoveryStatus&)>& edit) {
  auto store = store_.lock();
  if (!store) return;
  if (const auto found = (*store)->statuses.find(id); found != (*store)->statuses.end()) edit(found->second);
}

// Changes state and message only, and creates nothing: `start_status` has to come first.
void Recovery::update(const std::string& id, RecoveryState state, std::string&& message) {
  auto store = store_.lock();
  if (!store) return;
  const auto found = (*store)->statuses.find(id);
  if (found == (*store)->statuses.end()) return;
  found->second.state = state;
  found->second.message = std::move(message);
}

void Recovery::update(const std::string& id, RecoveryState state, std::string_view message) {
  // The explicit `std::string` selects the rvalue overload; passing the view on would recurse
  // forever.
  update(id, state, std::string(message));
}

// Without this overload a literal would be ambiguous, converting equally well to string and view.
void Recovery::update(const std::string& id, RecoveryState state, const char* message) {
  update(id, state, std::string(message));
}

}  // namespace kelvane::recovery
