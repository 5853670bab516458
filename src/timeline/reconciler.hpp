#pragma once
// Turns two successive owner lists into ordered ownership events, remembering
// released endpoints for a while so that a later owner can be told apart as a
// reclaim or a restart of the same service.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "timeline/models.hpp"

namespace kelvane::timeline {

// A reclaim this soon after its release may count as a restart of the same service.
inline constexpr std::uint64_t kRestartWindowSeconds = 60;
inline constexpr std::uint64_t kDefaultReclaimWindowSeconds = 600;

// The owner a released endpoint had, kept for the reclaim window. The endpoints that one owner lets
// go of together differ only in the endpoint itself, and the owners under one parent share their
// ancestry: one copy of each is kept (shared, never changed) and every endpoint keeps its own
// endpoint fields. A few thousand released sockets would otherwise hold as many copies of their
// owners' records and ancestors' command lines, and copying the state for each reconcile would
// copy them all again.
class ReleasedOwner {
 public:
  ReleasedOwner() : ReleasedOwner(models::Observation{}) {}
  explicit ReleasedOwner(const models::Observation& owner);

  // The owner as it was seen on this endpoint.
  models::Observation observation() const;
  bool shares_process_with(const ReleasedOwner& other) const { return process_ == other.process_; }
  bool shares_ancestry_with(const ReleasedOwner& other) const { return ancestors_ == other.ancestors_; }
  friend bool operator==(const ReleasedOwner& first, const ReleasedOwner& second) {
    return first.observation() == second.observation();
  }

 private:
  friend class ReleasedOwners;
  struct Endpoint {
    std::string id;
    std::uint16_t port = 0;
    std::string protocol;
    std::string address;
    friend bool operator==(const Endpoint&, const Endpoint&) = default;
  };
  ReleasedOwner(std::shared_ptr<const records::PortEntry> process,
                std::shared_ptr<const std::vector<models::Ancestor>> ancestors, Endpoint endpoint)
      : process_(std::move(process)), ancestors_(std::move(ancestors)), endpoint_(std::move(endpoint)) {}

  std::shared_ptr<const records::PortEntry> process_;  // the endpoint fields left empty
  std::shared_ptr<const std::vector<models::Ancestor>> ancestors_;
  Endpoint endpoint_;
};

// Makes the released owners of one reconcile, sharing what their observations have in common.
class ReleasedOwners {
 public:
  ReleasedOwner make(const models::Observation& owner);

 private:
  std::unordered_map<std::uint32_t, std::vector<std::shared_ptr<const records::PortEntry>>> processes_;  // by pid
  std::unordered_map<std::uint32_t, std::vector<std::shared_ptr<const std::vector<models::Ancestor>>>>
      ancestries_;  // by the nearest ancestor's pid
};

struct ReleasedEndpoint {
  std::uint64_t releasedAt = 0;
  ReleasedOwner owner;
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
