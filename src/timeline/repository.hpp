#pragma once
// The history file port-timeline.sqlite: its schema, connection settings and the
// timeline's statements. Used by one thread at a time (opened without SQLite's mutex).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite.hpp"
#include "timeline/models.hpp"
#include "timeline/observation_texts.hpp"

namespace kelvane::timeline::repository {

inline constexpr std::string_view kUnavailable = "History unavailable";
inline constexpr std::uint64_t kSecondsPerDay = 86'400;
inline constexpr std::size_t kQueryLimitDefault = 100;
inline constexpr std::size_t kQueryLimitMax = 10'000;
inline constexpr std::size_t kSessionsListed = 1'000;
// Events deleted by one pruning statement; keeps each step short enough that the
// timeline's lock is never held for long. With secure deletion every deleted event
// rewrites about two pages, so 1,000 events take a few hundred milliseconds on a
// large file.
inline constexpr std::size_t kPruneBatchEvents = 1'000;

// The part of an event that the port_events columns describe besides its payload.
std::string search_text(const models::Event& event, std::string_view payload);

// The reads of the history, on any connection to the file: the timeline's own or a
// read-only one kept for history queries.
// Events matching the query's filters, newest first (limit 1 to 10,000, default 100).
std::expected<std::vector<models::Event>, std::string> query_events(base::sqlite::Connection& connection,
                                                                    const models::Query& query);
// The PROCESS_RESTARTED and PORT_RECLAIMED events at or after `since`, newest first.
std::expected<std::vector<models::Event>, std::string> query_restarts_and_reclaims(
    base::sqlite::Connection& connection, std::uint64_t since, std::optional<std::uint16_t> port, std::size_t limit);
// At most 1,000 sessions, the most recently written first.
std::expected<std::vector<models::MonitoringSession>, std::string> query_sessions(base::sqlite::Connection& connection);
// Size of the file and its write-ahead log; 0 for a file that cannot be examined.
std::uint64_t file_bytes(const std::filesystem::path& path);

class Repository {
 public:
  // Creates the directory chain (0700) and a new file (0600) when missing, opens the
  // connection and runs the timeline's schema batch. A path that is not a regular file (a
  // link, FIFO, device or directory) is refused with the unavailable text and the reason,
  // and is never opened.
  static std::expected<Repository, std::string> open(const std::filesystem::path& path);

  // Writes one scan in one transaction: the ended session, the open session, the
  // events in order and the owners (the owners row only when its text changed).
  std::expected<void, std::string> record(const std::vector<models::Event>& events,
                                          const std::vector<models::Observation>& owners,
                                          const models::MonitoringSession& session,
                                          const std::optional<models::MonitoringSession>& closed);
  std::expected<std::vector<models::Event>, std::string> query(const models::Query& query);
  std::expected<std::vector<models::MonitoringSession>, std::string> sessions();
  // Stored settings, or the defaults when none are stored.
  std::expected<models::Config, std::string> config();
  // The owners of the last recorded scan, or none.
  std::expected<std::vector<models::Observation>, std::string> owners();
  std::expected<void, std::string> save_config(const models::Config& config);
  std::expected<void, std::string> close_session(const models::MonitoringSession& session);
  // Deletes what is older than the retention. Removes at most `batch_events` events per
  // call and answers whether the prune is complete; call again until it is.
  std::expected<bool, std::string> prune(std::uint64_t retentionDays, std::uint64_t now,
                                         std::size_t batch_events = kPruneBatchEvents);
  std::expected<void, std::string> clear();
  // Size of the file and its write-ahead log; 0 for a file that cannot be examined.
  std::uint64_t bytes() const;

  base::sqlite::Connection& connection() { return connection_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  Repository(std::filesystem::path path, base::sqlite::Connection connection)
      : path_(std::move(path)), connection_(std::move(connection)) {}
  std::expected<std::optional<std::string>, std::string> state_text(std::string_view key);
  std::expected<void, std::string> write_session(const models::MonitoringSession& session);

  std::filesystem::path path_;
  base::sqlite::Connection connection_;
  // The owners text as stored, when known: an unchanged list is not written again.
  std::optional<std::string> stored_owners_;
  // Observations written before, for writing the next scan's without masking them again.
  ObservationTexts texts_;
};

}  // namespace kelvane::timeline::repository
