/*
 * Keeps contexts, exact launches, profiles and command runs as JSON payloads in SQLite rows, with
 * key columns beside them for lookup, and pins as plain rows. Reads share small helpers that step
 * a statement and hand its row to a reader function. A context is joined with its execution row,
 * and its recoverability is worked out at that moment instead of being taken from the payload.
 * Changes to a run follow one path: `latest_active` finds it, the run rules alter a copy, and
 * `upsert_run` writes payload and columns together. `record_scan` does this for a whole batch,
 * first planning without writes, then repeating the changed items in a transaction.
 */
#include "recovery/persistence.hpp"

#include <algorithm>
#include <set>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "records/display_launch_context_json.hpp"

namespace kelvane::recovery {
namespace {

using base::sqlite::Savepoint;
using base::sqlite::Statement;
using base::sqlite::WriteTransaction;
using records::DisplayLaunchContext;

// The recovery batch. The run tables it indexes are made by the history file's own batch, which
// opening ran on this connection just before.
constexpr const char* kRecoverySchema = R"sql(
CREATE TABLE IF NOT EXISTS launch_contexts (
  id TEXT PRIMARY KEY,
  payload TEXT NOT NULL,
  updated INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS execution_contexts (
  id TEXT PRIMARY KEY,
  payload TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS launch_profiles (
  project TEXT PRIMARY KEY,
  payload TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS command_runs_context_time ON command_runs(launch_context_id, started_at DESC);
CREATE INDEX IF NOT EXISTS command_runs_fingerprint_time ON command_runs(fingerprint, started_at DESC);
CREATE INDEX IF NOT EXISTS command_runs_state_time ON command_runs(state, started_at DESC);
CREATE INDEX IF NOT EXISTS command_runs_time_state ON command_runs(started_at, state);
CREATE INDEX IF NOT EXISTS run_ports_port ON run_ports(port, run_id);
CREATE INDEX IF NOT EXISTS favorite_commands_context ON favorite_commands(launch_context_id);
)sql";

// The run history reads a few thousand rows of a few KiB on every call: a page cache of up to
// 32 MiB keeps their pages in memory between calls until another connection writes (the default
// 2 MiB holds less than one Favorites call reads, so every call read them from the file again).
constexpr const char* kCacheSize = "PRAGMA cache_size=-32768";

// The left join keeps a context that has no execution row, with column 1 null. The text ends
// without a WHERE clause because the single-context reads append their own.
constexpr const char* kSelectStored =
    "SELECT l.payload, e.payload FROM launch_contexts l LEFT JOIN execution_contexts e ON e.id = l.id";

// An unverified run still counts as active, so it can later be refreshed, ended or replaced like a
// running one. Should several match, the one started last is taken.
constexpr const char* kSelectActive =
    "SELECT payload FROM command_runs WHERE launch_context_id=? AND state IN ('RUNNING','UNVERIFIED') "
    "ORDER BY started_at DESC LIMIT 1";

// What becomes of a context whose execution row does not read.
enum class UnreadableExecution : std::uint8_t { FailsTheRow, LeavesItOut };

// A context (column 0) beside its execution row (column 1, null when none), its recoverability decided.
std::expected<Persistence::StoredContext, std::string> context_row(Statement& statement, UnreadableExecution rule) {
  // A context payload that does not read is an error under both rules; the rule concerns the
  // execution row alone.
  auto context = json::read_text<DisplayLaunchContext>(statement.text(0));
  if (!context) return std::unexpected(context.error());
  std::optional<capture::LaunchContext> exact;
  if (!statement.is_null(1)) {
    auto decoded = json::read_text<capture::LaunchContext>(statement.text(1));
    // Under `LeavesItOut` a failed decode falls through with `exact` still empty, the same state
    // as a null column.
    if (decoded)
      exact = std::move(*decoded);
    else if (rule == UnreadableExecution::FailsTheRow)
      return std::unexpected(decoded.error());
  }
  // This has to come after `exact` is settled: `save` writes the stored form, so the flag in the
  // payload says nothing about whether the launch can be repeated.
  run_rules::decide_recoverability(*context, exact);
  return Persistence::StoredContext(std::move(*context), std::move(exact));
}

// Fixes the rule so that the reader takes a statement alone, the shape `point_read` and `listing`
// call. Used where one context is asked for by id and where a damaged row must fail the whole
// list.
std::expected<Persistence::StoredContext, std::string> stored_row(Statement& statement) {
  return context_row(statement, UnreadableExecution::FailsTheRow);
}

// The same for a listing: the context is listed without its exact launch, so not recoverable.
std::expected<Persistence::StoredContext, std::string> listed_row(Statement& statement) {
  return context_row(statement, UnreadableExecution::LeavesItOut);
}

// A row's payload (column 0) read as a T.
template <class T>
std::expected<T, std::string> payload(Statement& statement) {
  // Reads column 0 whatever the query, so a statement given to this reader must select its payload
  // first.
  return json::read_text<T>(statement.text(0));
}

// The row of a prepared statement bound to one key, read by `read`; none when there is no row.
template <class T, class Key, class Read>
std::expected<std::optional<T>, std::string> point_read(Statement& statement, const Key& key, Read read) {
  // SQLite refuses new bindings on a statement that has been stepped and not reset. `Reader` runs
  // its statements again and again, so the reset comes before the bind.
  statement.reset();
  statement.bind(1, key);
  auto found = statement.step();
  if (!found) return std::unexpected(found.error());
  // No row is a success holding an empty optional. Callers therefore tell three results apart: an
  // error, nothing stored, and a value.
  if (!*found) return std::optional<T>{};
  auto decoded = read(statement);
  if (!decoded) return std::unexpected(decoded.error());
  return std::optional<T>(std::move(*decoded));
}

// Every row's payload (column 0) read as a T; the first row that fails fails the list.
template <class T>
std::expected<std::vector<T>, std::string> payloads(Statement& statement) {
  std::vector<T> records;
  while (true) {
    // A step has three outcomes: an error, false once the rows are used up, and true with a row
    // ready to read. The loop ends on the first two.
    auto row = statement.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return records;
    auto record = payload<T>(statement);
    if (!record) return std::unexpected(record.error());
    records.push_back(std::move(*record));
  }
}

// Every row of the statement read by `read`: a row that does not read is left out of the listing,
// which keeps the reader's text for the first such row; only a failed step fails the listing.
template <class T, class Read>
std::expected<Listing<T>, std::string> listing(Statement& statement, Read read) {
  Listing<T> listed;
  while (true) {
    auto row = statement.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return listed;
    auto record = read(statement);
    // For rows good, bad, good, bad, `rows` holds the first and third, and `unreadable` keeps the
    // error of the second; the fourth finds it already set and its error is dropped.
    if (record) {
      listed.rows.push_back(std::move(*record));
    } else if (!listed.unreadable) {
      listed.unreadable = std::move(record.error());
    }
  }
}

}  // namespace

std::expected<Persistence, std::string> Persistence::open(const std::filesystem::path& path) {
  // The history file's opening goes first, since an index cannot be made on a table that does not
  // exist. The schema may run at each opening because its statements all say IF NOT EXISTS. The
  // cache size belongs to the connection and is not kept in the file, so it has to be set each
  // time.
  auto repository = timeline::repository::Repository::open(path);
  if (!repository) return std::unexpected(repository.error());
  if (auto made = repository->connection().execute(kRecoverySchema); !made) return std::unexpected(made.error());
  if (auto sized = repository->connection().execute(kCacheSize); !sized) return std::unexpected(sized.error());
  return Persistence(std::move(*repository));
}

std::expected<void, std::string> Persistence::save(const DisplayLaunchContext& context) {
  auto statement = connection().prepare("INSERT OR REPLACE INTO launch_contexts VALUES (?,?,?)");
  if (!statement) return std::unexpected(statement.error());
  // The placeholders follow the table's column order: id, payload, updated. A second save of the
  // same id replaces the whole row and renews its time.
  statement->bind(1, std::string_view(context.id)).bind(2, std::string_view(json::write(records::to_json(run_rules::stored_form(context))))).bind_unsigned(3, base::now());
  return statement->run();
}

std::expected<void, std::string> Persistence::save_execution(const DisplayLaunchContext& context,
                                                             const capture::Capture& capture) {
  // When the capture yields no exact launch, the row is deleted instead of left alone. Otherwise
  // an earlier capture's launch would stay joined to this context and be taken for the current
  // one. Deleting a row that was not there also succeeds.
  if (const auto exact = capture::LaunchContext::from_capture(context, capture)) {
    auto statement = connection().prepare("INSERT OR REPLACE INTO execution_contexts VALUES (?,?)");
    if (!statement) return std::unexpected(statement.error());
    statement->bind(1, std::string_view(context.id)).bind(2, std::string_view(json::write(capture::to_json(*exact))));
    return statement->run();
  }
  auto statement = connection().prepare("DELETE FROM execution_contexts WHERE id=?");
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, std::string_view(context.id));
  return statement->run();
}

std::expected<void, std::string> Persistence::save_capture(const DisplayLaunchContext& context,
                                                           const capture::Capture& capture) {
  // Both writes reach the file together or not at all, so a context is not paired with the
  // execution row of a different capture. An early return leaves before the commit.
  auto transaction = WriteTransaction::begin(connection());
  if (!transaction) return std::unexpected(transaction.error());
  if (auto saved = save_execution(context, capture); !saved) return saved;
  if (auto saved = save(context); !saved) return saved;
  return transaction->commit();
}

// Reads the execution row by itself, without the join: no recoverability is decided, and an id
// with no context row can still give a launch.
std::expected<std::optional<capture::LaunchContext>, std::string> Persistence::execution(std::string_view id) {
  auto statement = connection().prepare("SELECT payload FROM execution_contexts WHERE id=?");
  if (!statement) return std::unexpected(statement.error());
  return point_read<capture::LaunchContext>(*statement, id, payload<capture::LaunchContext>);
}

std::expected<std::vector<DisplayLaunchContext>, std::string> Persistence::contexts() {
  auto statement = connection().prepare(kSelectStored);
  if (!statement) return std::unexpected(statement.error());
  std::vector<DisplayLaunchContext> contexts;
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return contexts;
    auto stored = stored_row(*statement);
    if (!stored) return std::unexpected(stored.error());
    // The exact launch served to decide recoverability in `stored_row` and is dropped here; the
    // context alone moves into the list.
    contexts.push_back(std::move(stored->first));
  }
}

std::expected<Listing<Persistence::StoredContext>, std::string> Persistence::stored_contexts() {
  // One pass: each context beside its execution row, if any.
  auto statement = connection().prepare(kSelectStored);
  if (!statement) return std::unexpected(statement.error());
  return listing<StoredContext>(*statement, listed_row);
}

std::expected<std::optional<Persistence::StoredContext>, std::string> Persistence::stored_context(std::string_view id) {
  // The id is the primary key of both joined tables, so there is at most one row and the single
  // step of `point_read` is enough.
  auto statement = connection().prepare(std::string(kSelectStored) + " WHERE l.id=?");
  if (!statement) return std::unexpected(statement.error());
  return point_read<StoredContext>(*statement, id, stored_row);
}

std::expected<std::vector<Persistence::RunKey>, std::string> Persistence::run_keys(std::uint64_t limit) {
  // Keeps the limit between 1 and `kRunsRead`: 0 becomes 1, 200 stays 200, and 9,000 becomes
  // 5,000.
  const std::uint64_t effective = limit == 0 ? 1 : std::min<std::uint64_t>(limit, kRunsRead);
  // The rowid breaks ties between runs with the same start time. `runs` orders and limits in the
  // same way, so for equal data and limit both give the same runs in the same sequence; change the
  // two together.
  auto statement =
      connection().prepare("SELECT rowid, state FROM command_runs ORDER BY started_at DESC, rowid DESC LIMIT ?");
  if (!statement) return std::unexpected(statement.error());
  statement->bind_unsigned(1, effective);
  std::vector<RunKey> keys;
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return keys;
    // The rowid is what `Reader::run` takes later. The state is copied into a string because the
    // column's text lasts only until the next step.
    keys.push_back({statement->integer(0), std::string(statement->text(1))});
  }
}

