// The user's actions on a recorded conflict: stop the owner and retry, retry on the alternative
// port, restart the owner, retry unchanged, or drop the conflict. Progress goes only into the
// record (status, message, steps), which snapshots show while the action runs.
#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "autopilot/actions.hpp"
#include "autopilot/classify.hpp"
#include "autopilot/engine.hpp"
#include "capture/port_free.hpp"
#include "masking/sanitizer.hpp"
#include "process/controller.hpp"
#include "process/inspector.hpp"

namespace kelvane::autopilot {
namespace {

using records::PortEntry;
using Clock = std::chrono::steady_clock;
using namespace actions;

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

std::string joined_reasons(const Safety& safety) { return fmt::format("{}", fmt::join(safety.reasons, " ")); }

// The last lines of a retried command's output for its early-exit error.
std::string last_lines(const std::string& output) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < output.size()) {
    std::size_t end = output.find('\n', at);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(at, end - at);
    if (line.ends_with('\r')) line.pop_back();
    lines.push_back(std::move(line));
    at = end + 1;
  }
  const std::size_t from = lines.size() > kQuotedLines ? lines.size() - kQuotedLines : 0;
  std::string text;
  for (std::size_t index = from; index < lines.size(); ++index) {
    if (index > from) text += '\n';
    text += lines[index];
  }
  // Cut at a character, not inside one.
  std::size_t characters = 0;
  for (std::size_t index = 0; index < text.size(); ++index) {
    if ((static_cast<unsigned char>(text[index]) & 0xC0) == 0x80) continue;
    if (characters++ == kQuotedCharacters) return text.substr(0, index);
  }
  return text;
}

std::optional<records::ProcessIdentity> full_identity(const PortEntry& entry) {
  if (!entry.pid || !entry.startedAt || *entry.startedAt == 0) return std::nullopt;
  return records::ProcessIdentity{*entry.pid, *entry.startedAt};
}

}  // namespace

