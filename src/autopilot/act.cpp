// The entry of the user's actions on a recorded conflict: the checks every action passes, then the
// action itself (actions.cpp). Progress goes only into the record (status, message, steps), which
// snapshots show while the action runs.
#include <fmt/format.h>

#include "autopilot/actions.hpp"
#include "autopilot/engine.hpp"
#include "capture/port_free.hpp"

namespace kelvane::autopilot {
namespace {

using namespace actions;

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace

std::expected<void, std::string> Autopilot::act(const std::string& id, Action action, bool approved,
                                                std::optional<std::uint16_t> target_port) {
  std::unique_lock operation(operation_, std::try_to_lock);
  if (!operation.owns_lock()) return fail(kAnotherAction);
  // The owner restart leaves the recovery operation to the restart itself.
  std::unique_lock<std::mutex> recovery_operation;
  if (action != Action::RestartOwner && recovery_) {
    recovery_operation = recovery_->try_operation();
    if (!recovery_operation.owns_lock()) return fail(kAnotherRecovery);
  }

  if (action == Action::Ignore) {
    auto store = store_.lock();
    if (!store) return fail(kUnavailable);
    // A run it started keeps running.
    (*store)->records.erase(id);
    return {};
  }
  if (!enabled_.load()) return fail(kDisabled);

  Conflict conflict;
  Command command;
  {
    auto store = clean_store();
    if (!store) return fail(kUnavailable);
    if ((*store)->runs.size() >= kMaxRunning) return fail(kEightRunning);
    const auto found = (*store)->records.find(id);
    if (found == (*store)->records.end()) return fail(kNoConflict);
    const Record& record = found->second;
    if (record.run && !record.run->exit_status()) return fail(kPreviousRunning);
    const Status status = record.conflict.status;
    if (status != Status::Detected && status != Status::ForceRequired && status != Status::Failed)
      return fail(kNotAwaiting);
    if (!record.capture) return fail(kContextExpired);
    conflict = record.conflict;
    command = {*record.capture, record.directory};
  }

  if (action == Action::ForceRetry) {
    if (conflict.status != Status::ForceRequired) return fail(kForceNotOffered);
    if (!approved) return fail(kConfirmationRequired);
  }
  if (action == Action::RestartOwner && !approved) return fail(kConfirmationRequired);
  if (auto valid = command.capture.validate(); !valid) return fail(valid.error());
  // The captured command runs again only where it was captured; the owner restart runs the
  // owner's own command, which its restart checks.
  if (action != Action::RestartOwner)
    if (auto same = command.in_its_directory(); !same) return fail(same.error());

  update(id, Status::Resolving, kChecking);
  if (auto store = store_.lock()) {
    if (const auto found = (*store)->records.find(id); found != (*store)->records.end()) {
      Conflict& stored = found->second.conflict;
      stored.recoveryAction = action;
      // A forced retry goes on from the graceful attempt: its steps stay.
      if (action != Action::ForceRetry) stored.steps.clear();
      stored.output.clear();
      stored.listener.reset();
    }
  }

  auto done = recover(conflict, std::move(command), action, approved, target_port);
  if (!done) {
    update(id, Status::Failed, done.error());
    return done;
  }
  return {};
}

std::expected<void, std::string> Autopilot::recover(const Conflict& conflict, Command command, Action action,
                                                    bool approved, std::optional<std::uint16_t> target_port) {
  switch (action) {
    case Action::Retry: {
      auto entries = scan();
      if (!entries) return fail(entries.error());
      if (!capture::port_free(conflict.port, *entries))
        return fail(fmt::format(fmt::runtime(kStillOccupied), conflict.port));
      return launch(conflict.id, command, conflict.port, false);
    }
    case Action::Alternate:
      return alternate(conflict, command, target_port);
    case Action::KillRetry:
      return stop_and_retry(conflict, std::move(command), false, approved, false);
    case Action::ForceRetry:
      return stop_and_retry(conflict, std::move(command), true, approved, false);
    case Action::RestartOwner:
      if (recovery_) return restart_owner(conflict);
      return stop_and_retry(conflict, std::move(command), false, approved, true);
    case Action::Ignore:
      break;
  }
  return {};
}

}  // namespace kelvane::autopilot
