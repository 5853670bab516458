/*
 * Stores port events, monitoring sessions, settings and the latest owner list in one SQLite file,
 * and reads them back. open() prepares the file and the schema; after that record() writes each
 * scan in one transaction, with every event kept both as a full text payload and as columns that
 * the filters can use. Reads rebuild events from the payload and take only the sequence number
 * from its column. The owners text is remembered in stored_owners_, which record(), owners() and
 * clear() must keep in step with the stored row. Errors come back as text in std::expected.
 */
#include "timeline/repository.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/unicode.hpp"
#include "timeline/models_json.hpp"

namespace kelvane::timeline::repository {

namespace {

using models::Event;
using models::MonitoringSession;
using models::Observation;

// SQLite integers are signed 64-bit, so this is the largest value a column can hold. It caps times
// and stands for "no upper bound" on sequence.
constexpr std::int64_t kMaxSigned = std::numeric_limits<std::int64_t>::max();

// Runs at every open, so each CREATE has IF NOT EXISTS. AUTOINCREMENT never hands out a sequence
// again, even after deletes, which keeps a `before` position meaningful. secure_delete overwrites
// deleted content instead of only unlinking it. The column order of monitoring_sessions and
// timeline_state matters: their inserts name no columns.
constexpr const char* kTimelineSchema = R"sql(
PRAGMA journal_mode=WAL;
PRAGMA secure_delete=ON;
CREATE TABLE IF NOT EXISTS port_events (
  sequence INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT UNIQUE NOT NULL,
  timestamp INTEGER NOT NULL,
  port INTEGER NOT NULL,
  protocol TEXT NOT NULL,
  address TEXT NOT NULL,
  event_type TEXT NOT NULL,
  pid INTEGER,
  process_started_at INTEGER,
  project TEXT,
  search TEXT NOT NULL,
  payload TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS events_port_sequence ON port_events(port, sequence);
CREATE INDEX IF NOT EXISTS events_type_sequence ON port_events(event_type, sequence);
CREATE INDEX IF NOT EXISTS events_port_time ON port_events(port, timestamp);
CREATE INDEX IF NOT EXISTS events_identity ON port_events(pid, process_started_at);
CREATE INDEX IF NOT EXISTS events_project_time ON port_events(project, timestamp);
CREATE INDEX IF NOT EXISTS events_type_time ON port_events(event_type, timestamp);
CREATE INDEX IF NOT EXISTS events_time ON port_events(timestamp);
CREATE TABLE IF NOT EXISTS monitoring_sessions (
  id TEXT PRIMARY KEY,
  started_at INTEGER NOT NULL,
  last_observed INTEGER NOT NULL,
  ended_at INTEGER,
  reason TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS timeline_state (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS command_runs (
  id TEXT PRIMARY KEY,
  launch_context_id TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  started_at INTEGER NOT NULL,
  ended_at INTEGER,
  state TEXT NOT NULL,
  search TEXT NOT NULL,
  payload TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS run_ports (
  run_id TEXT NOT NULL,
  port INTEGER NOT NULL,
  protocol TEXT NOT NULL,
  address TEXT NOT NULL,
  PRIMARY KEY(run_id, port, protocol, address)
);
CREATE TABLE IF NOT EXISTS favorite_commands (
  port INTEGER NOT NULL,
  launch_context_id TEXT NOT NULL,
  is_pinned INTEGER NOT NULL DEFAULT 0,
  linked_at INTEGER NOT NULL,
  PRIMARY KEY(port, launch_context_id)
);
)sql";

// The current process wins over the previous one; an event with neither gives null, which callers
// must check. The pointer leads into `event` and is valid only while that event lives unchanged.
const records::PortEntry* subject_of(const Event& event) {
  if (event.process) return &event.process->process;
  if (event.previousProcess) return &event.previousProcess->process;
  return nullptr;
}

// A missing entry and an entry without a pid both give empty text, so a search for "pid" finds no
// made-up number.
std::string pid_part(const records::PortEntry* entry) {
  if (entry == nullptr || !entry->pid) return {};
  return fmt::format("PID {}", *entry->pid);
}

// A failed stat counts as 0, so a log file that does not exist adds nothing to the sum in
// file_bytes().
std::uint64_t file_size(const std::string& path) {
  struct stat status{};
  if (::stat(path.c_str(), &status) != 0) return 0;
  return static_cast<std::uint64_t>(status.st_size);
}

// SQLite does not hold a column to its declared type, so type and sign are checked before the
// cast. Without the check a stored -1 would turn into 18446744073709551615.
std::expected<std::uint64_t, std::string> unsigned_column(const base::sqlite::Statement& row, int column,
                                                          std::string_view name) {
  if (!row.is_integer(column) || row.integer(column) < 0) {
    return std::unexpected(fmt::format("invalid value in column {}: expected a non-negative integer", name));
  }
  return static_cast<std::uint64_t>(row.integer(column));
}

}  // namespace

// Underscores in the type become spaces, so PORT_RECLAIMED with pid 42 gives "port reclaimed", the
// payload and "pid 42". The text is lowered here and the search term is lowered by the same
// function in query_events(); both sides must change together, because instr() compares
// case-sensitively.
std::string search_text(const Event& event, std::string_view payload) {
  std::string type_words(json::enum_text(event.eventType));
  for (auto& character : type_words) {
    if (character == '_') character = ' ';
  }
  // When the event has no current process, the subject is this same previous entry and its pid
  // appears twice, which does no harm to a substring match.
  const auto* previous = event.previousProcess ? &event.previousProcess->process : nullptr;
  return base::unicode::to_lower(fmt::format("{} {} {} {}", type_words, payload, pid_part(subject_of(event)), pid_part(previous)));
}

std::expected<Repository, std::string> Repository::open(const std::filesystem::path& path) {
  // Directory and file are made before SQLite opens the path, so the database starts out with the
  // private modes and not with those SQLite would pick when creating it.
  if (auto made = base::create_private_dir(path.parent_path()); !made) return std::unexpected(made.error());
  if (auto created = base::create_private_file(path); !created)
    return std::unexpected(fmt::format("{}: {}", kUnavailable, created.error()));
  // Without SQLite's mutex the connection relies on its callers to use it from one thread at a
  // time. The timeout lets a statement wait up to two seconds for another connection's lock before
  // it fails as busy.
  auto connection = base::sqlite::Connection::open(
      path.string(), {.create = true, .uri = true, .no_mutex = true, .busy_timeout = std::chrono::seconds(2)});
  if (!connection) return std::unexpected(connection.error());
  if (auto schema = connection->execute(kTimelineSchema); !schema) return std::unexpected(schema.error());
  return Repository(path, std::move(*connection));
}

std::expected<void, std::string> Repository::write_session(const MonitoringSession& session) {
  // REPLACE removes the row with the same id and inserts a new one, which gets a new, higher
  // rowid. query_sessions() sorts by that rowid, so rewriting a session moves it to the top of the
  // list.
  auto statement = connection_.prepare("INSERT OR REPLACE INTO monitoring_sessions VALUES (?,?,?,?,?)");
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, std::string_view(session.id))
      .bind_unsigned(2, session.startedAt)
      .bind_unsigned(3, session.lastObserved)
      .bind_unsigned(4, session.endedAt)
      .bind(5, std::string_view(session.reason));
  return statement->run();
}

std::expected<void, std::string> Repository::record(const std::vector<Event>& events,
                                                    const std::vector<Observation>& owners,
                                                    const MonitoringSession& session,
                                                    const std::optional<MonitoringSession>& closed) {
  // All texts are made before the transaction begins, so the write lock is not held while events
  // and owners are serialized. payloads[i] belongs to events[i].
  std::vector<std::string> payloads;
  payloads.reserve(events.size());
  for (const auto& event : events) payloads.push_back(texts_.event(event));
  auto owners_text = texts_.owners(owners);

  auto transaction = base::sqlite::WriteTransaction::begin(connection_);
  if (!transaction) return std::unexpected(transaction.error());
  // The ended session goes first so that the open one gets the higher rowid and is listed before
  // it.
  if (closed) {
    if (auto written = write_session(*closed); !written) return written;
  }
  if (auto written = write_session(session); !written) return written;

  if (!events.empty()) {
    // One prepared statement serves all events. They are inserted in list order, so their sequence
    // numbers rise in that order too.
    auto insert = connection_.prepare(
        "INSERT INTO port_events "
        "(id,timestamp,port,protocol,address,event_type,pid,process_started_at,project,search,payload) "
        "VALUES (?,?,?,?,?,?,?,?,?,?,?)");
    if (!insert) return std::unexpected(insert.error());
    for (std::size_t index = 0; index < events.size(); ++index) {
      const auto& event = events[index];
      const auto& payload = payloads[index];
      const auto* subject = subject_of(event);
      insert->bind(1, std::string_view(event.id))
          .bind_unsigned(2, event.timestamp)
          .bind(3, std::int64_t{event.port})
          .bind(4, std::string_view(event.protocol))
          .bind(5, std::string_view(event.address))
          .bind(6, json::enum_text(event.eventType));
      // The pid, start time and project columns describe the subject: the current process, or the
      // previous one when there is none. SQLite keeps bound values across a reset, so a missing
      // value is bound as null explicitly; otherwise a row could inherit the pid of the row before
      // it.
      if (subject != nullptr && subject->pid) {
        insert->bind(7, std::int64_t{*subject->pid});
      } else {
        insert->bind_null(7);
      }
      insert->bind_unsigned(8, subject != nullptr ? subject->startedAt : std::nullopt);
      if (subject != nullptr && subject->project) {
        insert->bind(9, std::string_view(subject->project->rootPath));
      } else {
        insert->bind_null(9);
      }
      insert->bind(10, std::string_view(search_text(event, payload))).bind(11, std::string_view(payload));
      if (auto inserted = insert->run(); !inserted) return inserted;
      // A statement that has run must be reset before SQLite accepts new bindings for the next
      // event.
      insert->reset();
    }
  }

  // The stored text is unknown after opening, until owners() or a first record() sets it, and
  // again after clear(). Unknown counts as changed, so the row is then written.
  const bool owners_changed = !stored_owners_ || *stored_owners_ != owners_text;
  if (owners_changed) {
    auto statement = connection_.prepare("INSERT OR REPLACE INTO timeline_state VALUES ('owners',?)");
    if (!statement) return std::unexpected(statement.error());
    statement->bind(1, std::string_view(owners_text));
    if (auto written = statement->run(); !written) return written;
  }
  // The remembered text changes only after the commit succeeds. After a failed commit it still
  // matches the row in the file, so the next scan compares against the right text.
  if (auto committed = transaction->commit(); !committed) return committed;
  // Emplaced, not assigned: assigning a short text would keep the buffer of the longest list yet.
  if (owners_changed) stored_owners_.emplace(std::move(owners_text));
  return {};
}

namespace {

// Reads the rows of a "SELECT sequence,payload" statement; the first unreadable row fails all.
std::expected<std::vector<Event>, std::string> read_event_rows(base::sqlite::Statement& statement) {
  // Expects a statement whose parameters are already bound, and keeps the order the statement
  // yields.
  std::vector<Event> events;
  while (true) {
    auto row = statement.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    if (!statement.is_integer(0)) {
      return std::unexpected(std::string("invalid value in column sequence: expected an integer"));
    }
    auto event = json::read_text<Event>(statement.text(1));
    if (!event) return std::unexpected(event.error());
    // The payload was written before the row had its number, so the sequence has to come from the
    // column.
    event->sequence = statement.integer(0);
    events.push_back(std::move(*event));
  }
  return events;
}

// Caps instead of casting: 9223372036854775808 would become negative and a `since` filter would
// match every event, while the capped value lies beyond any real time.
std::int64_t signed_time(std::uint64_t seconds) {
  return seconds > static_cast<std::uint64_t>(kMaxSigned) ? kMaxSigned : static_cast<std::int64_t>(seconds);
}

}  // namespace

std::expected<std::vector<Event>, std::string> query_events(base::sqlite::Connection& connection,
                                                            const models::Query& query) {
  // Both conditions are always present; without `since` and `before` they are bound to 0 and the
  // largest integer and exclude nothing in practice. `before` is exclusive, so passing the lowest
  // sequence of one page yields the next older page.
  std::string sql = "SELECT sequence,payload FROM port_events WHERE timestamp>=? AND sequence<?";
  const auto search = query.search ? std::optional(base::unicode::to_lower(*query.search)) : std::nullopt;
  // An empty search text means no search filter, the same as an absent one.
  const bool searching = search && !search->empty();
  if (query.port) sql += " AND port=?";
  if (query.eventType) sql += " AND event_type=?";
  // instr() on a bound value: the text is matched as it is, wildcards and quotes included.
  if (searching) sql += " AND instr(search,?)>0";
  sql += " ORDER BY sequence DESC LIMIT ?";

  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  // Values must be bound in the order the conditions were appended. With a port and a search text
  // but no type, the port is 3, the search text 4 and the limit 5.
  int index = 1;
  statement->bind(index++, signed_time(query.since.value_or(0)));
  statement->bind(index++, query.before.value_or(kMaxSigned));
  if (query.port) statement->bind(index++, std::int64_t{*query.port});
  if (query.eventType) statement->bind(index++, std::string_view(*query.eventType));
  if (searching) statement->bind(index++, std::string_view(*search));
  // An absent limit gives 100, a limit of 0 gives 1 and 50,000 gives 10,000.
  auto limit = query.limit.value_or(kQueryLimitDefault);
  if (limit == 0) limit = 1;
  if (limit > kQueryLimitMax) limit = kQueryLimitMax;
  statement->bind(index, static_cast<std::int64_t>(limit));
  return read_event_rows(*statement);
}

std::expected<std::vector<Event>, std::string> query_restarts_and_reclaims(base::sqlite::Connection& connection,
                                                                           std::uint64_t since,
                                                                           std::optional<std::uint16_t> port,
                                                                           std::size_t limit) {
  std::string sql =
      "SELECT sequence,payload FROM port_events WHERE event_type IN (?,?) AND timestamp>=?";
  if (port) sql += " AND port=?";
  sql += " ORDER BY sequence DESC LIMIT ?";
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  int index = 1;
  statement->bind(index++, json::enum_text(models::EventType::ProcessRestarted));
  statement->bind(index++, json::enum_text(models::EventType::PortReclaimed));
  statement->bind(index++, signed_time(since));
  if (port) statement->bind(index++, std::int64_t{*port});
  // The cap comes before the cast because SQLite reads a negative LIMIT as no limit at all. Unlike
  // in query_events(), a limit of 0 stays 0 and returns nothing.
  statement->bind(index, static_cast<std::int64_t>(std::min(limit, kQueryLimitMax)));
  return read_event_rows(*statement);
}

std::expected<std::vector<MonitoringSession>, std::string> query_sessions(base::sqlite::Connection& connection) {
  // The rowid is implicit in this table and grows with each insert or replace, so it gives the
  // order of writing and not of started_at.
  auto statement = connection.prepare(
      "SELECT id,started_at,last_observed,ended_at,reason FROM monitoring_sessions ORDER BY rowid DESC LIMIT 1000");
  if (!statement) return std::unexpected(statement.error());
  std::vector<MonitoringSession> sessions;
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    MonitoringSession session;
    if (!statement->is_text(0) || !statement->is_text(4)) {
      return std::unexpected(std::string("invalid value in monitoring_sessions: expected text"));
    }
    session.id = std::string(statement->text(0));
    auto started = unsigned_column(*statement, 1, "started_at");
    if (!started) return std::unexpected(started.error());
    auto observed = unsigned_column(*statement, 2, "last_observed");
    if (!observed) return std::unexpected(observed.error());
    session.startedAt = *started;
    session.lastObserved = *observed;
    // ended_at may be null by the schema; endedAt then stays unset, where unsigned_column() would
    // report an error.
    if (!statement->is_null(3)) {
      auto ended = unsigned_column(*statement, 3, "ended_at");
      if (!ended) return std::unexpected(ended.error());
      session.endedAt = *ended;
    }
    session.reason = std::string(statement->text(4));
    sessions.push_back(std::move(session));
  }
  return sessions;
}

// SQLite names the log after the database path plus "-wal". Recent changes can sit there until a
// checkpoint, so the main file alone would show too little.
std::uint64_t file_bytes(const std::filesystem::path& path) {
  const auto file = path.string();
  return file_size(file) + file_size(file + "-wal");
}

std::expected<std::vector<Event>, std::string> Repository::query(const models::Query& query) {
  return query_events(connection_, query);
}

std::expected<std::vector<MonitoringSession>, std::string> Repository::sessions() {
  return query_sessions(connection_);
}

// The outer error means the read failed; an empty inner optional means there is no such key or its
// value is null. Callers turn the second case into defaults.
std::expected<std::optional<std::string>, std::string> Repository::state_text(std::string_view key) {
  auto statement = connection_.prepare("SELECT value FROM timeline_state WHERE key=?");
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, key);
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  if (!*row || statement->is_null(0)) return std::optional<std::string>{};
  return std::optional<std::string>(std::string(statement->text(0)));
}

std::expected<models::Config, std::string> Repository::config() {
  auto text = state_text("config");
  if (!text) return std::unexpected(text.error());
  // Defaults apply only when nothing is stored. A stored text that cannot be parsed is returned as
  // an error.
  if (!*text) return models::Config{};
  return json::read_text<models::Config>(**text);
}

std::expected<std::vector<Observation>, std::string> Repository::owners() {
  auto text = state_text("owners");
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::vector<Observation>{};
  auto owners = json::read_text<std::vector<Observation>>(**text);
  // Remembering the text here lets the first record() after a start skip the owners row if nothing
  // changed. Text that fails to parse is not remembered, so the next scan overwrites it. The move
  // must come after parsing, which still reads the text.
  if (owners) stored_owners_.emplace(std::move(**text));
  return owners;
}

std::expected<void, std::string> Repository::save_config(const models::Config& config) {
  auto statement = connection_.prepare("INSERT OR REPLACE INTO timeline_state VALUES ('config',?)");
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, std::string_view(json::write(models::to_json(config))));
  return statement->run();
}

