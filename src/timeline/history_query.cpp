/*
 * Turns a history query and a snapshot of the timeline's memory into one page. `answer` bounds the
 * request by page size and retention, reads the file once, then reconciles the rows with the
 * snapshot: sessions take the open session's live state, and recurrences survive only if their
 * process still owns the endpoint. Without a reader, or when the read fails, the caller gets an
 * error text instead of a page.
 */
#include "timeline/history_query.hpp"

#include <algorithm>
#include <limits>

#include "timeline/correlation.hpp"
#include "timeline/endpoint.hpp"
#include "timeline/repository.hpp"

namespace kelvane::timeline::history {

namespace {

std::uint64_t seconds_before(std::uint64_t now, std::uint64_t span) { return now > span ? now - span : 0; }

bool still_has_ancestor(const models::Observation& owner, const models::Ancestor& ancestor) {
  return std::ranges::any_of(owner.ancestors, [&](const models::Ancestor& candidate) {
    return candidate.identity == ancestor.identity;
  });
}

}  // namespace

std::uint64_t page_size(const models::Query& query) {
  return std::clamp<std::uint64_t>(query.limit.value_or(kPageLimitDefault), 1, kPageLimitMax);
}

std::uint64_t retention_floor(std::uint64_t retentionDays, std::uint64_t now) {
  if (retentionDays == 0) return 0;
  // A day count whose seconds would overflow is treated as unlimited; a wrapped product could give
  // a floor that hides events still to be kept.
  if (retentionDays > std::numeric_limits<std::uint64_t>::max() / repository::kSecondsPerDay) return 0;
  return seconds_before(now, retentionDays * repository::kSecondsPerDay);
}

std::vector<models::MonitoringSession> shown_sessions(std::vector<models::MonitoringSession> stored,
                                                      const std::optional<models::MonitoringSession>& open) {
  for (auto& session : stored) {
    if (open && session.id == open->id) {
      session = *open;
    } else if (!session.endedAt) {
      session.endedAt = session.lastObserved;
      session.reason = std::string(kReasonEndUnknown);
    }
  }
  return stored;
}

std::vector<models::Recurrence> current_recurrences(std::vector<models::Recurrence> recurrences,
                                                    const std::optional<models::MonitoringSession>& open,
                                                    const std::vector<models::Observation>& owners) {
  std::vector<models::Recurrence> kept;
  if (!open) return kept;
  for (auto& recurrence : recurrences) {
    if (recurrence.sessionId != open->id) continue;
    const auto key = endpoint_key(recurrence.process.process);
    const auto identity = recurrence.process.process.identity();
    const auto owner = std::ranges::find_if(owners, [&](const models::Observation& candidate) {
      // Both parts must match: one process can own several endpoints, and an endpoint can pass to
      // another process.
      return endpoint_key(candidate.process) == key && candidate.process.identity() == identity;
    });
    if (owner == owners.end()) continue;
    recurrence.process = *owner;
    // Checked against the current observation just assigned, since the ancestor may have left the
    // owner's chain after the events were recorded.
    if (recurrence.persistentAncestor && !still_has_ancestor(*owner, *recurrence.persistentAncestor)) {
      recurrence.persistentAncestor.reset();
    }
    kept.push_back(std::move(recurrence));
  }
  return kept;
}

std::expected<models::Page, std::string> answer(const QueryInputs& inputs, const models::Query& query) {
  if (!inputs.reader) return std::unexpected(inputs.store_error.value_or("History unavailable"));
  const auto size = page_size(query);

  PageRequest request;
  request.events = query;
  // The extra row shows whether more events exist. For a size of 100, 101 rows are requested; if
  // all arrive, the last is dropped and the cursor is the sequence of the 100th. With 100 or
  // fewer, no cursor is set.
  request.events.limit = size + 1;
  if (const auto floor = retention_floor(inputs.config.retentionDays, inputs.now); floor > 0) {
    // The later bound wins, so a query cannot reach behind the retention period.
    request.events.since = std::max(query.since.value_or(0), floor);
  }
  // Recurrences are read over the reclaim window and narrowed only by port, so the query's other
  // filters do not lower their counts.
  request.recurrence_since = seconds_before(inputs.now, inputs.config.reclaimWindowSeconds);
  request.recurrence_port = query.port;
  request.recurrence_limit = kRecurrenceScanLimit;

  auto rows = inputs.reader->read(request);
  if (!rows) return std::unexpected(rows.error());

  models::Page page;
  page.events = std::move(rows->events);
  if (page.events.size() > size) {
    page.events.resize(size);
    page.nextCursor = page.events.back().sequence;
  }
  page.sessions = shown_sessions(std::move(rows->sessions), inputs.open);
  page.recurring = current_recurrences(correlation::recurring(rows->recurrence, inputs.config, inputs.now),
                                       inputs.open, inputs.owners);
  page.config = inputs.config;
  page.databaseBytes = rows->bytes;
  page.error = inputs.last_error;
  page.monitoring = inputs.open.has_value();
  return page;
}

}  // namespace kelvane::timeline::history