// Prepares the three statements up front, and one that fails to prepare means no reader at all.
// They belong to this object's connection, so the reader must not be used after the persistence is
// gone.
std::expected<Persistence::Reader, std::string> Persistence::reader() {
  auto run = connection().prepare("SELECT payload FROM command_runs WHERE rowid=?");
  if (!run) return std::unexpected(run.error());
  auto context = connection().prepare(std::string(kSelectStored) + " WHERE l.id=?");
  if (!context) return std::unexpected(context.error());
  auto has_context = connection().prepare("SELECT 1 FROM launch_contexts WHERE id=?");
  if (!has_context) return std::unexpected(has_context.error());
  return Reader(std::move(*run), std::move(*context), std::move(*has_context));
}

std::expected<std::optional<CommandRun>, std::string> Persistence::Reader::run(std::int64_t row) {
  return point_read<CommandRun>(run_, row, payload<CommandRun>);
}

std::expected<std::optional<DisplayLaunchContext>, std::string> Persistence::Reader::context(std::string_view id) {
  // Goes through `stored_row`, so an execution row that does not read is an error here too,
  // although the exact launch is not returned.
  return point_read<DisplayLaunchContext>(
      context_, id, [](Statement& found) -> std::expected<DisplayLaunchContext, std::string> {
        auto stored = stored_row(found);
        if (!stored) return std::unexpected(std::move(stored.error()));
        return std::move(stored->first);
      });
}