std::expected<void, std::string> Repository::close_session(const MonitoringSession& session) {
  // UPDATE keeps the rowid, so closing a session does not change its place in the list as
  // write_session() would. An id that is not stored matches no row and is not an error.
  auto statement =
      connection_.prepare("UPDATE monitoring_sessions SET last_observed=?, ended_at=?, reason=? WHERE id=?");
  if (!statement) return std::unexpected(statement.error());
  statement->bind_unsigned(1, session.lastObserved)
      .bind_unsigned(2, session.endedAt)
      .bind(3, std::string_view(session.reason))
      .bind(4, std::string_view(session.id));
  return statement->run();
}

std::expected<bool, std::string> Repository::prune(std::uint64_t retentionDays, std::uint64_t now,
                                                   std::size_t batch_events) {
  // A retention of 0 days keeps everything and counts as complete.
  if (retentionDays == 0) return true;
  // The division rules out an overflow before the product is computed, and the second test keeps
  // the subtraction from going below zero. Either case gives cutoff 0, and no time is less than
  // that. With 30 days and now 1,700,000,000 the cutoff is 1,697,408,000.
  const bool beyond_the_epoch = retentionDays > std::numeric_limits<std::uint64_t>::max() / kSecondsPerDay ||
                                retentionDays * kSecondsPerDay > now;
  const std::uint64_t cutoff = beyond_the_epoch ? 0 : now - retentionDays * kSecondsPerDay;

  auto run = [&](const char* sql, bool with_cutoff) -> std::expected<std::int64_t, std::string> {
    auto statement = connection_.prepare(sql);
    if (!statement) return std::unexpected(statement.error());
    if (with_cutoff) statement->bind_unsigned(1, cutoff);
    if (auto done = statement->run(); !done) return std::unexpected(done.error());
    return connection_.changes();
  };

  // The lambda is called on the spot, so anything_old holds its answer. This read spares the
  // deletes of events and sessions when nothing is old enough.
  auto anything_old = [&]() -> std::expected<bool, std::string> {
    auto probe = connection_.prepare(
        "SELECT EXISTS(SELECT 1 FROM port_events WHERE timestamp<? UNION ALL "
        "SELECT 1 FROM monitoring_sessions WHERE last_observed<?)");
    if (!probe) return std::unexpected(probe.error());
    probe->bind_unsigned(1, cutoff).bind_unsigned(2, cutoff);
    auto answered = probe->step();
    if (!answered) return std::unexpected(answered.error());
    return *answered && probe->integer(0) != 0;
  }();
  if (!anything_old) return std::unexpected(anything_old.error());

  if (*anything_old) {
    // The limit sits in a subquery because DELETE with its own LIMIT works only in specially built
    // SQLite libraries.
    auto statement = connection_.prepare(
        "DELETE FROM port_events WHERE sequence IN "
        "(SELECT sequence FROM port_events WHERE timestamp<? LIMIT ?)");
    if (!statement) return std::unexpected(statement.error());
    statement->bind_unsigned(1, cutoff).bind(2, static_cast<std::int64_t>(batch_events));
    if (auto done = statement->run(); !done) return std::unexpected(done.error());
    // A full batch may have left more behind, so the caller has to call again. With 2,500 old
    // events and batches of 1,000 the first two calls answer false; the third deletes 500 and goes
    // on to the rest.
    if (static_cast<std::size_t>(connection_.changes()) >= batch_events) return false;
    if (auto done = run("DELETE FROM monitoring_sessions WHERE last_observed<?", true); !done) {
      return std::unexpected(done.error());
    }
  }
  // Runs still marked RUNNING stay, however long ago they started.
  if (auto done = run("DELETE FROM command_runs WHERE started_at<? AND state<>'RUNNING'", true); !done) {
    return std::unexpected(done.error());
  }
  // The schema has no foreign key that would remove these rows along with their run, so this must
  // follow the delete of command_runs.
  if (auto done = run("DELETE FROM run_ports WHERE run_id NOT IN (SELECT id FROM command_runs)", false); !done) {
    return std::unexpected(done.error());
  }
  return true;
}

std::expected<void, std::string> Repository::clear() {
  // Settings and favorite commands are kept: only the 'owners' key leaves timeline_state. One
  // transaction makes the deletes take effect together.
  auto deleted = connection_.execute(
      "BEGIN IMMEDIATE; DELETE FROM port_events; DELETE FROM monitoring_sessions; DELETE FROM command_runs; "
      "DELETE FROM run_ports; DELETE FROM timeline_state WHERE key='owners'; COMMIT;");
  if (!deleted) {
    // A batch that fails midway stops before its COMMIT and leaves the transaction open, which
    // would block the next BEGIN on this connection.
    connection_.rollback_if_open();
    return deleted;
  }
  // The owners row is gone, so the remembered text must go too; otherwise an unchanged list would
  // never be written again.
  stored_owners_.reset();
  // VACUUM writes the rebuilt file through the log, so the log is emptied after it too.
  return connection_.execute("PRAGMA wal_checkpoint(TRUNCATE); VACUUM; PRAGMA wal_checkpoint(TRUNCATE);");
}

std::uint64_t Repository::bytes() const { return file_bytes(path_); }

}  // namespace kelvane::timeline::repository
