/*
 * Finds endpoints whose owner keeps being replaced. Recent restart and reclaim events are grouped
 * by session and endpoint, and each group is judged against its latest owner: events by that
 * process or the same service count, others drop out. Groups that reach the threshold become
 * recurrences, with the pids involved and the nearest ancestor that outlived the restarts. Groups
 * hold pointers into the caller's events, which must stay unchanged during the call.
 */
#include "timeline/correlation.hpp"

#include <algorithm>
#include <map>
#include <string>

#include <fmt/format.h>

#include "timeline/endpoint.hpp"

namespace kelvane::timeline::correlation {

namespace {

// When both projects are known with more than low confidence, their roots alone decide: different
// roots mean no match even if the working directories agree. Otherwise both working directories
// must be present and equal.
bool same_location(const records::PortEntry& earlier, const records::PortEntry& later) {
  using records::ProjectConfidence;
  if (earlier.project && later.project && earlier.project->confidence != records::ProjectConfidence::Low &&
      later.project->confidence != records::ProjectConfidence::Low) {
    return earlier.project->rootPath == later.project->rootPath;
  }
  return earlier.cwd && later.cwd && *earlier.cwd == *later.cwd;
}

bool same_identity(const records::PortEntry& first, const records::PortEntry& second) {
  return first.identity() == second.identity();
}

// This text also sets the result order, so ports sort as text: within a session 10000 comes before
// 9000.
std::string recurrence_key(const models::Event& event) {
  return fmt::format("{}:{}:{}:{}", event.sessionId, event.port, event.protocol, event.address);
}

bool has_ancestor(const std::optional<models::Observation>& observation, const records::ProcessIdentity& identity) {
  if (!observation) return false;
  return std::ranges::any_of(observation->ancestors,
                             [&](const models::Ancestor& ancestor) { return ancestor.identity == identity; });
}

// The nearest ancestor of the latest owner that every counted restart kept, in the
// owner it replaced as well as in the owner that followed.
std::optional<models::Ancestor> persistent_ancestor(const models::Observation& latest,
                                                    const std::vector<const models::Event*>& counted) {
  // Ancestors are listed nearest first, so the first one that passes is the nearest. A counted
  // event without a previous process rules out every candidate, because a missing observation has
  // no ancestors.
  for (const auto& ancestor : latest.ancestors) {
    const bool kept = std::ranges::all_of(counted, [&](const models::Event* event) {
      return has_ancestor(event->process, ancestor.identity) && has_ancestor(event->previousProcess, ancestor.identity);
    });
    if (kept) return ancestor;
  }
  return std::nullopt;
}

std::optional<models::Recurrence> recurrence_of(std::vector<const models::Event*> group, std::uint64_t threshold) {
  // Events arrive newest first; sorting by sequence puts the latest at the back and lets `counted`
  // start with the oldest. The group must not be empty, which holds because `recurring` creates a
  // group only when adding an event.
  std::ranges::stable_sort(group, {}, [](const models::Event* event) { return event->sequence; });
  const models::Event& latest = *group.back();
  if (!latest.process) return std::nullopt;
  const auto& owner = *latest.process;

  std::vector<const models::Event*> counted;
  for (const auto* event : group) {
    if (event == &latest) {
      counted.push_back(event);
      continue;
    }
    if (!event->process) continue;
    // Both tests are needed: `same_service` answers false for one and the same process, whose
    // repeated events should count too.
    if (same_identity(event->process->process, owner.process) || same_service(*event->process, owner)) {
      counted.push_back(event);
    }
  }
  // The threshold applies after filtering. With a threshold of 3, four events of which one belongs
  // to another service still pass; three with one foreign do not.
  if (counted.size() < threshold) return std::nullopt;

  std::vector<std::uint32_t> pids;
  for (const auto* event : counted) {
    if (event->previousProcess && event->previousProcess->process.pid) pids.push_back(*event->previousProcess->process.pid);
    if (event->process && event->process->process.pid) pids.push_back(*event->process->process.pid);
  }
  std::ranges::sort(pids);
  // `unique` drops only adjacent duplicates, hence the sort before it. Restarts 10 to 20 and 20 to
  // 30 collect 10, 20, 20, 30 and leave 10, 20, 30.
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());

  return models::Recurrence{
      .sessionId = latest.sessionId,
      .port = latest.port,
      .protocol = latest.protocol,
      .address = latest.address,
      .count = counted.size(),
      .firstAt = counted.front()->timestamp,
      .latestAt = latest.timestamp,
      .persistentAncestor = persistent_ancestor(owner, counted),
      .process = owner,
      .previousPids = std::move(pids),
  };
}

}  // namespace

bool same_service(const models::Observation& earlier, const models::Observation& later) {
  const auto& before = earlier.process;
  const auto& after = later.process;
  const auto earlier_identity = before.identity();
  const auto later_identity = after.identity();
  if (!earlier_identity || !later_identity) return false;
  if (*earlier_identity == *later_identity) return false;
  if (!same_location(before, after)) return false;
  if (!before.executable || !after.executable || *before.executable != *after.executable) return false;
  // Two empty commands would compare equal without proving anything, so an empty one never
  // matches.
  return !before.command.empty() && before.command == after.command;
}

std::vector<models::Recurrence> recurring(const std::vector<models::Event>& events, const models::Config& config,
                                          std::uint64_t now) {
  // The guard keeps the unsigned subtraction from wrapping: at time 100 with a window of 600 the
  // cutoff is 0, not a huge number that would exclude everything.
  const std::uint64_t cutoff = now > config.reclaimWindowSeconds ? now - config.reclaimWindowSeconds : 0;
  std::map<std::string, std::vector<const models::Event*>> groups;
  for (const auto& event : events) {
    if (event.uncertain || event.timestamp < cutoff) continue;
    if (event.eventType != models::EventType::ProcessRestarted && event.eventType != models::EventType::PortReclaimed) {
      continue;
    }
    groups[recurrence_key(event)].push_back(&event);
  }
  std::vector<models::Recurrence> recurrences;
  for (auto& [key, group] : groups) {
    if (auto recurrence = recurrence_of(std::move(group), config.reclaimThreshold)) {
      recurrences.push_back(std::move(*recurrence));
    }
  }
  return recurrences;
}

}  // namespace kelvane::timeline::correlation
