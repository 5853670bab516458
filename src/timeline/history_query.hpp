#pragma once
// A history page: the events matching the user's filters, the monitoring sessions, the
// endpoints of the open session whose owner keeps restarting, the settings, the file's
// size and the timeline's last error.
//
// A query runs in two steps. Under the timeline's lock, `Timeline::query_inputs` copies
// what the page needs of the timeline's memory; with that lock released, `answer` reads
// the file through the timeline's `HistoryReader`. A scan therefore never waits for a
// search, and a search sees the state of memory at the moment it was asked.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "timeline/history_reader.hpp"
#include "timeline/models.hpp"

namespace kelvane::timeline::history {

inline constexpr std::uint64_t kPageLimitDefault = 100;
inline constexpr std::uint64_t kPageLimitMax = 200;
inline constexpr std::size_t kRecurrenceScanLimit = 10'000;
inline constexpr std::string_view kReasonEndUnknown = "Monitoring ended; exact stop time unavailable";

// The timeline's memory as one query needs it.
struct QueryInputs {
  std::shared_ptr<HistoryReader> reader;  // absent without a store
  std::optional<std::string> store_error;  // the text to fail with when there is no store
  models::Config config;
  std::optional<models::MonitoringSession> open;
  std::vector<models::Observation> owners;
  std::optional<std::string> last_error;
  std::uint64_t now = 0;
};

// The query's limit clamped to 1-200, 100 when absent.
std::uint64_t page_size(const models::Query& query);

// Start of the retention period at `now`; 0 keeps everything.
std::uint64_t retention_floor(std::uint64_t retentionDays, std::uint64_t now);

// The stored sessions as a page shows them: the open one as held in memory, one left
// without an end (after a crash) as ended at its last observation.
std::vector<models::MonitoringSession> shown_sessions(std::vector<models::MonitoringSession> stored,
                                                      const std::optional<models::MonitoringSession>& open);

// The recurrences that still describe a current owner of the open session, each with
// that owner's observation and only an ancestor the owner still has.
std::vector<models::Recurrence> current_recurrences(std::vector<models::Recurrence> recurrences,
                                                    const std::optional<models::MonitoringSession>& open,
                                                    const std::vector<models::Observation>& owners);

std::expected<models::Page, std::string> answer(const QueryInputs& inputs, const models::Query& query);

}  // namespace kelvane::timeline::history
