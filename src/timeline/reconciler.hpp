#pragma once
// Turns two successive owner lists into ordered ownership events, remembering
// released endpoints for a while so that a later owner can be told apart as a
// reclaim or a restart of the same service.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "timeline/models.hpp"

namespace kelvane::timeline {

// A reclaim this soon after its release may count as a restart of the same service.
inline constexpr std::uint64_t kRestartWindowSeconds = 60;
inline constexpr std::uint64_t kDefaultReclaimWindowSeconds = 600;

struct ReleasedEndpoint {
  std::uint64_t releasedAt = 0;
  models::Observation owner;
  std::string releaseEventId;
  friend bool operator==(const ReleasedEndpoint&, const ReleasedEndpoint&) = default;
};

// Ordered by endpoint key.
using ReleasedEndpoints = std::map<std::string, ReleasedEndpoint>;

// What one reconcile leaves behind: the scan's events and the state that follows it.
struct ReconcileOutcome {
  std::vector<models::Event> events;
  std::vector<models::Observation> owners;
  ReleasedEndpoints released;
};

struct Reconciler {
  std::vector<models::Observation> owners;
  std::uint64_t reclaimWindow = kDefaultReclaimWindowSeconds;
  ReleasedEndpoints released;

  // Consumes `current`, which becomes the owner list; returns this scan's events.
  std::vector<models::Event> reconcile(std::vector<models::Observation> current, std::uint64_t now,
                                       const std::string& sessionId, bool baseline);
};

namespace reconciler {

// Same endpoint and same process: pids equal (or both absent), start seconds equal
// when both are known. Parent pids and everything else are ignored.
bool same_owner(const models::Observation& first, const models::Observation& second);

// One event; its endpoint comes from `process`, or from `previous` when there is no process.
models::Event event(std::optional<models::Observation> process, std::optional<models::Observation> previous,
                    models::EventType type, std::uint64_t now, const std::string& sessionId, bool uncertain,
                    std::optional<std::string> correlationId);

// The reconcile step without touching the caller's state: `previous` is only read,
// `released` is the state to start from. The timeline keeps the outcome only once
// the store has accepted its events.
ReconcileOutcome reconcile(const std::vector<models::Observation>& previous, ReleasedEndpoints released,
                           std::uint64_t reclaimWindow, std::vector<models::Observation> current, std::uint64_t now,
                           const std::string& sessionId, bool baseline);

}  // namespace reconciler
}  // namespace kelvane::timeline
