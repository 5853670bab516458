/*
 * Turns a failed command's output into a conflict record and keeps that record current until it
 * expires. Registration finds the port in the text, scans for the process behind it, classifies
 * that process and stores the result; a snapshot copies the stored conflicts out. Both go through
 * clean_store, as does the maintenance thread: the state and output of retried commands are read
 * with the store unlocked, then applied by cleanup under the lock. The enabled switch is tested at
 * the start of a registration and again under the store lock, so turning it off leaves no late
 * record behind.
 */
#include "autopilot/engine.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "autopilot/classifier.hpp"
#include "autopilot/detector.hpp"
#include "base/clock.hpp"
#include "base/uuid.hpp"
#include "capture/display_context.hpp"
#include "capture/launch_context.hpp"
#include "capture/launch_match.hpp"
#include "capture/output_text.hpp"
#include "capture/port_free.hpp"
#include "masking/sanitizer.hpp"
#include "process/inspector.hpp"

namespace kelvane::autopilot {
namespace {

using records::PortEntry;

// The single TCP owner of `port` in the scan: one process behind every socket on the port, all of
// them TCP; none for a UDP socket on it, several processes or an unknown pid.
std::optional<PortEntry> sole_tcp_owner(std::uint16_t port, const std::vector<PortEntry>& entries) {
  // Later entries are compared with this one by pid and start time. A server listening on both
  // IPv4 and IPv6 as pid 4100 gives two entries that agree and counts as one owner; a later entry
  // without a pid differs from it and ends the search with no owner.
  const PortEntry* first = nullptr;
  for (const auto& entry : entries) {
    if (entry.port != port) continue;
    if (entry.protocol != "TCP") return std::nullopt;
    if (!first) {
      if (!entry.pid) return std::nullopt;
      first = &entry;
    } else if (entry.pid != first->pid || entry.startedAt != first->startedAt) {
      return std::nullopt;
    }
  }
  if (!first) return std::nullopt;
  return *first;
}

// Terminal output is cleaned before it is masked, and the masking is given the command's own
// arguments and environment to work from.
std::string evidence_of(const capture::Capture& capture) {
  return masking::sanitizer::output(capture::clean_output(capture.error), capture.argv, capture.env);
}

}  // namespace

std::optional<std::uint16_t> next_port(std::uint16_t start, const std::vector<PortEntry>& entries) {
  // The start is capped before the span is added, so the sum stays within 65,535: from 3000 the
  // last candidate is 3100, from 65,500 it is 65,535. For 65,535 itself the loop would begin at
  // 65,536 and so does not run.
  const unsigned last = std::min<unsigned>(start, 65'535u - kAlternativeSpan) + kAlternativeSpan;
  for (unsigned candidate = start + 1u; candidate <= last; ++candidate)
    if (capture::port_free(static_cast<std::uint16_t>(candidate), entries)) return static_cast<std::uint16_t>(candidate);
  return std::nullopt;
}

bool same_identity(const PortEntry& a, const PortEntry& b) {
  // Port, address and protocol are left out, so two sockets of one process compare equal. Two
  // absent pids or start times also compare equal: a caller that needs a known process must check
  // for them itself.
  return a.pid == b.pid && a.startedAt == b.startedAt && a.executable == b.executable && a.command == b.command &&
         a.cwd == b.cwd && a.user == b.user && a.parentPid == b.parentPid && a.isProtected == b.isProtected &&
         a.system == b.system;
}

Autopilot::Autopilot(std::shared_ptr<SharedScanner> scanner, std::string setup_command,
                     std::shared_ptr<recovery::Recovery> recovery, WallClock clock)
    : setup_command_(std::move(setup_command)),
      scanner_(std::move(scanner)),
      recovery_(std::move(recovery)),
      clock_(clock ? std::move(clock) : WallClock([] { return base::now(); })) {}

std::shared_ptr<Autopilot> Autopilot::create(std::shared_ptr<SharedScanner> scanner, std::string setup_command,
                                             std::shared_ptr<recovery::Recovery> recovery, WallClock clock) {
  // The constructor is private, which std::make_shared cannot reach, hence the plain new. Shared
  // ownership from the start is what lets start_maintenance take a weak reference.
  return std::shared_ptr<Autopilot>(
      new Autopilot(std::move(scanner), std::move(setup_command), std::move(recovery), std::move(clock)));
}

void Autopilot::start_maintenance(const std::shared_ptr<Autopilot>& engine, std::chrono::milliseconds period) {
  // The strong reference lasts for one pass and is dropped before the next sleep, so the detached
  // thread delays the engine's destruction by a pass at most. After the engine is gone the thread
  // itself may linger for up to one period.
  std::thread([weak = std::weak_ptr<Autopilot>(engine), period] {
    for (;;) {
      std::this_thread::sleep_for(period);
      const auto strong = weak.lock();
      if (!strong) return;
      // An exception that left the thread function would terminate the whole application.
      try {
        // A poisoned store makes this pass, and only this one, a skip.
        (void)strong->clean_store();
      } catch (...) {
        // One failed pass is not the end: the next comes after the period as usual.
      }
    }
  }).detach();
}

void Autopilot::set_connection_error(std::string text) {
  if (auto error = connection_error_.lock()) **error = std::move(text);
}

void Autopilot::serving_failed(std::optional<std::string> text) {
  // An empty text clears the error, which lets enable succeed again.
  if (auto error = connection_error_.lock()) **error = std::move(text);
}

std::expected<void, std::string> Autopilot::enable(bool enabled) {
  // Only tried, so the caller gets a refusal at once instead of waiting for an action that may
  // take seconds.
  std::unique_lock operation(operation_, std::try_to_lock);
  if (!operation.owns_lock()) return std::unexpected(std::string(kEnableBusy));
  if (enabled) {
    // A standing connection error blocks switching on only; switching off never looks at it.
    auto error = connection_error_.lock();
    if (!error) return std::unexpected(std::string(kUnavailable));
    if (**error) return std::unexpected(std::string(kShellUnavailable));
    enabled_.store(true);
    return {};
  }
  // Off first, so a registration that is under way fails rather than outlives the switch.
  enabled_.store(false);
  // When the store is poisoned the call reports failure, yet the switch is already off by then.
  auto store = store_.lock();
  if (!store) return std::unexpected(std::string(kUnavailable));
  // Retried commands keep running, and counting towards the limit.
  (*store)->records.clear();
  return {};
}

std::expected<std::string, std::string> Autopilot::register_capture(const capture::Capture& capture) {
  if (!enabled_.load()) return std::unexpected(std::string(kCaptureWhileOff));
  if (auto valid = capture.validate(); !valid) return std::unexpected(valid.error());
  const auto detected = detector::detect(capture.error, capture.exitCode != 0);
  if (!detected) return std::unexpected(std::string(kNoPort));
  const std::uint16_t port = *detected;

  // The identities earlier scans saw, copied before this registration's scan adds its own.
  ports::scanner::IdentitySet seen;
  // Holds an error only because a value is needed before the branches; each of them replaces it or
  // returns.
  std::expected<std::vector<PortEntry>, std::string> scanned = std::unexpected(std::string(kScannerUnavailable));
  if (recovery_) {
    {
      auto locked = scanner_->lock();
      if (!locked) return std::unexpected(std::string(kScannerUnavailable));
      seen = (*locked)->seen_identities();
    }
    // One fresh scan through the recovery service: fresh process details, launch contexts,
    // restartability and projects, in place of an ordinary scan followed by that one.
    scanned = recovery_->scan();
    if (!scanned) return std::unexpected(scanned.error());
  } else {
    {
      auto locked = scanner_->lock();
      if (!locked) return std::unexpected(std::string(kScannerUnavailable));
      seen = (*locked)->seen_identities();
      scanned = (*locked)->scan();
    }
    if (!scanned) return std::unexpected(scanned.error());
    process::inspector::enrich(*scanned);
  }

  auto owner = sole_tcp_owner(port, *scanned);
  if (owner && owner->launch && owner->launch->source == records::Source::ShellObserved) {
    // A shell launch is shown by its own command and directory; the record keeps the process
    // table's, which the actions compare with fresh readings before they stop anything.
    std::vector<PortEntry> plain{*owner};
    plain.front().launch.reset();
    process::inspector::inspect_uncached(plain);
    // Only these five fields come from the fresh reading. Pid, start time, launch and
    // restartability stay those of the scan, so the identity looked up below is unchanged.
    owner->cwd = std::move(plain.front().cwd);
    owner->executable = std::move(plain.front().executable);
    owner->command = std::move(plain.front().command);
    owner->metadataAccess = plain.front().metadataAccess;
    owner->permissionLimited = plain.front().permissionLimited;
  }
  // Without an owner, or with one whose identity is incomplete, the process counts as not observed
  // before.
  const auto owner_identity = owner ? owner->identity() : std::nullopt;
  const bool previously_observed = owner_identity && seen.contains(*owner_identity);
  Safety safety = classifier::classify(owner, capture.cwd, previously_observed);
  // Asks only whether the command can be rewritten for another port; the rewritten command is
  // discarded. The neighbouring port serves as the probe, except at 65,535, where adding one would
  // wrap to 0.
  const bool rewritable = capture.alternate(port == 65'535 ? port : static_cast<std::uint16_t>(port + 1)).has_value();
  // May stay empty for a rewritable command too, when no port in the span is free.
  const auto alternative = rewritable ? next_port(port, *scanned) : std::nullopt;
  const std::string project = classifier::project_name(capture.cwd);
  const std::string evidence = evidence_of(capture);
  // Read before the store is locked: whether a retried command started the owner, and which
  // directory the command ran in.
  const bool owner_retried = owner && owner->pid && run_owning(*owner->pid);
  const auto directory = capture::directory_identity(capture.cwd);

  // The cleanup comes first, so records due for removal do not count towards the limit below.
  auto store = clean_store();
  if (!store) return std::unexpected(std::string(kUnavailable));
  // enable clears the store after it turns the switch off. Either this test sees the switch off,
  // or the record is added before that clearing and goes with it.
  if (!enabled_.load()) return std::unexpected(std::string(kDisabledMeanwhile));
  // The same command failing again on the same port and directory refreshes its pending record and
  // returns the old id. Owner, safety, alternative and creation time stay those of the first
  // report. A record already acted on does not match, so a new one is made.
  for (auto& [id, record] : (*store)->records) {
    if (record.conflict.port != port || record.conflict.cwd != capture.cwd || !record.capture ||
        record.capture->argv != capture.argv || record.conflict.status != Status::Detected)
      continue;
    record.conflict.evidence = evidence;
    record.conflict.expiresAt = now() + kLifetime;
    record.capture = capture;
    record.directory = directory;
    return id;
  }
  // Tested after the search for a repeat, so a known conflict can still be refreshed when the
  // store is full.
  if ((*store)->records.size() >= kMaxRecords) return std::unexpected(std::string(kTooMany));

  // Worked out before owner and safety are moved into the record below.
  const bool restartable = owner && safety.risk != ConflictRisk::Blocked && (owner->restartable || owner_retried);
  Record record;
  Conflict& conflict = record.conflict;
  conflict.id = base::new_uuid();
  conflict.port = port;
  // Snapshots copy the Conflict alone, so the display form of the command goes here while the raw
  // capture stays in the record.
  conflict.command = capture::display::safe_argv(capture);
  conflict.cwd = capture.cwd;
  conflict.project = project;
  conflict.owner = std::move(owner);
  conflict.safety = std::move(safety);
  conflict.status = Status::Detected;
  conflict.message = kDetectedMessage;
  conflict.evidence = evidence;
  conflict.alternative = alternative;
  conflict.alternateReason = rewritable ? kAlternateReason : kNoAlternateReason;
  conflict.restartOwnerAvailable = restartable;
  conflict.restartOwnerReason = restartable ? kRestartOwnerReason : kNoRestartOwnerReason;
  conflict.createdAt = now();
  conflict.expiresAt = conflict.createdAt + kLifetime;
  record.capture = capture;
  record.directory = directory;
  // Copied out because the record, and the id inside it, is moved into the map on the next line.
  std::string id = conflict.id;
  (*store)->records.emplace(id, std::move(record));
  return id;
}

std::expected<std::string, std::string> Autopilot::observe_launch(const capture::Capture& capture,
                                                                  const records::ProcessIdentity& root) {
  if (!enabled_.load()) return std::unexpected(std::string(kLaunchWhileOff));
  if (!recovery_) return std::unexpected(std::string(kNoRecovery));
  // Any client of this user may send a notice: it is believed only as far as the process shows it.
  if (auto matches = capture::check_launch(capture, root.pid); !matches) return std::unexpected(matches.error());
  return recovery_->observe(capture, root.startedAt, root.pid);
}

std::expected<Snapshot, std::string> Autopilot::snapshot() {
  Snapshot snapshot;
  auto store = clean_store();
  if (!store) return std::unexpected(std::string(kUnavailable));
  snapshot.conflicts.reserve((*store)->records.size());
  for (const auto& [id, record] : (*store)->records) snapshot.conflicts.push_back(record.conflict);
  // Newest first. The map has no defined order, so conflicts created in the same second may appear
  // either way round.
  std::ranges::stable_sort(snapshot.conflicts, std::ranges::greater{}, &Conflict::createdAt);
  snapshot.enabled = enabled_.load();
  auto error = connection_error_.lock();
  if (!error) return std::unexpected(std::string(kUnavailable));
  snapshot.connectionError = **error;
  snapshot.supported = true;
  snapshot.setupCommand = setup_command_;
  return snapshot;
}

Autopilot::RunReadings Autopilot::read_runs() {
  std::vector<std::shared_ptr<ManagedRun>> runs;
  // Walked separately because a record can still hold a run that cleanup has already taken off the
  // run list, for instance while its log awaits the closing line.
  std::vector<std::shared_ptr<ManagedRun>> followed;  // attached to a record: their output is read too
  {
    auto store = store_.lock();
    if (!store) return {};
    runs = (*store)->runs;
    for (const auto& [id, record] : (*store)->records)
      if (record.run) followed.push_back(record.run);
  }
  RunReadings readings;
  for (const auto& run : runs) readings[run.get()].ended = run->exit_status();
  for (const auto& run : followed) {
    RunReading& reading = readings[run.get()];
    reading.output = run->output_text();
    reading.ended = run->exit_status();
  }
  return readings;
}

std::shared_ptr<ManagedRun> Autopilot::run_owning(std::uint32_t pid) {
  std::vector<std::shared_ptr<ManagedRun>> runs;
  // The copied pointers keep the runs alive once the lock is released, so the process checks below
  // do not hold up other users of the store.
  if (auto store = store_.lock()) runs = (*store)->runs;
  for (const auto& run : runs)
    if (run->owns_pid(pid)) return run;
  return nullptr;
}

std::expected<base::Guarded<Store>::Lock, base::LockFailure> Autopilot::clean_store() {
  const auto readings = read_runs();
  auto store = store_.lock();
  if (store) cleanup(**store, readings);
  return store;
}

// The order of the passes matters: an ended run is detached first, which lets its record expire in
// the second pass over the records, and only expired records are erased in the last.
void Autopilot::cleanup(Store& store, const RunReadings& readings) {
  const auto reading_of = [&](const std::shared_ptr<ManagedRun>& run) -> const RunReading* {
    const auto found = readings.find(run.get());
    return found == readings.end() ? nullptr : &found->second;
  };
  std::erase_if(store.runs, [&](const std::shared_ptr<ManagedRun>& run) {
    const RunReading* reading = reading_of(run);
    return reading && reading->ended.has_value();
  });

  for (auto& [id, record] : store.records) {
    if (!record.run) continue;
    const RunReading* reading = reading_of(record.run);
    if (!reading) continue;
    record.conflict.output = reading->output;
    const auto& ended = reading->ended;
    if (!ended) continue;
    if (record.conflict.status == Status::Resolved || record.conflict.status == Status::Unverified) {
      const Handover handed = handover(record);
      // A handover under way keeps the run attached and the status unchanged, so the next pass
      // asks again. One that is done detaches the run and leaves the conflict resolved.
      if (handed == Handover::UnderWay) continue;
      if (handed == Handover::Done) {
        record.run.reset();
        continue;
      }
      // With the status now Failed, later passes that still wait for the log skip the handover
      // question.
      record.conflict.status = Status::Failed;
      record.conflict.message = fmt::format(fmt::runtime(kExitedAfterVerify), *ended);
    }
    // A supervised run's log gets its closing line a moment after the command ended: keep
    // following it until then, while the record lives.
    const bool log_pending = record.run->log_path() &&
                             reading->output.find(capture::runner::kExitedWith) == std::string::npos &&
                             now() < record.conflict.expiresAt;
    if (!log_pending) record.run.reset();
  }

  for (auto& [id, record] : store.records) {
    const Status status = record.conflict.status;
    if (status == Status::Resolving || status == Status::Starting || now() < record.conflict.expiresAt) continue;
    // The capture goes even while a run is attached, but the status turns to Expired only once the
    // run is detached. Records in Resolving or Starting were skipped above, so an action in
    // progress keeps its capture.
    record.capture.reset();
    if (!record.run && status != Status::Expired) {
      record.conflict.status = Status::Expired;
      record.conflict.message = kExpiredMessage;
    }
  }

  // With creation at 1,000, expiry falls at 1,900 and removal at 1,961 at the earliest, since the
  // grace of 60 seconds must be exceeded.
  std::erase_if(store.records, [&](const auto& item) {
    const Conflict& conflict = item.second.conflict;
    return conflict.status == Status::Expired && now() > conflict.expiresAt + kRemovalGrace;
  });
}

Autopilot::Handover Autopilot::handover(Record& record) {
  std::optional<PortEntry>& listener = record.conflict.listener;
  if (!recovery_ || !record.context_id || !listener || !listener->pid) return Handover::None;
  const auto status = recovery_->status(*record.context_id);
  // The recovery status counts only if the process it replaced is the listener this conflict
  // names; otherwise it tells of some other restart.
  if (!status || status->oldPid != *listener->pid) return Handover::None;
  using recovery::RecoveryState;
  // Relies on the declaration order of RecoveryState: whatever lies strictly between Ready and
  // Running is a restart in progress. A state added or moved there changes this answer.
  if (status->state > RecoveryState::Ready && status->state < RecoveryState::Running) return Handover::UnderWay;
  const bool verified = status->state == RecoveryState::Running && status->newPid &&
                        std::ranges::find(status->ports, listener->port) != status->ports.end();
  if (!verified) return Handover::None;
  // The same command, restarted by Kelvane and verified on its ports: the conflict stays resolved
  // and names the new listener.
  listener->pid = *status->newPid;
  // The id is built from the pid, so it must follow the new pid. The start time belonged to the
  // old process and is cleared rather than kept wrong.
  listener->id = records::entry_id(listener->protocol, listener->address, listener->port, listener->pid);
  listener->startedAt.reset();
  record.conflict.launchedPid = status->newPid;
  return Handover::Done;
}

std::expected<std::vector<PortEntry>, std::string> Autopilot::scan() {
  std::expected<std::vector<PortEntry>, std::string> scanned = std::unexpected(std::string(kScannerUnavailable));
  {
    auto locked = scanner_->lock();
    if (!locked) return std::unexpected(std::string(kScannerUnavailable));
    scanned = (*locked)->scan();
  }
  if (scanned) process::inspector::enrich(*scanned);
  return scanned;
}

void Autopilot::update(const std::string& id, Status status, std::string message, std::optional<std::string> step) {
  auto store = store_.lock();
  if (!store) return;
  // Looked up afresh by id, since a cleanup may have erased the record since the caller last held
  // the store.
  const auto found = (*store)->records.find(id);
  if (found == (*store)->records.end()) return;
  Conflict& conflict = found->second.conflict;
  conflict.status = status;
  conflict.message = std::move(message);
  if (step) conflict.steps.push_back(std::move(*step));
}

}  // namespace kelvane::autopilot
