/*
 * Compares the owners of the last scan with those of the current one and derives the events that
 * explain the difference. The free reconcile() indexes both lists by endpoint key, finds who is
 * gone and who appeared, and matches newcomers first with a vanished owner and then with a
 * remembered release. Reconciler carries the owners and the releases from one call to the next, so
 * scans must be passed in the order they were taken. ReleasedOwners lets the releases of one scan
 * share equal process and ancestry data.
 */
#include "timeline/reconciler.hpp"

#include <unordered_map>

#include "base/uuid.hpp"
#include "timeline/correlation.hpp"
#include "timeline/endpoint.hpp"

namespace kelvane::timeline {

namespace {

using models::Event;
using models::EventType;
using models::Observation;

// The process half of same_owner, for two observations already known to share an endpoint.
bool same_process(const records::PortEntry& first, const records::PortEntry& second) {
  // Two owners without a pid count as the same; one with and one without do not.
  if (!first.pid) return !second.pid;
  if (!second.pid || *first.pid != *second.pid) return false;
  // Same pid: the starts decide only when both are known.
  const auto first_known = first.identity();
  const auto second_known = second.identity();
  return !first_known || !second_known || *first_known == *second_known;
}

// If the clock was set back, the age is 0. A plain 100 - 105 would wrap to a huge unsigned number
// and make a fresh release look expired.
std::uint64_t age(std::uint64_t now, std::uint64_t then) { return now >= then ? now - then : 0; }

// Endpoint keys of a list and, per key, the positions holding it, in list order.
struct KeyIndex {
  // Parallel to the list: keys[i] belongs to list[i].
  std::vector<std::string> keys;
  std::unordered_map<std::string, std::vector<std::size_t>> positions;

  explicit KeyIndex(const std::vector<Observation>& list) {
    keys.reserve(list.size());
    positions.reserve(list.size());
    for (std::size_t index = 0; index < list.size(); ++index) {
      keys.push_back(endpoint_key(list[index].process));
      positions[keys.back()].push_back(index);
    }
  }

