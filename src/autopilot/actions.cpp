// The user's actions on a recorded conflict, once `Autopilot::act` (act.cpp) has accepted them:
// stop the owner and retry, retry on the alternative port, restart the owner, retry unchanged.
// Progress goes only into the record (status, message, steps), which snapshots show while the
// action runs.
#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "autopilot/actions.hpp"
#include "autopilot/classifier.hpp"
#include "autopilot/engine.hpp"
#include "capture/launch_context.hpp"
#include "capture/port_free.hpp"
#include "masking/sanitizer.hpp"
#include "process/controller.hpp"
#include "process/inspector.hpp"
#include "recovery/port_waits.hpp"
#include "recovery/restart.hpp"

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
  // A final newline adds no empty line: "a\nb\n" gives "a" and "b", because the position then
  // equals the size and the loop ends.
  while (at < output.size()) {
    std::size_t end = output.find('\n', at);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(at, end - at);
    if (line.ends_with('\r')) line.pop_back();
    lines.push_back(std::move(line));
    at = end + 1;
  }
  // With ten lines and a limit of eight, copying starts at index 2.
  const std::size_t from = lines.size() > kQuotedLines ? lines.size() - kQuotedLines : 0;
  std::string text;
  for (std::size_t index = from; index < lines.size(); ++index) {
    if (index > from) text += '\n';
    text += lines[index];
  }
  // Cut at a character, not inside one.
  std::size_t characters = 0;
  for (std::size_t index = 0; index < text.size(); ++index) {
    // Continuation bytes have the form 10xxxxxx and are not counted, so the cut below lands on the
    // first byte of the character after the limit.
    if ((static_cast<unsigned char>(text[index]) & 0xC0) == 0x80) continue;
    if (characters++ == kQuotedCharacters) return text.substr(0, index);
  }
  return text;
}

}  // namespace

// Compares the captured working directory with the directory stored beside it. Both the checks
// before a stop and the launch itself call this, so a failure can come before or after the owner
// has been stopped.
std::expected<void, std::string> Autopilot::Command::in_its_directory() const {
  if (!capture::validate_directory(capture.cwd, directory)) return fail(capture::kPathsMissing);
  return {};
}

std::expected<void, std::string> Autopilot::alternate(const Conflict& conflict, const Command& command,
                                                      std::optional<std::uint16_t> target_port) {
  // The caller must name the port that the record suggests at this moment. A missing target fails,
  // and so does a stale one: if the user saw 3001 but the record now holds 3002, nothing is
  // started.
  if (!target_port || target_port != conflict.alternative) return fail(kSuggestionChanged);
  const std::uint16_t port = *target_port;
  auto rewritten = command.capture.alternate(port);
  if (!rewritten) return fail(kCannotRewrite);
  auto entries = scan();
  if (!entries) return fail(entries.error());
  if (capture::port_free(port, *entries)) {
    update(conflict.id, Status::Resolving, fmt::format(fmt::runtime(kPortAvailable), port),
           fmt::format(fmt::runtime(kPortAvailableStep), port));
    return launch(conflict.id, {std::move(*rewritten), command.directory}, port, false);
  }
  // The new suggestion is looked for outside the store lock and stored under a short hold, so
  // snapshots are not held up by its scan and its bind tests.
  auto renewed = scan();
  if (!renewed) return fail(renewed.error());
  const auto suggestion = next_port(port, *renewed);
  // The next attempt is compared with this stored suggestion, so the old port is refused from then
  // on unless it is suggested again. The record is looked up again because it may have gone since
  // the action was accepted.
  if (auto store = store_.lock())
    if (const auto found = (*store)->records.find(conflict.id); found != (*store)->records.end())
      found->second.conflict.alternative = suggestion;
  return fail(fmt::format(fmt::runtime(kAlternateTaken), port));
}