// The step's own answer is the result: true for a row, false for none. Since the payload is not
// decoded, a context that `context` fails to read still counts as stored.
std::expected<bool, std::string> Persistence::Reader::has_context(std::string_view id) {
  has_context_.reset();
  has_context_.bind(1, id);
  return has_context_.step();
}

std::expected<void, std::string> Persistence::profile(const LaunchProfile& profile) {
  // The project is the primary key, so there is one profile per project and a later one replaces
  // it.
  auto statement = connection().prepare("INSERT OR REPLACE INTO launch_profiles VALUES (?,?)");
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, std::string_view(profile.projectId)).bind(2, std::string_view(json::write(to_json(profile))));
  return statement->run();
}

std::expected<Listing<LaunchProfile>, std::string> Persistence::profiles() {
  auto statement = connection().prepare("SELECT payload FROM launch_profiles");
  if (!statement) return std::unexpected(statement.error());
  // The query has no ORDER BY, so callers must not rely on the sequence of the profiles.
  return listing<LaunchProfile>(*statement, payload<LaunchProfile>);
}

std::expected<void, std::string> Persistence::pin(std::uint16_t port, std::string_view id, bool pinned) {
  // Unpinning keeps the link row and its `linked_at`, and a pin held by another context on this
  // port is untouched. A link that does not exist matches no row, which still counts as success.
  if (!pinned) {
    auto statement = connection().prepare("UPDATE favorite_commands SET is_pinned=0 WHERE port=? AND launch_context_id=?");
    if (!statement) return std::unexpected(statement.error());
    statement->bind(1, std::int64_t{port}).bind(2, id);
    return statement->run();
  }
  // Clearing and setting go in one transaction so that a failure cannot leave the port without its
  // former pin. With port 3000 pinned to context a, pinning b sets a's flag to 0 and b's to 1; a's
  // link row remains.
  auto transaction = WriteTransaction::begin(connection());
  if (!transaction) return std::unexpected(transaction.error());
  auto clear = connection().prepare("UPDATE favorite_commands SET is_pinned=0 WHERE port=?");
  if (!clear) return std::unexpected(clear.error());
  clear->bind(1, std::int64_t{port});
  if (auto cleared = clear->run(); !cleared) return cleared;
  // A pair of port and context that is already linked is updated in place, with its flag set and
  // its link time renewed.
  auto link = connection().prepare(
      "INSERT INTO favorite_commands(port,launch_context_id,is_pinned,linked_at) VALUES (?,?,1,?) "
      "ON CONFLICT(port,launch_context_id) DO UPDATE SET is_pinned=1,linked_at=excluded.linked_at");
  if (!link) return std::unexpected(link.error());
  link->bind(1, std::int64_t{port}).bind(2, id).bind_unsigned(3, base::now());
  if (auto linked = link->run(); !linked) return linked;
  return transaction->commit();
}

