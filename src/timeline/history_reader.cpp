/*
 * Runs the three queries of a history page inside one transaction, on a SQLite connection that is
 * opened on demand and then reused. read() takes the lock, gets the connection, queries between
 * BEGIN and COMMIT, and measures the file last. connection() takes no lock itself, so mutex_ must
 * already be held when it is called.
 */
#include "timeline/history_reader.hpp"

#include "timeline/repository.hpp"

namespace kelvane::timeline::history {

std::expected<base::sqlite::Connection*, std::string> HistoryReader::connection() {
  if (connection_) return &*connection_;
  auto opened = base::sqlite::Connection::open(
      path_.string(),
      {.create = false, .uri = true, .no_mutex = true, .read_only = true, .busy_timeout = std::chrono::seconds(2)});
  if (!opened) return std::unexpected(opened.error());
  connection_.emplace(std::move(*opened));
  return &*connection_;
}

std::expected<PageRows, std::string> HistoryReader::read(const PageRequest& request) {
  std::lock_guard lock(mutex_);
  auto opened = connection();
  if (!opened) return std::unexpected(opened.error());
  auto& db = **opened;

  // One read transaction: the page, the sessions and the recurrence scan see the same file.
  if (auto begun = db.execute("BEGIN"); !begun) return std::unexpected(begun.error());
  // The queries sit in a lambda called at once, so an error return leaves only the lambda and the
  // transaction is still ended below.
  auto reads = [&]() -> std::expected<PageRows, std::string> {
    PageRows rows;
    auto events = repository::query_events(db, request.events);
    if (!events) return std::unexpected(events.error());
    rows.events = std::move(*events);
    auto sessions = repository::query_sessions(db);
    if (!sessions) return std::unexpected(sessions.error());
    rows.sessions = std::move(*sessions);
    auto recurrence = repository::query_restarts_and_reclaims(db, request.recurrence_since, request.recurrence_port,
                                                              request.recurrence_limit);
    if (!recurrence) return std::unexpected(recurrence.error());
    rows.recurrence = std::move(*recurrence);
    return rows;
  }();
  // Reached after failed queries too: the connection outlives this call, and a transaction left
  // open would make the next BEGIN fail.
  if (auto ended = db.execute("COMMIT"); !ended) db.rollback_if_open();
  if (reads) reads->bytes = repository::file_bytes(path_);
  return reads;
}

}  // namespace kelvane::timeline::history