// Restarts the owner through command recovery, so recovery_ must be set; recover uses
// stop_and_retry with relaunch_owner otherwise. The port's current owner is verified first, and
// its fresh identity, not the recorded one, is handed to the restart. The blocked command is not
// launched here.
std::expected<void, std::string> Autopilot::restart_owner(const Conflict& conflict) {
  auto checked = verify_owner(conflict);
  if (!checked) return fail(checked.error());
  if (std::holds_alternative<Gone>(*checked)) return fail(kOwnerNotListening);
  const PortEntry& verified = std::get<PortEntry>(*checked);
  if (!conflict.owner || !conflict.owner->launch) return fail(kOwnerContextUnavailable);
  const auto identity = verified.identity();
  if (!identity) return fail(kOwnerIdentityUnavailable);
  auto restarted = recovery::restart::run(*recovery_, conflict.owner->launch->id, *identity, conflict.port, false);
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

// Shared by the graceful retry, the forced retry and the owner restart without command recovery.
// All checks that can refuse come before stop_owner, so those refusals leave the owner running.
// After the stop come the wait for the port, the wait for the old launcher if the owner is
// relaunched, and then launch.
std::expected<void, std::string> Autopilot::stop_and_retry(const Conflict& conflict, Command command, bool force,
                                                           bool approved, bool relaunch_owner) {
  const std::uint16_t port = conflict.port;
  auto checked = verify_owner(conflict);
  if (!checked) return fail(checked.error());
  // With the port already free a retry has nothing to stop and launches directly. An owner restart
  // fails instead, as there is no live owner left to match with a managed run.
  if (std::holds_alternative<Gone>(*checked)) {
    if (relaunch_owner) return fail(kRecordedOwnerGone);
    return launch(conflict.id, command, port, false);
  }

  // Decided afresh: the owner may have changed since it was recorded.
  const Safety safety =
      classifier::classify(std::get<PortEntry>(*checked), conflict.cwd, conflict.safety.previouslyObserved);
  // Approval does not lift a block. It counts only for risks between Low and Blocked, where its
  // absence returns the reasons to be confirmed.
  if (safety.risk == ConflictRisk::Blocked) return fail(joined_reasons(safety));
  if (safety.risk != ConflictRisk::Low && !approved) return fail(kConfirmationPrefix + joined_reasons(safety));

  // Held until the end of the action, so its exit can still be awaited after the owner has
  // stopped.
  std::shared_ptr<ManagedRun> launcher;
  if (relaunch_owner) {
    launcher = run_owning(*std::get<PortEntry>(*checked).pid);
    if (!launcher) return fail(kNoManagedOwner);
    // From here on the command to launch is the owner's own, and the blocked project's command is
    // dropped.
    command = {launcher->capture(), launcher->directory()};
    if (auto valid = command.capture.validate(); !valid) return fail(valid.error());
    // Checked before anything is stopped, as the retried command's own directory was.
    if (auto same = command.in_its_directory(); !same) return fail(same.error());
  }

  // Classification and the launcher checks took time, in which the port may have changed hands.
  // The entry from this second look is the one that gets stopped. If the owner has gone by now,
  // the action fails rather than launching, unlike after the first look.
  auto again = verify_owner(conflict);
  if (!again) return fail(again.error());
  if (std::holds_alternative<Gone>(*again)) return fail(kOwnerStoppedMeanwhile);
  const PortEntry owner = std::get<PortEntry>(*again);

  const auto stopped = stop_owner(owner, force);
  if (!stopped) return fail(stopped.error());
  update(conflict.id, Status::Resolving, kWaitingForRelease,
         fmt::format(fmt::runtime(kSentStep), force ? "force termination" : "graceful termination", *owner.pid));
  // The owner kept the port: only a forced stop may go further, and only on the user's word.
  const auto kept_port = [&]() -> std::expected<void, std::string> {
    if (relaunch_owner) return fail(kOwnerKeptPort);
    // This ends as a success on purpose: an error would make act overwrite the status with Failed,
    // and act accepts a forced retry only from ForceRequired.
    update(conflict.id, Status::ForceRequired, kForceRequired);
    return {};
  };
  // A tree that outlived its graceful stop holds the port still: no release wait can end otherwise.
  if (*stopped == recovery::ConflictStop::OutlivedGraceful) return kept_port();

  // Someone other than the stopped owner on the port ends the wait.
  const auto owner_identity = owner.identity();
  auto released = recovery::port_waits::until_released(
      [&] { return scan(); }, {port}, [&](const std::vector<PortEntry>& entries) -> std::expected<void, std::string> {
        for (const auto& entry : entries) {
          if (entry.port != port || entry.protocol != "TCP") continue;
          const auto identity = entry.identity();
          // An entry whose identity cannot be read does not count as a stranger, so the wait goes
          // on. Only a known identity that differs from the stopped owner's ends it with an error.
          if (identity && identity != owner_identity) return fail(kPortTaken);
        }
        return {};
      });
  if (!released) return fail(released.error());
  if (*released == recovery::port_waits::Release::Deadline) return kept_port();
  update(conflict.id, Status::Resolving, fmt::format(fmt::runtime(kFreedPort), port),
         fmt::format(fmt::runtime(kFreedStep), port));
  if (relaunch_owner) {
    // A free port does not prove that the launcher has exited. Relaunching beside a live launcher
    // could leave two of them supervising the same command, so the action gives up when this
    // deadline passes.
    const auto launcher_deadline = Clock::now() + kLauncherWait;
    while (!launcher->exit_status()) {
      if (Clock::now() >= launcher_deadline) return fail(kLauncherStillRunning);
      std::this_thread::sleep_for(kPoll);
    }
  }
  return launch(conflict.id, command, port, relaunch_owner);
}

// Tries command recovery first and falls back to controlling the single process when recovery does
// not know the owner. Success means that the stop was requested, not that the port is free;
// stop_and_retry waits for that.
std::expected<recovery::ConflictStop, std::string> Autopilot::stop_owner(const PortEntry& owner, bool force) {
  // Through command recovery when it knows the owner's launch tree: the whole tree stops.
  if (recovery_) {
    auto stopped = recovery_->stop_for_conflict(owner, force);
    if (!stopped) return fail(stopped.error());
    if (*stopped != recovery::ConflictStop::NotRecoverable) return *stopped;
  }
  // The start ticks stay empty when the owner has no identity or the scanner cannot be locked, and
  // the control call is made all the same.
  std::optional<std::uint64_t> ticks;
  if (const auto identity = owner.identity())
    if (auto locked = scanner_->lock()) ticks = (*locked)->seen_start_ticks(*identity);
  auto controlled = process::controller::control(*owner.pid, owner.startedAt, force ? "force" : "kill", ticks);
  if (!controlled) return fail(controlled.error());
  // The caller singles out only OutlivedGraceful, so this value sends it on to the release wait.
  return recovery::ConflictStop::NotRecoverable;
}

// Returns Gone for a free port, the owner's entry when every TCP socket on the port matches the
// recorded owner, and an error otherwise. It scans afresh on each call, so a result describes only
// that moment.
Autopilot::OwnerCheck Autopilot::verify_owner(const Conflict& conflict) {
  // Declared outside the block so that the scanner lock is released before the entries are
  // refreshed and compared.
  std::expected<std::vector<PortEntry>, std::string> scanned = std::unexpected(std::string(kScannerUnavailable));
  {
    auto locked = scanner_->lock();
    if (!locked) return fail(kScannerUnavailable);
    scanned = (*locked)->scan_fresh();
  }
  if (!scanned) return fail(scanned.error());
  process::inspector::refresh_for_action(*scanned);
  // Tested before the recorded owner is looked at, so a conflict without a known owner can still
  // be retried once its port is free.
  if (capture::port_free(conflict.port, *scanned)) return Gone{};
  for (const auto& entry : *scanned)
    if (entry.port == conflict.port && entry.protocol != "TCP") return fail(kUdpShared);
  if (!conflict.owner) return fail(kOwnerNotVerified);
  const PortEntry* first = nullptr;
  for (const auto& entry : *scanned) {
    if (entry.port != conflict.port || entry.protocol != "TCP") continue;
    // One foreign socket is enough to refuse. If the owner has two matching TCP entries, the first
    // is returned; if a third belongs to another process, the whole check fails.
    if (!same_identity(entry, *conflict.owner)) return fail(kOwnerChanged);
    if (!first) first = &entry;
  }
  // The port is not free, yet no TCP entry explains it, so there is no process to name as the
  // owner.
  if (!first) return fail(kOwnerChanged);
  return *first;
}

std::expected<std::shared_ptr<ManagedRun>, std::string> Autopilot::start_run(const capture::Capture& capture) {
  if (!recovery_) return ManagedRun::spawn(capture);
  const auto& supervisor = recovery_->supervisor();
  return ManagedRun::spawn_detached(capture, recovery_->output_dir(), supervisor.path, supervisor.reply_limit);
}

// Starts the command, records the run and waits for it to hold the port. An error return makes act
// mark the record Failed; success leaves it Resolved or Unverified. Errors after start_run do not
// stop the command that was started.
std::expected<void, std::string> Autopilot::launch(const std::string& id, const Command& command,
                                                   std::uint16_t port, bool relaunch_owner) {
  {
    // Scanned again because the port may have been taken since the caller found it free.
    auto entries = scan();
    if (!entries) return fail(entries.error());
    if (!capture::port_free(port, *entries)) return fail(fmt::format(fmt::runtime(kClaimedBeforeLaunch), port));
  }
  // Once more just before the start: the directory may have been replaced while the owner stopped.
  if (auto same = command.in_its_directory(); !same) return fail(same.error());
  auto started = start_run(command.capture);
  if (!started) return fail(started.error());
  const std::shared_ptr<ManagedRun> run = std::move(*started);
  // Stays empty without command recovery or when the relaunch could not be observed; neither stops
  // the launch.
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
      // The record gets the sanitizer's form of the arguments, not the raw ones, since records are
      // shown in snapshots.
      record.conflict.retryCommand = masking::sanitizer::arguments(run->capture().argv, run->capture().env);
    }
  }
  update(id, Status::Starting, fmt::format(fmt::runtime(kLaunched), run->pid(), port),
         fmt::format(fmt::runtime(kLaunchedStep), relaunch_owner ? "Relaunched owner using" : "Retried"));

  // The retried command owns the port once every TCP socket on it is of its tree; one such scan
  // is enough.
  std::optional<PortEntry> listener;
  std::optional<std::string> ended;
  auto verified = recovery::port_waits::until_held(
      [&] { return scan(); },
      [&](const std::vector<PortEntry>& entries) {
        // Each look starts anew, so a listener seen in an earlier scan cannot pass for a current
        // one.
        listener.reset();
        bool all_owned = true;
        for (const auto& entry : entries) {
          if (entry.port != port || entry.protocol != "TCP") continue;
          // A socket without a known process counts as foreign. With no TCP socket on the port at
          // all, all_owned stays true, which is why held also needs a listener.
          if (!entry.pid || !run->owns_pid(*entry.pid)) {
            all_owned = false;
            break;
          }
          if (!listener) listener = entry;
        }
        const bool held = listener && all_owned;
        // The exit is asked for only when the port is not held, so a command whose first process
        // has exited still succeeds if its tree owns the port.
        if (!held) ended = run->exit_status();
        return recovery::port_waits::Look{held, ended.has_value()};
      },
      kRetryVerification);
  if (!verified) return fail(verified.error());
  switch (verified->ending) {
    case recovery::port_waits::Ending::Held:
      if (auto store = store_.lock())
        if (const auto found = (*store)->records.find(id); found != (*store)->records.end())
          found->second.conflict.listener = std::move(listener);
      update(id, Status::Resolved,
             fmt::format(fmt::runtime(relaunch_owner ? kOwnerVerified : kRetryListening), port),
             fmt::format(fmt::runtime(kVerifiedStep), port));
      return {};
    case recovery::port_waits::Ending::Ended: {
      const std::string quoted = last_lines(run->closing_output());
      // The exit text comes first, followed by the closing output if there was any, and act stores
      // the result as the record's message.
      return fail(quoted.empty() ? *ended : fmt::format("{} {}", *ended, quoted));
    }
    case recovery::port_waits::Ending::Deadline:
      break;
  }
  // Running out of time is not a failure: the command is left running, and act refuses further
  // actions on this record, apart from Ignore, until the run has an exit status.
  update(id, Status::Unverified, fmt::format(fmt::runtime(kUnverified), run->pid(), port));
  return {};
}

}  // namespace kelvane::autopilot
