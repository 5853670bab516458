/*
 * Keeps the current endpoint owners, the recently released endpoints and at most one open session
 * in memory, and carries changes to the store. observe() drives it: it decides whether the session
 * goes on, tries the path that records nothing, and otherwise builds observations, has them
 * reconciled and takes over the result once it is recorded. A storage failure on the way ends the
 * session, so the next observation starts a new one as a baseline. Queries work from a copy of
 * this state, while configure() and clear() change the store before the memory.
 */
#include "timeline/timeline.hpp"

#include <unordered_map>

#include "base/clock.hpp"
#include "base/uuid.hpp"
#include "process/inspector.hpp"
#include "timeline/ancestry.hpp"
#include "timeline/endpoint.hpp"

namespace kelvane::timeline {

namespace {

using models::Observation;
using records::PortEntry;

constexpr std::string_view kRecordingUnavailable = "History recording unavailable: ";

// An entry continues an owner when endpoint, identity and parent all match.
bool continues(const records::PortEntry& owner, const records::PortEntry& entry) {
  // The endpoint is not compared here: match_owners only passes pairs whose endpoint_key is equal.
  const auto known = owner.identity();
  const auto known_now = entry.identity();
  // An identity known on one side only counts as a different owner; the pid decides only when
  // neither side has one.
  if (known.has_value() != known_now.has_value()) return false;
  if (known ? *known != *known_now : owner.pid != entry.pid) return false;
  return owner.parentPid == entry.parentPid;
}

// The scan's newer launch context and project attribution on a continuing owner.
void refresh_attribution(records::PortEntry& owner, const records::PortEntry& entry) {
  if (owner.launch != entry.launch) owner.launch = entry.launch;
  // An entry without a project leaves the owner's project and service name alone, so a scan
  // lacking attribution does not erase them.
  if (entry.project) {
    if (owner.project != entry.project) owner.project = entry.project;
    if (owner.serviceName != entry.serviceName) owner.serviceName = entry.serviceName;
  }
}

// For each entry, the position of the owner it continues, if any.
std::vector<std::optional<std::size_t>> match_owners(const std::vector<Observation>& owners,
                                                     const std::vector<records::PortEntry>& entries) {
  // Several owners can share a key, so each key holds a list, tried in owner order until one
  // continues. Two entries may get the same owner; continue_unchanged checks for that itself.
  std::unordered_map<std::string, std::vector<std::size_t>> by_key;
  by_key.reserve(owners.size());
  for (std::size_t index = 0; index < owners.size(); ++index) {
    by_key[endpoint_key(owners[index].process)].push_back(index);
  }
  std::vector<std::optional<std::size_t>> matches(entries.size());
  for (std::size_t index = 0; index < entries.size(); ++index) {
    const auto found = by_key.find(endpoint_key(entries[index]));
    if (found == by_key.end()) continue;
    for (const auto candidate : found->second) {
      if (continues(owners[candidate].process, entries[index])) {
        matches[index] = candidate;
        break;
      }
    }
  }
  return matches;
}

}  // namespace

TimelineClock TimelineClock::system() {
  return {[] { return base::now(); }, [] { return std::chrono::steady_clock::now(); }};
}

Timeline::Timeline(const std::filesystem::path& path, TimelineClock clock, AncestryLookup ancestry,
                   MetadataInspection inspect)
    : clock_(std::move(clock)), ancestry_(std::move(ancestry)), inspect_(std::move(inspect)) {
  if (!ancestry_) ancestry_ = [](const records::PortEntry& entry) { return ancestry::ancestors(entry); };
  if (!inspect_) inspect_ = [](std::vector<records::PortEntry>& entries) { process::inspector::inspect_uncached(entries); };
  // Counts as a prune at start-up, so the first one by interval comes 3,600 seconds later.
  last_prune_ = clock_.monotonic();
  auto opened = repository::Repository::open(path);
  // Returning here leaves both store_ and reader_ empty: observe() then does nothing and queries
  // answer the stored error.
  if (!opened) {
    last_error_ = opened.error();
    return;
  }
  store_.emplace(std::move(*opened));
  reader_ = std::make_shared<history::HistoryReader>(path);
  // A failed read of the owners or settings keeps the store open, so recording still runs, with
  // that member at its default.
  if (auto owners = store_->owners()) {
    owners_ = std::move(*owners);
  } else {
    last_error_ = owners.error();
  }
  if (auto config = store_->config()) {
    config_ = *config;
  } else {
    last_error_ = config.error();
  }
}

Timeline::Timeline(NoHistory none, TimelineClock clock)
    : clock_(std::move(clock)), last_error_(std::move(none.reason)) {
  last_prune_ = clock_.monotonic();
}

models::MonitoringSession Timeline::new_session(std::uint64_t now) const {
  return {base::new_uuid(), now, now, std::nullopt, std::string(kReasonResumed)};
}

bool Timeline::gap_since_mark(std::uint64_t now, std::chrono::steady_clock::time_point instant) const {
  // The test for a clock set back comes first, as the unsigned subtraction would wrap. With a mark
  // at 100, a scan at 130 continues the session and one at 131 does not.
  if (now < mark_.wall || now - mark_.wall >= kSessionGapSeconds) return true;
  if (!mark_.monotonic) return true;
  // Catches time the wall clock hides: if 40 seconds pass while the clock is set back by 20, the
  // wall difference is 20 but this one is 40.
  return instant - *mark_.monotonic >= std::chrono::seconds(kSessionGapSeconds);
}

bool Timeline::continue_unchanged(const std::vector<records::PortEntry>& entries, std::uint64_t now,
                                  std::chrono::steady_clock::time_point instant) {
  // Equal sizes, a match for each entry and no owner taken twice make the matches a permutation.
  // Two entries matching the same owner fail at the second. Nothing is modified until all have
  // passed.
  if (entries.size() != owners_.size()) return false;
  const auto matches = match_owners(owners_, entries);
  std::vector<bool> taken(owners_.size(), false);
  for (const auto& match : matches) {
    if (!match || taken[*match]) return false;
    taken[*match] = true;
  }
  // Every owner continues and nothing is new: no event can result, nothing is written. The
  // owners take the scan's order; a scan in the same order leaves them where they are.
  bool in_order = true;
  for (std::size_t index = 0; index < entries.size(); ++index) {
    refresh_attribution(owners_[*matches[index]].process, entries[index]);
    in_order = in_order && *matches[index] == index;
  }
  if (!in_order) {
    std::vector<Observation> reordered;
    reordered.reserve(owners_.size());
    // Each owner is moved out exactly once, because the matches are a permutation.
    for (std::size_t index = 0; index < entries.size(); ++index) reordered.push_back(std::move(owners_[*matches[index]]));
    owners_ = std::move(reordered);
  }
  // Reconciling is skipped on this path, so released endpoints are aged out here. With a window of
  // 60 an age of 60 stays and 61 goes; a release time ahead of now counts as age 0 instead of
  // wrapping.
  std::erase_if(released_, [&](const auto& item) {
    const auto age = now >= item.second.releasedAt ? now - item.second.releasedAt : 0;
    return age > config_.reclaimWindowSeconds;
  });
  // Advances in memory only; the store gets it with the next record or when the session is closed.
  open_->lastObserved = now;
  mark_ = {now, instant};
  last_error_.reset();
  return true;
}

std::vector<Observation> Timeline::build_observations(const std::vector<records::PortEntry>& entries,
                                                      const ProjectEnrichment& enrich) const {
  const auto matches = match_owners(owners_, entries);
  std::vector<Observation> observations;
  observations.reserve(entries.size());
  std::vector<records::PortEntry> fresh;
  for (std::size_t index = 0; index < entries.size(); ++index) {
    if (!matches[index]) {
      fresh.push_back(entries[index]);
      continue;
    }
    // A copy, since owners_ must stay intact as the earlier state for reconciling and for the case
    // that recording fails. It keeps the ancestry found when the owner was new.
    auto observation = owners_[*matches[index]];
    refresh_attribution(observation.process, entries[index]);
    observations.push_back(std::move(observation));
  }
  if (!fresh.empty()) {
    // Metadata first: the project attribution is looked up by it.
    inspect_(fresh);
    if (enrich) enrich(fresh);
    for (auto& entry : fresh) {
      // Looked up before the entry is moved into the observation.
      auto ancestors = ancestry_(entry);
      observations.push_back({std::move(entry), std::move(ancestors)});
    }
  }
  return observations;
}

void Timeline::observe(const std::vector<records::PortEntry>& entries, const ProjectEnrichment& enrich) {
  if (paused_ || !config_.enabled || !store_) return;
  // Both clocks are read once, so the gap test, the events and the new mark share one instant.
  const auto now = clock_.wall();
  const auto instant = clock_.monotonic();

  bool baseline = true;
  std::optional<models::MonitoringSession> ended;
  models::MonitoringSession session;
  if (open_ && !gap_since_mark(now, instant)) {
    if (continue_unchanged(entries, now, instant)) {
      prune_after_observation(now, instant);
      return;
    }
    baseline = false;
    session = *open_;
    session.lastObserved = now;
  } else {
    if (open_) {
      // The old session ends at its last observation, not now, so the gap belongs to neither
      // session.
      ended = std::move(*open_);
      open_.reset();
      ended->endedAt = ended->lastObserved;
      ended->reason = std::string(kReasonInterrupted);
    }
    session = new_session(now);
  }

  auto observations = build_observations(entries, enrich);
  auto outcome = reconciler::reconcile(owners_, released_, config_.reclaimWindowSeconds, std::move(observations),
                                       now, session.id, baseline);
  // A baseline is recorded even without events, so that the new session and the end of the old one
  // reach the store. On failure owners_ and released_ keep their earlier values.
  if (baseline || !outcome.events.empty()) {
    if (auto recorded = store_->record(outcome.events, outcome.owners, session, ended); !recorded) {
      fail_recording(recorded.error());
      return;
    }
  }
  owners_ = std::move(outcome.owners);
  released_ = std::move(outcome.released);
  open_ = std::move(session);
  mark_ = {now, instant};
  last_error_.reset();
  prune_after_observation(now, instant);
}

void Timeline::prune_after_observation(std::uint64_t now, std::chrono::steady_clock::time_point instant) {
  if (!prune_pending_ && instant - last_prune_ < kPruneInterval) return;
  auto pruned = store_->prune(config_.retentionDays, now);
  if (!pruned) {
    prune_pending_ = false;
    fail_recording(pruned.error());
    return;
  }
  // prune() answers true when nothing is left. Only then does the interval start again; until then
  // each observation runs another batch.
  prune_pending_ = !*pruned;
  if (*pruned) last_prune_ = instant;
}

std::expected<bool, std::string> Timeline::continue_pruning() {
  if (!prune_pending_ || !store_) return false;
  auto pruned = store_->prune(config_.retentionDays, clock_.wall());
  if (!pruned) {
    prune_pending_ = false;
    return std::unexpected(pruned.error());
  }
  prune_pending_ = !*pruned;
  return prune_pending_;
}

void Timeline::fail_recording(const std::string& error) {
  last_error_ = std::string(kRecordingUnavailable) + error;
  pause(kReasonStorageUnavailable);
}

void Timeline::pause(std::string_view reason) {
  auto session = std::move(open_);
  // A moved-from optional still holds a value, so it has to be emptied explicitly.
  open_.reset();
  mark_.monotonic.reset();
  if (!session) return;
  session->endedAt = session->lastObserved;
  session->reason = std::string(reason);
  if (store_) {
    if (auto closed = store_->close_session(*session); !closed) last_error_ = closed.error();
  }
}

std::expected<void, std::string> Timeline::configure(const models::Config& config) {
  const auto retention = config.retentionDays;
  const bool valid_retention = retention == 0 || retention == 1 || retention == 7 || retention == 30 || retention == 90;
  if (!valid_retention || config.reclaimWindowSeconds < 60 || config.reclaimWindowSeconds > 3'600 ||
      config.reclaimThreshold < 2 || config.reclaimThreshold > 20) {
    return std::unexpected(std::string(kInvalidSettings));
  }
  if (!store_) return std::unexpected(std::string(kHistoryUnavailable));
  // Saved before it is applied: a failed save leaves the settings in force and the open session as
  // they were.
  if (auto saved = store_->save_config(config); !saved) return saved;
  if (!config.enabled) pause(kReasonRecordingDisabled);
  config_ = config;
  // Applies a shorter retention at once. An error here is returned although the new settings are
  // already saved and in force.
  auto pruned = store_->prune(config_.retentionDays, clock_.wall());
  if (!pruned) return std::unexpected(pruned.error());
  prune_pending_ = !*pruned;
  return {};
}

history::QueryInputs Timeline::query_inputs() const {
  history::QueryInputs inputs;
  inputs.reader = reader_;
  if (!reader_) inputs.store_error = last_error_.value_or(std::string(kHistoryUnavailable));
  inputs.config = config_;
  inputs.open = open_;
  inputs.owners = owners_;
  inputs.last_error = last_error_;
  inputs.now = clock_.wall();
  return inputs;
}

std::expected<models::Page, std::string> Timeline::query(const models::Query& query) const {
  return history::answer(query_inputs(), query);
}

std::expected<void, std::string> Timeline::clear() {
  if (!store_) return std::unexpected(std::string(kHistoryUnavailable));
  // The store goes first, so a failure leaves the memory matching it. With no open session left,
  // the next observation is a baseline; the settings stay.
  if (auto cleared = store_->clear(); !cleared) return cleared;
  owners_.clear();
  released_.clear();
  open_.reset();
  mark_.monotonic.reset();
  prune_pending_ = false;
  return {};
}

}  // namespace kelvane::timeline