std::expected<std::vector<std::pair<std::uint16_t, std::string>>, std::string> Persistence::pinned() {
  auto statement = connection().prepare("SELECT port,launch_context_id FROM favorite_commands WHERE is_pinned=1");
  if (!statement) return std::unexpected(statement.error());
  std::vector<std::pair<std::uint16_t, std::string>> pins;
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return pins;
    // The range is checked before the cast, which would wrap silently: 70,000 would turn into port
    // 4,464. The type is checked first because SQLite converts text to a number on request, giving
    // 0 when it has no leading digits. One bad row fails the whole list.
    if (!statement->is_integer(0) || statement->integer(0) < 0 || statement->integer(0) > 65'535)
      return std::unexpected(std::string("invalid value in column port: expected a port number"));
    pins.emplace_back(static_cast<std::uint16_t>(statement->integer(0)), std::string(statement->text(1)));
  }
}

std::expected<std::vector<CommandRun>, std::string> Persistence::runs(std::uint64_t limit) {
  // The same bounds as in `run_keys`. Here each payload is decoded at once, and one that does not
  // read fails the call.
  const std::uint64_t effective = limit == 0 ? 1 : std::min<std::uint64_t>(limit, kRunsRead);
  auto statement = connection().prepare("SELECT payload FROM command_runs ORDER BY started_at DESC, rowid DESC LIMIT ?");
  if (!statement) return std::unexpected(statement.error());
  statement->bind_unsigned(1, effective);
  return payloads<CommandRun>(*statement);
}

