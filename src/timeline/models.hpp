#pragma once
// The timeline's records: ownership events, the owners they report, monitoring
// sessions, settings, history requests and the pages answering them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/port_entry.hpp"
#include "records/process_identity.hpp"

namespace kelvane::timeline::models {

enum class EventType : std::uint8_t {
  PortClaimed,
  PortReleased,
  OwnerChanged,
  ProcessRestarted,
  PortReclaimed,
  Observed,
};

// One process of a launch ancestry. `command` holds masked arguments once stored.
struct Ancestor {
  records::ProcessIdentity identity;
  std::string name;
  std::vector<std::string> command;
  std::optional<std::string> cwd;
  std::optional<std::uint32_t> parentPid;
  friend bool operator==(const Ancestor&, const Ancestor&) = default;
};

// One port owner as the timeline keeps it: the entry as first observed and its
// launch ancestry, nearest parent first.
struct Observation {
  records::PortEntry process;
  std::vector<Ancestor> ancestors;
  friend bool operator==(const Observation&, const Observation&) = default;
};

struct Event {
  std::string id;
  std::int64_t sequence = 0;
  std::uint64_t timestamp = 0;
  std::string sessionId;
  std::uint16_t port = 0;
  std::string protocol;
  std::string address;
  EventType eventType = EventType::Observed;
  std::optional<Observation> process;
  std::optional<Observation> previousProcess;
  bool uncertain = false;
  bool endpointAvailable = false;
  std::optional<std::string> correlationId;
  friend bool operator==(const Event&, const Event&) = default;
};

struct Config {
  bool enabled = true;
  std::uint64_t retentionDays = 30;
  std::uint64_t reclaimWindowSeconds = 600;
  std::uint64_t reclaimThreshold = 3;
  friend bool operator==(const Config&, const Config&) = default;
};

struct Query {
  std::optional<std::uint16_t> port{};
  std::optional<std::string> search{};
  std::optional<std::string> eventType{};  // any text; not checked against the six names
  std::optional<std::uint64_t> since{};
  std::optional<std::int64_t> before{};
  std::optional<std::uint64_t> limit{};
  friend bool operator==(const Query&, const Query&) = default;
};

struct MonitoringSession {
  std::string id;
  std::uint64_t startedAt = 0;
  std::uint64_t lastObserved = 0;
  std::optional<std::uint64_t> endedAt;
  std::string reason;
  friend bool operator==(const MonitoringSession&, const MonitoringSession&) = default;
};

struct Recurrence {
  std::string sessionId;
  std::uint16_t port = 0;
  std::string protocol;
  std::string address;
  std::uint64_t count = 0;
  std::uint64_t firstAt = 0;
  std::uint64_t latestAt = 0;
  std::optional<Ancestor> persistentAncestor;
  Observation process;
  std::vector<std::uint32_t> previousPids;
  friend bool operator==(const Recurrence&, const Recurrence&) = default;
};

struct Page {
  std::vector<Event> events;
  std::vector<MonitoringSession> sessions;
  std::vector<Recurrence> recurring;
  std::optional<std::int64_t> nextCursor;
  Config config;
  std::uint64_t databaseBytes = 0;
  std::optional<std::string> error;
  bool monitoring = false;
};

}  // namespace kelvane::timeline::models