std::expected<void, std::string> Autopilot::act(const std::string& id, Action action, bool approved,
                                                std::optional<std::uint16_t> target_port) {
  std::unique_lock operation(operation_, std::try_to_lock);
  if (!operation.owns_lock()) return fail(kAnotherAction);
  std::unique_lock<std::mutex> recovery_operation;
  if (action != Action::RestartOwner && recovery_) {
    recovery_operation = std::unique_lock(recovery_->operation_lock(), std::try_to_lock);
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
  capture::Capture capture;
  {
    auto store = store_.lock();
    if (!store) return fail(kUnavailable);
    cleanup(**store);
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
    capture = *record.capture;
  }

  if (action == Action::ForceRetry) {
    if (conflict.status != Status::ForceRequired) return fail(kForceNotOffered);
    if (!approved) return fail(kConfirmationRequired);
  }
  if (action == Action::RestartOwner && !approved) return fail(kConfirmationRequired);
  if (auto valid = capture.validate(); !valid) return fail(valid.error());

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

  auto done = recover(conflict, std::move(capture), action, approved, target_port);
  if (!done) {
    update(id, Status::Failed, done.error());
    return done;
  }
  return {};
}

std::expected<void, std::string> Autopilot::recover(const Conflict& conflict, capture::Capture capture, Action action,
                                                    bool approved, std::optional<std::uint16_t> target_port) {
  switch (action) {
    case Action::Retry: {
      auto entries = scan();
      if (!entries) return fail(entries.error());
      if (!capture::port_free(conflict.port, *entries))
        return fail(fmt::format(fmt::runtime(kStillOccupied), conflict.port));
      return launch(conflict.id, capture, conflict.port, false);
    }
    case Action::Alternate:
      return alternate(conflict, capture, target_port);
    case Action::KillRetry:
      return stop_and_retry(conflict, std::move(capture), false, approved, false);
    case Action::ForceRetry:
      return stop_and_retry(conflict, std::move(capture), true, approved, false);
    case Action::RestartOwner:
      if (recovery_) return restart_owner(conflict);
      return stop_and_retry(conflict, std::move(capture), false, approved, true);
    case Action::Ignore:
      break;
  }
  return {};
}

std::expected<void, std::string> Autopilot::alternate(const Conflict& conflict, const capture::Capture& capture,
                                                      std::optional<std::uint16_t> target_port) {
  if (!target_port || target_port != conflict.alternative) return fail(kSuggestionChanged);
  const std::uint16_t port = *target_port;
  auto rewritten = capture.alternate(port);
  if (!rewritten) return fail(kCannotRewrite);
  auto entries = scan();
  if (!entries) return fail(entries.error());
  if (capture::port_free(port, *entries)) {
    update(conflict.id, Status::Resolving, fmt::format(fmt::runtime(kPortAvailable), port),
           fmt::format(fmt::runtime(kPortAvailableStep), port));
    return launch(conflict.id, *rewritten, port, false);
  }
  // The new suggestion is looked for outside the store lock and stored under a short hold, so
  // snapshots are not held up by its scan and its bind tests.
  auto renewed = scan();
  if (!renewed) return fail(renewed.error());
  const auto suggestion = next_port(port, *renewed);
  if (auto store = store_.lock())
    if (const auto found = (*store)->records.find(conflict.id); found != (*store)->records.end())
      found->second.conflict.alternative = suggestion;
  return fail(fmt::format(fmt::runtime(kAlternateTaken), port));
}

std::expected<void, std::string> Autopilot::restart_owner(const Conflict& conflict) {
  auto checked = verify_owner(conflict);
  if (!checked) return fail(checked.error());
  if (std::holds_alternative<Gone>(*checked)) return fail(kOwnerNotListening);
  const PortEntry& verified = std::get<PortEntry>(*checked);
  if (!conflict.owner || !conflict.owner->launch) return fail(kOwnerContextUnavailable);
  const auto identity = full_identity(verified);
  if (!identity) return fail(kOwnerIdentityUnavailable);
  auto restarted = recovery_->restart(conflict.owner->launch->id, *identity, conflict.port, false);
  if (!restarted) return fail(restarted.error());
  if (auto store = store_.lock()) {
    if (const auto found = (*store)->records.find(conflict.id); found != (*store)->records.end()) {
      found->second.conflict.output = restarted->output;
      found->second.conflict.launchedPid = restarted->newPid;
      found->second.conflict.recoveryPort = conflict.port;
    }
  }
  update(conflict.id, Status::Resolved, kOwnerRestarted, restarted->message);
  return {};
}

std::expected<void, std::string> Autopilot::stop_and_retry(const Conflict& conflict, capture::Capture capture,
                                                           bool force, bool approved, bool relaunch_owner) {
  const std::uint16_t port = conflict.port;
  auto checked = verify_owner(conflict);
  if (!checked) return fail(checked.error());
  if (std::holds_alternative<Gone>(*checked)) {
    if (relaunch_owner) return fail(kRecordedOwnerGone);
    return launch(conflict.id, capture, port, false);
  }

  // Decided afresh: the owner may have changed since it was recorded.
  const Safety safety =
      classifier::classify(std::get<PortEntry>(*checked), conflict.cwd, conflict.safety.previouslyObserved);
  if (safety.risk == ConflictRisk::Blocked) return fail(joined_reasons(safety));
  if (safety.risk != ConflictRisk::Low && !approved) return fail(kConfirmationPrefix + joined_reasons(safety));

  std::shared_ptr<ManagedRun> launcher;
  if (relaunch_owner) {
    const std::uint32_t owner_pid = *std::get<PortEntry>(*checked).pid;
    {
      auto store = store_.lock();
      if (!store) return fail(kUnavailable);
      for (const auto& run : (*store)->runs) {
        if (run->owns_pid(owner_pid)) {
          launcher = run;
          break;
        }
      }
    }
    if (!launcher) return fail(kNoManagedOwner);
    capture = launcher->capture();
    if (auto valid = capture.validate(); !valid) return fail(valid.error());
  }

  auto again = verify_owner(conflict);
  if (!again) return fail(again.error());
  if (std::holds_alternative<Gone>(*again)) return fail(kOwnerStoppedMeanwhile);
  const PortEntry owner = std::get<PortEntry>(*again);

  bool stopped_tree = false;
  if (recovery_) {
    auto stopped = recovery_->stop_for_conflict(owner, force);
    if (!stopped) return fail(stopped.error());
    stopped_tree = *stopped;
  }
  if (!stopped_tree) {
    std::optional<std::uint64_t> ticks;
    if (owner.startedAt)
      if (auto locked = scanner_->lock()) ticks = (*locked)->seen_start_ticks({*owner.pid, *owner.startedAt});
    auto controlled = process::controller::control(*owner.pid, owner.startedAt, force ? "force" : "kill", ticks);
    if (!controlled) return fail(controlled.error());
  }
  update(conflict.id, Status::Resolving, kWaitingForRelease,
         fmt::format(fmt::runtime(kSentStep), force ? "force termination" : "graceful termination", *owner.pid));

  const auto deadline = Clock::now() + kReleaseWait;
  const auto owner_identity = full_identity(owner);
  for (;;) {
    auto entries = scan();
    if (!entries) return fail(entries.error());
    if (capture::port_free(port, *entries)) {
      update(conflict.id, Status::Resolving, fmt::format(fmt::runtime(kFreedPort), port),
             fmt::format(fmt::runtime(kFreedStep), port));
      if (relaunch_owner) {
        const auto launcher_deadline = Clock::now() + kLauncherWait;
        while (!launcher->exit_status()) {
          if (Clock::now() >= launcher_deadline) return fail(kLauncherStillRunning);
          std::this_thread::sleep_for(kPoll);
        }
      }
      return launch(conflict.id, capture, port, relaunch_owner);
    }
    for (const auto& entry : *entries) {
      if (entry.port != port || entry.protocol != "TCP") continue;
      const auto identity = full_identity(entry);
      if (identity && identity != owner_identity) return fail(kPortTaken);
    }
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(kPoll);
  }
  if (relaunch_owner) return fail(kOwnerKeptPort);
  update(conflict.id, Status::ForceRequired, kForceRequired);
  return {};
}

Autopilot::OwnerCheck Autopilot::verify_owner(const Conflict& conflict) {
  std::expected<std::vector<PortEntry>, std::string> scanned = std::unexpected(std::string(kScannerUnavailable));
  {
    auto locked = scanner_->lock();
    if (!locked) return fail(kScannerUnavailable);
    scanned = (*locked)->scan_fresh();
  }
  if (!scanned) return fail(scanned.error());
  process::inspector::refresh_for_action(*scanned);
  if (capture::port_free(conflict.port, *scanned)) return Gone{};
  for (const auto& entry : *scanned)
    if (entry.port == conflict.port && entry.protocol != "TCP") return fail(kUdpShared);
  if (!conflict.owner) return fail(kOwnerNotVerified);
  const PortEntry* first = nullptr;
  for (const auto& entry : *scanned) {
    if (entry.port != conflict.port || entry.protocol != "TCP") continue;
    if (!same_identity(entry, *conflict.owner)) return fail(kOwnerChanged);
    if (!first) first = &entry;
  }
  if (!first) return fail(kOwnerChanged);
  return *first;
}

std::expected<std::shared_ptr<ManagedRun>, std::string> Autopilot::start_run(const capture::Capture& capture) {
  if (!recovery_) return ManagedRun::spawn(capture);
  const auto& supervisor = recovery_->supervisor();
  return ManagedRun::spawn_detached(capture, recovery_->output_dir(), supervisor.path, supervisor.reply_limit);
}

std::expected<void, std::string> Autopilot::launch(const std::string& id, const capture::Capture& capture,
                                                   std::uint16_t port, bool relaunch_owner) {
  {
    auto entries = scan();
    if (!entries) return fail(entries.error());
    if (!capture::port_free(port, *entries)) return fail(fmt::format(fmt::runtime(kClaimedBeforeLaunch), port));
  }
  auto started = start_run(capture);
  if (!started) return fail(started.error());
  const std::shared_ptr<ManagedRun> run = std::move(*started);
  std::optional<std::string> context_id;
  if (recovery_)
    if (auto observed = recovery_->observe_relaunch(run->capture(), run->started_at(), run->pid())) context_id = *observed;
  {
    auto store = store_.lock();
    if (!store) return fail(kUnavailable);  // the started command keeps running
    (*store)->runs.push_back(run);
    if (const auto found = (*store)->records.find(id); found != (*store)->records.end()) {
      Record& record = found->second;
      record.run = run;
      record.context_id = context_id;
      record.conflict.launchedPid = run->pid();
      record.conflict.recoveryPort = port;
      record.conflict.retryCommand = masking::sanitizer::arguments(run->capture().argv, run->capture().env);
    }
  }
  update(id, Status::Starting, fmt::format(fmt::runtime(kLaunched), run->pid(), port),
         fmt::format(fmt::runtime(kLaunchedStep), relaunch_owner ? "Relaunched owner using" : "Retried"));

  const auto deadline = Clock::now() + kVerifyWait;
  for (;;) {
    auto entries = scan();
    if (!entries) return fail(entries.error());
    std::optional<PortEntry> listener;
    bool all_owned = true;
    for (const auto& entry : *entries) {
      if (entry.port != port || entry.protocol != "TCP") continue;
      if (!entry.pid || !run->owns_pid(*entry.pid)) {
        all_owned = false;
        break;
      }
      if (!listener) listener = entry;
    }
    if (listener && all_owned) {
      if (auto store = store_.lock())
        if (const auto found = (*store)->records.find(id); found != (*store)->records.end())
          found->second.conflict.listener = std::move(listener);
      update(id, Status::Resolved,
             fmt::format(fmt::runtime(relaunch_owner ? kOwnerVerified : kRetryListening), port),
             fmt::format(fmt::runtime(kVerifiedStep), port));
      return {};
    }
    if (auto ended = run->exit_status()) {
      std::this_thread::sleep_for(kExitSettle);
      return fail(fmt::format("{} {}", *ended, last_lines(run->output_text())));
    }
    if (Clock::now() >= deadline) {
      update(id, Status::Unverified, fmt::format(fmt::runtime(kUnverified), run->pid(), port));
      return {};
    }
    std::this_thread::sleep_for(kVerifyPoll);
  }
}

}  // namespace kelvane::autopilot