std::expected<void, std::string> Persistence::upsert_run(const CommandRun& run) {
  // An existing run is updated in place and keeps its rowid. INSERT OR REPLACE would delete the
  // row and add another, so rowids handed out by `run_keys` would no longer lead to it.
  auto statement = connection().prepare(
      "INSERT INTO command_runs (id,launch_context_id,fingerprint,started_at,ended_at,state,search,payload) "
      "VALUES (?,?,?,?,?,?,?,?) ON CONFLICT(id) DO UPDATE SET launch_context_id=excluded.launch_context_id, "
      "fingerprint=excluded.fingerprint,started_at=excluded.started_at,ended_at=excluded.ended_at, "
      "state=excluded.state,search=excluded.search,payload=excluded.payload");
  if (!statement) return std::unexpected(statement.error());
  // The columns repeat fields of the payload so that SQL can filter and sort on them.
  // `latest_active` selects by the state column but returns the decoded payload, so the two must
  // be written from the same run, as they are here.
  statement->bind(1, std::string_view(run.id))
      .bind(2, std::string_view(run.launchContextId))
      .bind(3, std::string_view(run.fingerprint))
      .bind_unsigned(4, run.startedAt)
      .bind_unsigned(5, run.endedAt)
      .bind(6, json::enum_text(run.state))
      .bind(7, std::string_view(run_rules::search_text(run)))
      .bind(8, std::string_view(json::write(to_json(run))));
  return statement->run();
}

std::expected<void, std::string> Persistence::save_run(const CommandRun& run) { return upsert_run(run); }

std::expected<void, std::string> Persistence::insert_run_port(const std::string& run_id, const RunPort& port) {
  // A port row that collides with a stored one is skipped and still reports success, so recording
  // a port again does no harm.
  auto statement = connection().prepare("INSERT OR IGNORE INTO run_ports VALUES (?,?,?,?)");
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, std::string_view(run_id)).bind(2, std::int64_t{port.port}).bind(3, std::string_view(port.protocol)).bind(4, std::string_view(port.address));
  return statement->run();
}

// The common starting point of the run updates. An empty optional means the context has no running
// or unverified run, which callers treat as a normal case.
std::expected<std::optional<CommandRun>, std::string> Persistence::latest_active(std::string_view id) {
  auto statement = connection().prepare(kSelectActive);
  if (!statement) return std::unexpected(statement.error());
  return point_read<CommandRun>(*statement, id, payload<CommandRun>);
}

std::expected<CommandRun, std::string> Persistence::start_run(const DisplayLaunchContext& context) {
  auto active = latest_active(context.id);
  if (!active) return std::unexpected(active.error());
  // The same process is already recorded, so its run is returned as stored. Calling this
  // repeatedly for one launch root neither adds runs nor opens a write transaction.
  if (*active && (*active)->processIdentity == context.launchRoot) return **active;
  auto transaction = WriteTransaction::begin(connection());
  if (!transaction) return std::unexpected(transaction.error());
  // An active run of another process is ended in the same transaction that adds the new one. If
  // the insert fails, the old run is not left stopped without a successor.
  if (*active) {
    CommandRun stopped = **active;
    run_rules::end_run(stopped, CommandRunState::Stopped, kLaterExecution);
    if (auto saved = upsert_run(stopped); !saved) return std::unexpected(saved.error());
  }
  CommandRun run = run_rules::new_run(context);
  if (auto saved = upsert_run(run); !saved) return std::unexpected(saved.error());
  if (auto committed = transaction->commit(); !committed) return std::unexpected(committed.error());
  return run;
}