  const std::vector<std::size_t>& at(const std::string& key) const {
    // Gives a missing key something to refer to, without inserting it into the map.
    static const std::vector<std::size_t> none;
    const auto found = positions.find(key);
    return found == positions.end() ? none : found->second;
  }
};

// Whether `subject` is the same owner as any member of `list` at `candidates`.
bool matches_any(const Observation& subject, const std::vector<Observation>& list,
                 const std::vector<std::size_t>& candidates) {
  // Only processes are compared here, so the candidates must already be positions with the
  // subject's endpoint key.
  for (const auto index : candidates) {
    if (same_process(subject.process, list[index].process)) return true;
  }
  return false;
}

}  // namespace

// Uses a pool for this one owner. The shared pointers keep the data alive after the pool is gone.
ReleasedOwner::ReleasedOwner(const Observation& owner) {
  ReleasedOwners single;
  *this = single.make(owner);
}

// The reverse of make(): copies the shared parts and puts back the four endpoint fields that were
// blanked there.
Observation ReleasedOwner::observation() const {
  Observation owner{*process_, *ancestors_};
  owner.process.id = endpoint_.id;
  owner.process.port = endpoint_.port;
  owner.process.protocol = endpoint_.protocol;
  owner.process.address = endpoint_.address;
  return owner;
}

ReleasedOwner ReleasedOwners::make(const Observation& owner) {
  ReleasedOwner::Endpoint endpoint{owner.process.id, owner.process.port, owner.process.protocol,
                                   owner.process.address};
  // With the endpoint fields blanked, entries that differ only in those fields become equal. A
  // process that lets go of ports 8080 and 8081 can then be stored once, with two small endpoints.
  records::PortEntry process = owner.process;
  process.id.clear();
  process.port = 0;
  process.protocol.clear();
  process.address.clear();

  std::shared_ptr<const records::PortEntry> shared_process;
  // The pid only narrows the search; full equality decides. Entries without a pid share bucket 0.
  auto& processes = processes_[owner.process.pid.value_or(0)];
  for (const auto& candidate : processes) {
    if (*candidate == process) shared_process = candidate;
  }
  if (!shared_process) {
    shared_process = std::make_shared<const records::PortEntry>(std::move(process));
    processes.push_back(shared_process);
  }

  std::shared_ptr<const std::vector<models::Ancestor>> shared_ancestors;
  // Grouped by the nearest parent's pid, with empty ancestries in bucket 0. Siblings with the same
  // chain share one copy.
  auto& ancestries = ancestries_[owner.ancestors.empty() ? 0 : owner.ancestors.front().identity.pid];
  for (const auto& candidate : ancestries) {
    if (*candidate == owner.ancestors) shared_ancestors = candidate;
  }
  if (!shared_ancestors) {
    shared_ancestors = std::make_shared<const std::vector<models::Ancestor>>(owner.ancestors);
    ancestries.push_back(shared_ancestors);
  }
  return ReleasedOwner(std::move(shared_process), std::move(shared_ancestors), std::move(endpoint));
}

namespace reconciler {

bool same_owner(const Observation& first, const Observation& second) {
  return endpoint_key(first.process) == endpoint_key(second.process) && same_process(first.process, second.process);
}

Event event(std::optional<Observation> process, std::optional<Observation> previous, EventType type,
            std::uint64_t now, const std::string& sessionId, bool uncertain,
            std::optional<std::string> correlationId) {
  Event result;
  result.id = base::new_uuid();
  result.timestamp = now;
  result.sessionId = sessionId;
  // At least one of the two observations must be present, since the previous one is dereferenced
  // unchecked. The reference points into them, so the port, protocol and address are copied before
  // the moves below.
  const auto& subject = process ? process->process : previous->process;
  result.port = subject.port;
  result.protocol = subject.protocol;
  result.address = subject.address;
  result.eventType = type;
  result.process = std::move(process);
  result.previousProcess = std::move(previous);
  result.uncertain = uncertain;
  result.correlationId = std::move(correlationId);
  return result;
}

// A baseline scan marks its events as uncertain, takes no account of earlier releases and
// remembers no new ones. The result holds the events of appeared owners first, then the releases,
// then the baseline's observations of owners that stayed.
ReconcileOutcome reconcile(const std::vector<Observation>& previous, ReleasedEndpoints released,
                           std::uint64_t reclaimWindow, std::vector<Observation> current, std::uint64_t now,
                           const std::string& sessionId, bool baseline) {
  if (baseline) released.clear();
  // The limit is inclusive: with a window of 600, a release 600 seconds old stays and one of 601
  // goes.
  std::erase_if(released, [&](const auto& item) { return age(now, item.second.releasedAt) > reclaimWindow; });

  const KeyIndex previous_keys(previous);
  const KeyIndex current_keys(current);

  std::vector<std::size_t> gone;
  std::unordered_map<std::string, std::vector<std::size_t>> gone_by_key;
  for (std::size_t index = 0; index < previous.size(); ++index) {
    const auto& key = previous_keys.keys[index];
    // Gone means that no current owner of the same endpoint is the same process. The endpoint
    // itself may still be in use by others.
    if (!matches_any(previous[index], current, current_keys.at(key))) {
      gone.push_back(index);
      gone_by_key[key].push_back(index);
    }
  }
  std::vector<std::size_t> appeared;
  std::vector<bool> is_appeared(current.size(), false);
  std::unordered_map<std::string, std::vector<std::size_t>> appeared_by_key;
  for (std::size_t index = 0; index < current.size(); ++index) {
    const auto& key = current_keys.keys[index];
    if (!matches_any(current[index], previous, previous_keys.at(key))) {
      appeared.push_back(index);
      is_appeared[index] = true;
      appeared_by_key[key].push_back(index);
    }
  }

  std::vector<Event> events;
  std::vector<bool> replaced(previous.size(), false);
  for (const auto index : appeared) {
    const auto& owner = current[index];
    const auto& key = current_keys.keys[index];
    const auto gone_here = gone_by_key.find(key);
    // Only one for one counts as a replacement. With two gone or two new owners on a key, nothing
    // tells who followed whom, so the newcomers take the branches below and the vanished owners
    // get release events of their own.
    if (gone_here != gone_by_key.end() && gone_here->second.size() == 1 && appeared_by_key[key].size() == 1) {
      const auto& vanished = previous[gone_here->second.front()];
      // Keeps this owner out of the release loop, as its end is already told by this event.
      replaced[gone_here->second.front()] = true;
      const auto type = !baseline && correlation::same_service(vanished, owner) ? EventType::ProcessRestarted
                                                                                  : EventType::OwnerChanged;
      events.push_back(event(owner, vanished, type, now, sessionId, baseline, std::nullopt));
    } else if (baseline) {
      events.push_back(event(owner, std::nullopt, EventType::Observed, now, sessionId, true, std::nullopt));
    } else if (auto release = released.find(key); release != released.end()) {
      // Moved out before the erase, which destroys the entry. A release is used up by the first
      // newcomer, so a second one on the same endpoint in this scan is reported as PortClaimed.
      ReleasedEndpoint earlier = std::move(release->second);
      released.erase(release);
      auto earlier_owner = earlier.owner.observation();
      // The same service within the restart window is a restart; a later return, or another
      // service, is a reclaim. The event carries the id of the release as its correlation id.
      const auto type = age(now, earlier.releasedAt) <= kRestartWindowSeconds &&
                                correlation::same_service(earlier_owner, owner)
                            ? EventType::ProcessRestarted
                            : EventType::PortReclaimed;
      events.push_back(event(owner, std::move(earlier_owner), type, now, sessionId, false,
                             std::move(earlier.releaseEventId)));
    } else {
      events.push_back(event(owner, std::nullopt, EventType::PortClaimed, now, sessionId, false, std::nullopt));
    }
  }

  ReleasedOwners released_owners;
  for (const auto index : gone) {
    if (replaced[index]) continue;
    const auto& vanished = previous[index];
    const auto& key = previous_keys.keys[index];
    auto release = event(std::nullopt, vanished, EventType::PortReleased, now, sessionId, baseline, std::nullopt);
    // True only if nobody holds the endpoint now. When one of two sharing owners leaves, the
    // release is recorded with false and not remembered for a later reclaim.
    release.endpointAvailable = current_keys.at(key).empty();
    if (!baseline && release.endpointAvailable) {
      // If several owners left this endpoint together, the last in list order is kept. The id is
      // copied here because the event is moved away just below.
      released.insert_or_assign(key, ReleasedEndpoint{now, released_owners.make(vanished), release.id});
    }
    events.push_back(std::move(release));
  }

  if (baseline) {
    // Owners that stayed get an event in a baseline too, since the loop over newcomers passed them
    // by.
    for (std::size_t index = 0; index < current.size(); ++index) {
      if (is_appeared[index]) continue;
      const auto& key = current_keys.keys[index];
      const auto& same_key = appeared_by_key.find(key);
      // Sameness is not transitive when a start is unknown. Say pid 40 started at 100 before, and
      // the scan lists pid 40 once with no start and once with 200: the first matches the old
      // owner, the second is new. The first also matches the second, which already has its event,
      // so it is skipped.
      if (same_key != appeared_by_key.end() && matches_any(current[index], current, same_key->second)) continue;
      events.push_back(event(current[index], std::nullopt, EventType::Observed, now, sessionId, true, std::nullopt));
    }
  }

  return ReconcileOutcome{std::move(events), std::move(current), std::move(released)};
}

}  // namespace reconciler

std::vector<models::Event> Reconciler::reconcile(std::vector<Observation> current, std::uint64_t now,
                                                 const std::string& sessionId, bool baseline) {
  // The old owners are only read, while the releases are moved in and come back updated.
  auto outcome =
      reconciler::reconcile(owners, std::move(released), reclaimWindow, std::move(current), now, sessionId, baseline);
  owners = std::move(outcome.owners);
  released = std::move(outcome.released);
  // A member of a local object is not moved implicitly on return, so without std::move the events
  // would be copied.
  return std::move(outcome.events);
}

}  // namespace kelvane::timeline