// Reads the active run, lets `change` alter a copy, and writes it back if `change` returns true.
// Having no active run and having nothing to change both count as success. The template is defined
// in this source file, so its callers must be here too.
template <class Change>
std::expected<void, std::string> Persistence::update_active(std::string_view id, Change change) {
  auto active = latest_active(id);
  if (!active) return std::unexpected(active.error());
  if (!*active) return {};
  CommandRun run = **active;
  if (!change(run)) return {};
  return upsert_run(run);
}

std::expected<void, std::string> Persistence::finish_run(std::string_view id, CommandRunState state,
                                                         std::string_view reason) {
  return update_active(id, [&](CommandRun& run) {
    run_rules::end_run(run, state, reason);
    return true;
  });
}

std::expected<void, std::string> Persistence::mark_unverified(std::string_view id,
                                                              std::optional<std::string_view> reason) {
  // The run stays active: its new state is one that `kSelectActive` accepts, so a later sighting
  // or end still finds it. The default reason stands in for an absent one only; an empty text that
  // was passed is kept.
  return update_active(id, [&](CommandRun& run) {
    run.state = CommandRunState::Unverified;
    run.terminationReason = std::string(reason.value_or(kNoPortToVerify));
    return true;
  });
}

std::expected<void, std::string> Persistence::finish_observed_root(std::string_view id,
                                                                   const records::ProcessIdentity& root,
                                                                   std::string_view reason) {
  return update_active(id, [&](CommandRun& run) {
    // The root is compared before anything changes, so news that an old process ended does not
    // stop a run that belongs to a different one.
    if (!run_rules::ends_root(run, root)) return false;
    run_rules::end_run(run, CommandRunState::Stopped, reason);
    return true;
  });
}

std::expected<void, std::string> Persistence::refresh_active_context(const DisplayLaunchContext& context) {
  return update_active(context.id, [&](CommandRun& run) {
    // Comparing with a copy taken beforehand spares the write when the refresh changed nothing.
    const CommandRun before = run;
    run_rules::refresh(run, context);
    return run != before;
  });
}

// Adds to an existing run and does not create one: without an active run the sighting is passed
// over and reported as success.
std::expected<void, std::string> Persistence::observe_port(const DisplayLaunchContext& context,
                                                           const records::PortEntry& entry) {
  auto active = latest_active(context.id);
  if (!active) return std::unexpected(active.error());
  if (!*active) return {};
  CommandRun run = **active;
  const auto sighting = PortSighting::of(entry);
  const bool added = run_rules::observe(run, context, sighting);
  // An unchanged run is not written again; its port row was written with the port.
  if (run == **active) return {};
  // The run's payload and its port row must be stored together. If the payload alone were kept,
  // the next sighting would find the run unchanged, return early above, and never add the missing
  // port row.
  auto transaction = WriteTransaction::begin(connection());
  if (!transaction) return std::unexpected(transaction.error());
  if (auto saved = upsert_run(run); !saved) return saved;
  if (added) {
    if (auto inserted = insert_run_port(run.id, sighting.port); !inserted) return inserted;
  }
  return transaction->commit();
}

// Port rows go before the run they belong to, so a failed first delete returns with the run still
// present. An unknown id deletes nothing and succeeds.
std::expected<void, std::string> Persistence::remove_run(std::string_view id) {
  auto ports = connection().prepare("DELETE FROM run_ports WHERE run_id=?");
  if (!ports) return std::unexpected(ports.error());
  ports->bind(1, id);
  if (auto removed = ports->run(); !removed) return removed;
  auto run = connection().prepare("DELETE FROM command_runs WHERE id=?");
  if (!run) return std::unexpected(run.error());
  run->bind(1, id);
  return run->run();
}

// Results are matched to the input by index. They start as no run id and not settled, so an item
// skipped at any point below already carries its failure result.
ScanRecord Persistence::record_scan(const std::vector<Sighting>& sightings, const std::vector<EndedRoot>& ended,
                                    std::string_view ended_reason) {
  ScanRecord record;
  record.runIds.resize(sightings.size());
  record.settled.assign(ended.size(), false);

  // Reads first: what is unchanged is settled here and costs no write.
  std::vector<std::size_t> to_write;
  // With three sightings of which only the second changes something, `to_write` becomes {1}, and
  // the first and third get their run ids here. A failed read leaves its item without an id and is
  // not tried again in this call.
  for (std::size_t index = 0; index < sightings.size(); ++index) {
    auto active = latest_active(sightings[index].context.id);
    if (!active) continue;
    const run_rules::Plan plan = run_rules::plan_sighting(*active, sightings[index]);
    if (plan.changed) to_write.push_back(index);
    else record.runIds[index] = plan.run.id;
  }
  std::vector<std::size_t> to_end;
  for (std::size_t index = 0; index < ended.size(); ++index) {
    auto active = latest_active(ended[index].contextId);
    if (!active) continue;
    // When the active run is not one this root ends, or there is none, nothing remains to be done
    // and the root is settled without a write.
    if (run_rules::ends_root(*active, ended[index].root)) to_end.push_back(index);
    else record.settled[index] = true;
  }
  // A scan that changes nothing returns without taking SQLite's write lock.
  if (to_write.empty() && to_end.empty()) return record;

  auto transaction = WriteTransaction::begin(connection());
  // Without a transaction the items settled by reading keep their results, and the others stay at
  // their starting values.
  if (!transaction) return record;
  // Each item again from a fresh read inside the transaction, under its own savepoint.
  std::vector<std::pair<std::size_t, std::string>> written;
  std::set<std::string> created;
  for (const auto index : to_write) {
    // Each `continue` before the release abandons this item's savepoint and moves on to the next,
    // so writes of the other items remain in the transaction.
    auto savepoint = Savepoint::begin(connection(), "sighting");
    if (!savepoint) continue;
    // The plan from the first pass may be out of date. If two sightings share a context that had
    // no run, the first creates it here, and the second must see that run instead of creating
    // another.
    auto active = latest_active(sightings[index].context.id);
    if (!active) continue;
    const run_rules::Plan plan = run_rules::plan_sighting(*active, sightings[index]);
    if (plan.stopped && !upsert_run(*plan.stopped)) continue;
    if (plan.changed && !upsert_run(plan.run)) continue;
    if (plan.new_port && !insert_run_port(plan.run.id, sightings[index].port.port)) continue;
    // The item is noted only after the release succeeds, so `written` and `created` name no run
    // whose writes were undone.
    if (!savepoint->release()) continue;
    if (plan.created) created.insert(plan.run.id);
    written.emplace_back(index, plan.run.id);
  }
  std::vector<std::size_t> ended_now;
  for (const auto index : to_end) {
    auto savepoint = Savepoint::begin(connection(), "ended_root");
    if (!savepoint) continue;
    auto active = latest_active(ended[index].contextId);
    if (!active) continue;
    // The sightings above may already have stopped this run and started another for the context.
    // Then there is nothing to end, and the item still goes on to be counted as settled.
    if (run_rules::ends_root(*active, ended[index].root)) {
      CommandRun run = **active;
      run_rules::end_run(run, CommandRunState::Stopped, ended_reason);
      if (!upsert_run(run)) continue;
    }
    if (!savepoint->release()) continue;
    ended_now.push_back(index);
  }
  // The commit decides what may be reported. If it fails with r1 an existing run and r2 created in
  // this call, r1's sighting still gets its id while r2's gets none, since r2 is not in the file.
  const bool committed = transaction->commit().has_value();
  for (const auto& [index, run_id] : written) {
    // A run that existed before stands whatever the commit did; a new one only once committed.
    if (committed || !created.contains(run_id)) record.runIds[index] = run_id;
  }
  // Ends count only after the commit. Without it the runs are still active in the file, and their
  // roots stay unsettled for the caller to see.
  if (committed)
    for (const auto index : ended_now) record.settled[index] = true;
  return record;
}

}  // namespace kelvane::recovery
