/*
 * Checks the SQLite-backed history store against a real database file in a scratch directory. Most
 * tests record events, owners and a session through the repository, read them back through its own
 * queries, and then look at the same file through a second SQLite connection to see the raw
 * columns and row counts. That second connection also plants rows or holds locks which the
 * repository's own calls would not produce. Timestamps are plain numbers chosen by each test, so
 * no result depends on the time of day. The last tests put something other than a normal database
 * at the file's path, or at its log's path, and check that whatever lies behind it stays
 * unchanged.
 */
#include "timeline/repository.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/sqlite_trace.hpp"
#include "support/scratch_dir.hpp"
#include "support/timeline_fixtures.hpp"
#include "timeline/models_json.hpp"
#include "timeline/reconciler.hpp"

namespace kelvane::timeline::repository {
namespace {

using models::Event;
using models::EventType;
using models::MonitoringSession;
using models::Query;

// Gives the permission bits alone, without the file type. The struct starts zeroed, so a failed
// stat is reported and then yields 0, which matches none of the modes expected below.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat status{};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 0777;
}

// A second, independent connection for looking at the file from outside.
struct Peek {
  sqlite3* db = nullptr;
  // The busy timeout makes a statement wait up to 100 ms for a lock held by the repository before
  // it fails.
  explicit Peek(const std::filesystem::path& path) { sqlite3_open(path.c_str(), &db); sqlite3_busy_timeout(db, 100); }
  ~Peek() { sqlite3_close(db); }
  // Reads the first column of the first row. The result is -1 when there is no row, so a missing
  // row differs from a count of 0; an SQL NULL, however, reads as 0, which is why columns that may
  // be null are read with text().
  std::int64_t integer(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    std::int64_t value = -1;
    if (sqlite3_step(statement) == SQLITE_ROW) value = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    return value;
  }
  std::string text(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
    std::string value = "<none>";
    if (sqlite3_step(statement) == SQLITE_ROW) {
      const auto* bytes = sqlite3_column_text(statement, 0);
      value = bytes ? reinterpret_cast<const char*>(bytes) : "<null>";
    }
    sqlite3_finalize(statement);
    return value;
  }
  // Takes several statements separated by semicolons. A failing ASSERT here returns from run()
  // alone, so the calling test is marked as failed but carries on.
  void run(const std::string& sql) {
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  }
};

// An open session whose first and last observation are both `at`; the empty optional is the end
// time.
MonitoringSession session(std::string id, std::uint64_t at) { return {std::move(id), at, at, std::nullopt, "Monitoring resumed"}; }

// Places the owner on the side that fits the type: a release has only a previous process, and the
// other types, OwnerChanged included, get only a current one. Tests that read `process` must
// therefore not use a PortReleased event.
Event event_at(EventType type, std::uint64_t timestamp, std::uint16_t port = 5173, std::uint32_t pid = 100) {
  auto observed = testing::owner({.port = port, .pid = pid});
  if (type == EventType::PortReleased) {
    return reconciler::event(std::nullopt, observed, type, timestamp, "s", false, std::nullopt);
  }
  return reconciler::event(observed, std::nullopt, type, timestamp, "s", false, std::nullopt);
}

// GoogleTest builds a new fixture for every test, so each one starts with an empty scratch
// directory. The two directories above the database do not exist at first, which leaves their
// creation to Repository::open.
class RepositoryTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir.path() / "data" / "kelvane" / "port-timeline.sqlite"; }
  Repository open() {
    auto opened = Repository::open(file());
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    return std::move(*opened);
  }
  testing::ScratchDir dir;
};

TEST_F(RepositoryTest, OpenCreatesPrivateDirectoriesFileAndTheWholeSchema) {
  {
    // Closed at the end of this block, so the checks below see what remains on disk and not the
    // state of a live connection.
    auto repository = open();
  }
  EXPECT_EQ(mode_of(file().parent_path()), 0700u);
  EXPECT_EQ(mode_of(file().parent_path().parent_path()), 0700u);
  EXPECT_EQ(mode_of(file()), 0600u);
  Peek peek(file());
  // WAL mode is recorded in the database file itself, so an unrelated connection reports it too.
  EXPECT_EQ(peek.text("PRAGMA journal_mode"), "wal");
  const auto tables = "SELECT count(*) FROM sqlite_master WHERE type='table' AND name IN "
                      "('port_events','monitoring_sessions','timeline_state','command_runs','run_ports',"
                      "'favorite_commands')";
  // SQLite stores no SQL text for the indexes it creates by itself for primary keys and UNIQUE
  // constraints; the condition leaves those out and counts the explicitly created ones.
  const auto indexes = "SELECT count(*) FROM sqlite_master WHERE type='index' AND sql IS NOT NULL";
  EXPECT_EQ(peek.integer(tables), 6);
  EXPECT_EQ(peek.integer(indexes), 7);
  // In LIKE, `_` stands for any one character, and the query does not filter by type, so a table
  // or trigger with such a name would change this count as well as an index.
  EXPECT_EQ(peek.integer("SELECT count(*) FROM sqlite_master WHERE name LIKE 'events_%'"), 7);

  // An existing file keeps its mode; reopening adds nothing.
  ASSERT_EQ(::chmod(file().c_str(), 0640), 0);
  {
    auto again = open();
  }
  EXPECT_EQ(mode_of(file()), 0640u);
  EXPECT_EQ(peek.integer(indexes), 7);
}

TEST_F(RepositoryTest, SecureDeleteIsOnForTheConnection) {
  auto repository = open();
  // secure_delete is a setting of the connection and not of the file, so it has to be read through
  // the repository's own connection; a Peek would report its own value. With 1, SQLite overwrites
  // deleted content with zeros, while its "fast" variant would read as 2.
  auto statement = repository.connection().prepare("PRAGMA secure_delete");
  ASSERT_TRUE(statement);
  ASSERT_TRUE(statement->step().value_or(false));
  EXPECT_EQ(statement->integer(0), 1);
}

TEST_F(RepositoryTest, StateDefaultsAndRefusedConfig) {
  auto repository = open();
  // Nothing has been saved yet, so an absent config gives the defaults and absent owners give an
  // empty list, neither of them an error.
  EXPECT_EQ(repository.config().value(), models::Config{});
  EXPECT_TRUE(repository.owners().value().empty());
  ASSERT_TRUE(repository.save_config({false, 7, 120, 4}));
  EXPECT_EQ(repository.config().value(), (models::Config{false, 7, 120, 4}));
  // Replaces the saved JSON with one that lacks `enabled`. The temporary connection closes at the
  // end of this statement, before the config is read again. A missing field has to be refused by
  // name and not filled from the defaults.
  Peek(file()).run(
      "UPDATE timeline_state SET value='{\"retentionDays\":7,\"reclaimWindowSeconds\":60,\"reclaimThreshold\":2}' "
      "WHERE key='config'");
  auto refused = repository.config();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("missing field `enabled`"), std::string::npos) << refused.error();
}

TEST_F(RepositoryTest, RecordedEventsComeBackNewestFirstWithTheirSequence) {
  auto repository = open();
  std::vector<Event> events = {event_at(EventType::PortClaimed, 100), event_at(EventType::PortReleased, 101, 3000, 7),
                               event_at(EventType::OwnerChanged, 102, 4000, 8)};
  records::ProjectIdentity project;
  project.name = "App";
  project.rootPath = "/home/dev/app";
  // Only the third event gets a project, so the checks on the project column below cover both a
  // filled and a null value.
  events[2].process->process.project = project;
  const std::vector<models::Observation> owners = {testing::owner({})};
  ASSERT_TRUE(repository.record(events, owners, session("s", 100), std::nullopt));

  auto all = repository.query({});
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].id, events[2].id);
  EXPECT_EQ((*all)[2].id, events[0].id);
  EXPECT_GT((*all)[0].sequence, (*all)[1].sequence);
  EXPECT_GT((*all)[2].sequence, 0);
  // The store assigns the sequence while recording, and the event in memory still has 0. With that
  // one field reset, everything else must survive the round trip unchanged.
  auto stored = (*all)[2];
  stored.sequence = 0;
  EXPECT_EQ(stored, events[0]);
  EXPECT_EQ(repository.owners().value(), owners);

  Peek peek(file());
  // The release has no current process, so the pid column has to be filled from the previous one.
  EXPECT_EQ(peek.integer("SELECT pid FROM port_events WHERE event_type='PORT_RELEASED'"), 7);
  // The column holds the project's root path, not its name "App".
  EXPECT_EQ(peek.text("SELECT project FROM port_events WHERE event_type='OWNER_CHANGED'"), "/home/dev/app");
  EXPECT_EQ(peek.text("SELECT project FROM port_events WHERE event_type='PORT_CLAIMED'"), "<null>");
  const auto search = peek.text("SELECT search FROM port_events WHERE event_type='PORT_RELEASED'");
  // The search text starts with the event type in lower case with a space for the underscore,
  // followed by the JSON payload. After it come two pid slots, both "pid 7" here; for an event
  // without any process both are blank, which QueryFiltersAndBounds sees as two trailing spaces.
  EXPECT_EQ(search.rfind("port released {", 0), 0u) << search;
  EXPECT_TRUE(search.ends_with("} pid 7 pid 7")) << search;
}

TEST_F(RepositoryTest, TheOwnersRowIsWrittenOnlyWhenItChanged) {
  const std::vector<models::Observation> owners = {testing::owner({}), testing::owner({.port = 3000, .pid = 7})};
  // Counts each traced statement that names timeline_state, reads as well as writes. A trace must
  // therefore start after opening the repository and after any call that reads the table, or the
  // numbers below would be too high.
  auto owner_writes = [](const base::sqlite::StatementTrace& trace) {
    return std::count_if(trace.statements().begin(), trace.statements().end(),
                         [](const std::string& sql) { return sql.find("timeline_state") != std::string::npos; });
  };
  {
    auto repository = open();
    base::sqlite::StatementTrace trace(repository.connection());
    ASSERT_TRUE(repository.record({event_at(EventType::Observed, 100)}, owners, session("s", 100), std::nullopt));
    EXPECT_EQ(owner_writes(trace), 1);
    ASSERT_TRUE(repository.record({event_at(EventType::PortClaimed, 101)}, owners, session("s", 101), std::nullopt));
    EXPECT_EQ(owner_writes(trace), 1) << "same owners, same text: not written again";
    // One owner fewer changes the stored text, so the count goes from 1 to 2.
    ASSERT_TRUE(repository.record({event_at(EventType::PortReleased, 102)}, {owners[0]}, session("s", 102),
                                  std::nullopt));
    EXPECT_EQ(owner_writes(trace), 2);
  }
  // A new connection knows the stored text once it has read it, and a baseline
  // over the same owners writes only its events and session.
  auto reopened = open();
  ASSERT_EQ(reopened.owners().value(), std::vector{owners[0]});
  // Started after owners() has been called, so that reading the row is not counted as a write.
  base::sqlite::StatementTrace trace(reopened.connection());
  ASSERT_TRUE(reopened.record({event_at(EventType::Observed, 200)}, {owners[0]}, session("t", 200), std::nullopt));
  EXPECT_EQ(owner_writes(trace), 0);
  ASSERT_TRUE(reopened.record({event_at(EventType::PortClaimed, 201)}, owners, session("t", 201), std::nullopt));
  EXPECT_EQ(owner_writes(trace), 1);
  // Reads through yet another connection, which shows that the last owners reached the file and
  // not just the memory of `reopened`.
  EXPECT_EQ(open().owners().value(), owners);
}

TEST_F(RepositoryTest, QueryFiltersAndBounds) {
  auto repository = open();
  std::vector<Event> events;
  // Gives numbers that can be checked by hand: timestamps 1000 to 1029, pids 100 to 129, every
  // third event a claim (10 of 30), and ports alternating between 3000 and 3001 (15 each).
  for (std::uint64_t index = 0; index < 30; ++index) {
    events.push_back(event_at(index % 3 == 0 ? EventType::PortClaimed : EventType::Observed, 1000 + index,
                              static_cast<std::uint16_t>(3000 + index % 2), 100 + index));
  }
  // The 31st event has neither a current nor a previous process, and sits on the default port
  // 5173, outside both port groups.
  Event bare = event_at(EventType::Observed, 2000);
  bare.process.reset();
  events.push_back(bare);
  ASSERT_TRUE(repository.record(events, {}, session("s", 1000), std::nullopt));

  auto count = [&](Query query) {
    auto found = repository.query(query);
    EXPECT_TRUE(found) << found.error();
    return found ? found->size() : 0;
  };
  EXPECT_EQ(count({}), 31u);
  // A limit of 0 is raised to 1; it means neither "nothing" nor "no limit".
  EXPECT_EQ(count({.limit = 0}), 1u);
  EXPECT_EQ(count({.limit = 50'000}), 31u);
  EXPECT_EQ(count({.limit = 5}), 5u);
  EXPECT_EQ(count({.port = 3001}), 15u);
  EXPECT_EQ(count({.eventType = "PORT_CLAIMED"}), 10u);
  // The type filter compares exactly, including case, while the free-text search below ignores
  // case.
  EXPECT_EQ(count({.eventType = "port_claimed"}), 0u);
  EXPECT_EQ(count({.search = "Port Claimed"}), 10u);
  EXPECT_EQ(count({.search = "PORT_claimed"}), 10u);
  // A blank or empty search counts as no search at all.
  EXPECT_EQ(count({.search = " "}), 31u);
  EXPECT_EQ(count({.search = ""}), 31u);
  // Index 5 has pid 100 + 5, and no other event does.
  EXPECT_EQ(count({.search = "pid 105"}), 1u);
  // Wildcards and quotes in the search are taken as ordinary text: the query still succeeds and
  // finds nothing.
  EXPECT_EQ(count({.search = "50%_'\""}), 0u);
  // `since` is inclusive: it keeps the event at 1029 and the bare one at 2000.
  EXPECT_EQ(count({.since = 1029}), 2u);
  EXPECT_EQ(count({.since = 3000}), 0u);
  // This value does not fit SQLite's signed 64-bit integers. Converted carelessly it would turn
  // negative and match all 31 events.
  EXPECT_EQ(count({.since = std::numeric_limits<std::uint64_t>::max()}), 0u);
  EXPECT_EQ(count({.before = 1}), 0u);

  auto page = repository.query({.limit = 10}).value();
  // `before` is exclusive, so the last sequence of one page serves directly as the cursor for the
  // next. All events came from one recording with consecutive sequences, hence the difference of
  // exactly 1 between the pages.
  auto next = repository.query({.before = page.back().sequence, .limit = 10}).value();
  EXPECT_EQ(next.front().sequence, page.back().sequence - 1);

  Peek peek(file());
  const auto search = peek.text("SELECT search FROM port_events WHERE timestamp=2000");
  EXPECT_TRUE(search.ends_with("}  ")) << search;
  EXPECT_EQ(peek.text("SELECT pid FROM port_events WHERE timestamp=2000"), "<null>");
}

TEST_F(RepositoryTest, AFailedRecordingStoresNothingAndLeavesNoTransactionOpen) {
  auto repository = open();
  const auto first = event_at(EventType::PortClaimed, 100);
  ASSERT_TRUE(repository.record({first}, {}, session("s1", 100), std::nullopt));
  const std::vector<models::Observation> owners = {testing::owner({.pid = 9})};
  // The batch holds a new event and then one whose id is already stored. The refusal of the second
  // must also undo the first, the session "s2" and the owners.
  auto repeated = repository.record({event_at(EventType::Observed, 101), first}, owners, session("s2", 101),
                                    session("s1", 100));
  ASSERT_FALSE(repeated);
  EXPECT_NE(repeated.error().find("UNIQUE"), std::string::npos) << repeated.error();
  EXPECT_EQ(repository.query({}).value().size(), 1u);
  EXPECT_EQ(repository.sessions().value().size(), 1u);
  EXPECT_TRUE(repository.owners().value().empty());
  // The connection is usable again at once.
  ASSERT_TRUE(repository.record({event_at(EventType::Observed, 102)}, owners, session("s2", 101), std::nullopt));
  // The failed call had offered these same owners. If it had left their text remembered as stored,
  // this recording would have skipped the row as unchanged and the list would still be empty.
  EXPECT_EQ(repository.owners().value(), owners);
}

TEST_F(RepositoryTest, SessionsAreListedByLatestRecordingAndCloseKeepsThePlace) {
  auto repository = open();
  ASSERT_TRUE(repository.record({}, {}, session("a", 1), std::nullopt));
  ASSERT_TRUE(repository.record({}, {}, session("b", 2), std::nullopt));
  auto closed = session("a", 1);
  closed.lastObserved = 5;
  closed.endedAt = 5;
  closed.reason = "Monitoring paused";
  // Closing updates the row where it stands. "a" now has the later lastObserved, 5 against 2, yet
  // stays behind "b", because the order follows recordings and not times.
  ASSERT_TRUE(repository.close_session(closed));
  ASSERT_TRUE(repository.close_session(session("missing", 1))) << "no matching row is no error";
  auto listed = repository.sessions().value();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, "b");
  EXPECT_EQ(listed[1], closed);
  // Recording the same id again adds no second row but moves "a" to the front.
  ASSERT_TRUE(repository.record({}, {}, session("a", 1), std::nullopt));
  EXPECT_EQ(repository.sessions().value().front().id, "a");

  {
    Peek bulk(file());
    std::string sql = "BEGIN;";
    // Bulk rows go in through plain SQL inside one transaction, which avoids a thousand separate
    // commits.
    for (int index = 0; index < 1000; ++index) {
      sql += "INSERT INTO monitoring_sessions VALUES ('bulk-" + std::to_string(index) + "',10,10,NULL,'r');";
    }
    bulk.run(sql + "COMMIT;");
  }
  ASSERT_TRUE(repository.record({}, {}, session("latest", 10), std::nullopt));
  listed = repository.sessions().value();
  // The list stops at 1000 of the 1003 rows. "latest" and bulk-999 down to bulk-1 fill it, so
  // bulk-0, "a" and "b" drop out.
  EXPECT_EQ(listed.size(), 1000u);
  EXPECT_EQ(listed.front().id, "latest");
  EXPECT_EQ(listed.back().id, "bulk-1");
}

TEST_F(RepositoryTest, PruneDeletesOldRowsInBoundedSteps) {
  auto repository = open();
  constexpr std::uint64_t kDay = kSecondsPerDay;
  // With a retention of 30 days the cutoff is day 70. The first 25 events lie at day 60 and the
  // next 5 at day 99.
  constexpr std::uint64_t kNow = 100 * kDay;
  std::vector<Event> events;
  for (int index = 0; index < 25; ++index) events.push_back(event_at(EventType::Observed, kNow - 40 * kDay + index));
  // These five share type, time, port and pid, and are still stored as five rows, so ids cannot
  // depend on those values alone.
  for (int index = 0; index < 5; ++index) events.push_back(event_at(EventType::Observed, kNow - kDay));
  ASSERT_TRUE(repository.record(events, {}, session("old", kNow - 40 * kDay), std::nullopt));
  ASSERT_TRUE(repository.record({}, {}, session("new", kNow - kDay), std::nullopt));
  Peek peek(file());
  // Covers the three cases for runs: one old and finished, one old with no end time, and one
  // started now. The port row "gone" belongs to no run at all.
  peek.run(
      "INSERT INTO command_runs VALUES ('old-done','c','f',1,2,'COMPLETED','',''),"
      "('old-running','c','f',1,NULL,'RUNNING','',''),('new','c','f'," + std::to_string(kNow) + ",NULL,'FAILED','','');"
      "INSERT INTO run_ports VALUES ('old-done',3000,'TCP','::1'),('new',3001,'TCP','::1'),('gone',3002,'TCP','::1');");

  // A retention of 0 days means keep everything, and the step reports that it is done.
  EXPECT_EQ(repository.prune(0, kNow).value(), true);
  // Thirty days before second 1000 would lie below zero. The cutoff stops at 0 instead of wrapping
  // to a huge unsigned value that would delete the whole history.
  EXPECT_EQ(repository.prune(30, 1000).value(), true) << "cutoff 0";
  EXPECT_EQ(repository.query({.limit = 100}).value().size(), 30u);
  EXPECT_EQ(peek.integer("SELECT count(*) FROM command_runs"), 3);

  // False means old rows may remain and the caller has to call again. With steps of 10 the 30
  // events shrink to 20, then 10, and the third call removes the last 5 old ones and returns true.
  EXPECT_EQ(repository.prune(30, kNow, 10).value(), false);
  EXPECT_EQ(repository.prune(30, kNow, 10).value(), false);
  EXPECT_EQ(repository.query({}).value().size(), 10u);
  EXPECT_EQ(repository.prune(30, kNow, 10).value(), true);
  EXPECT_EQ(repository.query({}).value().size(), 5u);
  EXPECT_EQ(repository.sessions().value().size(), 1u);
  // The unfinished run stays however old it is; only "old-done" is removed.
  EXPECT_EQ(peek.integer("SELECT count(*) FROM command_runs WHERE id IN ('old-running','new')"), 2);
  EXPECT_EQ(peek.integer("SELECT count(*) FROM command_runs"), 2);
  // The ports of the deleted run go with it, and so does the row without a run, which leaves the
  // one for "new".
  EXPECT_EQ(peek.integer("SELECT count(*) FROM run_ports"), 1);
}

TEST_F(RepositoryTest, ClearEmptiesHistoryKeepsSettingsAndSequencesGoOn) {
  auto repository = open();
  ASSERT_TRUE(repository.save_config({true, 7, 60, 2}));
  ASSERT_TRUE(repository.record({event_at(EventType::PortClaimed, 1), event_at(EventType::Observed, 2)},
                                {testing::owner({})}, session("s", 1), std::nullopt));
  // Kept from before the clear, to show below that deleted sequence numbers are not handed out
  // again.
  const auto highest = repository.query({}).value().front().sequence;
  Peek(file()).run("INSERT INTO favorite_commands VALUES (3000,'ctx',1,5)");
  ASSERT_TRUE(repository.clear());
  EXPECT_TRUE(repository.query({}).value().empty());
  EXPECT_TRUE(repository.sessions().value().empty());
  EXPECT_TRUE(repository.owners().value().empty());
  EXPECT_EQ(repository.config().value(), (models::Config{true, 7, 60, 2}));
  EXPECT_EQ(Peek(file()).integer("SELECT count(*) FROM favorite_commands"), 1);
  // The log file still exists because the connection is open, but it has been truncated, so
  // deleted rows do not linger in it. The database file alone then accounts for everything bytes()
  // reports.
  EXPECT_EQ(std::filesystem::file_size(file().string() + "-wal"), 0u);
  EXPECT_EQ(repository.bytes(), std::filesystem::file_size(file()));
  // Uses the same owners as before the clear. The clear must also drop the remembered owners text,
  // or this row would be taken for unchanged and left out.
  ASSERT_TRUE(repository.record({event_at(EventType::PortClaimed, 3)}, {testing::owner({})}, session("t", 3),
                                std::nullopt));
  EXPECT_GT(repository.query({}).value().front().sequence, highest);
  EXPECT_EQ(repository.owners().value().size(), 1u) << "the owners row is written again after a clear";
}

TEST_F(RepositoryTest, CorruptOrLockedFilesGiveTheirErrorText) {
  std::filesystem::create_directories(file().parent_path());
  {
    std::ofstream garbage(file());
    garbage << std::string(8192, 'x');
  }
  // The content lacks SQLite's file header, so opening must fail with SQLite's own message instead
  // of building a schema over it.
  auto corrupt = Repository::open(file());
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error(), "file is not a database");

  std::filesystem::remove(file());
  auto repository = open();
  Peek holder(file());
  // Holds the write lock from another connection until the ROLLBACK. In WAL mode this keeps out
  // writers but not readers, so it is the recording that gets blocked.
  holder.run("BEGIN EXCLUSIVE; INSERT INTO timeline_state VALUES ('other','x');");
  auto blocked = repository.record({event_at(EventType::PortClaimed, 1)}, {}, session("s", 1), std::nullopt);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "database is locked");
  holder.run("ROLLBACK");
  ASSERT_TRUE(repository.record({event_at(EventType::PortClaimed, 1)}, {}, session("s", 1), std::nullopt));
}

// Returns the whole file as raw bytes, or an empty string when it cannot be opened. Comparing
// these shows any change, including one in the database header.
std::string bytes_of(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// What is planted at the file's name is refused with the unavailable text, never opened, and
// whatever it leads to keeps every byte (no schema added, no journal switched to WAL).
TEST_F(RepositoryTest, PlantedFilesAreRefusedAndWhatTheyLeadToIsUntouched) {
  const auto elsewhere = dir.path() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  const auto empty = elsewhere / "empty";
  std::ofstream(empty).close();
  const auto other_database = elsewhere / "other.sqlite";
  {
    // Closed before its bytes are taken, so the copy is of a settled file. It uses the DELETE
    // journal because a switch to WAL would alter the header and show up in the comparison.
    Peek other(other_database);
    other.run("PRAGMA journal_mode=DELETE; CREATE TABLE notes(text TEXT); INSERT INTO notes VALUES ('mine');");
  }
  const auto other_bytes = bytes_of(other_database);

  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> plant;
  };
  const std::vector<Case> cases = {
      {"link to an empty file", [&](const auto& at) { std::filesystem::create_symlink(empty, at); }},
      {"link to another SQLite file", [&](const auto& at) { std::filesystem::create_symlink(other_database, at); }},
      {"dangling link", [&](const auto& at) { std::filesystem::create_symlink(elsewhere / "none", at); }},
      {"FIFO", [](const auto& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"directory", [](const auto& at) { std::filesystem::create_directory(at); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty directory. remove_all deletes a link itself and not its
    // target, so the files in `elsewhere` survive from case to case.
    std::filesystem::remove_all(file().parent_path());
    std::filesystem::create_directories(file().parent_path());
    c.plant(file());
    // Opening a FIFO can block until another process opens its other end. Running the open on a
    // second thread lets the test notice that after ten seconds.
    auto opening = std::async(std::launch::async, [&] { return Repository::open(file()); });
    ASSERT_EQ(opening.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the open blocked";
    auto opened = opening.get();
    ASSERT_FALSE(opened);
    // All five kinds give the same text, whether the name is a link, leads nowhere or is no file
    // at all.
    EXPECT_EQ(opened.error(), "History unavailable: " + file().string() + " is not a regular file.");
    EXPECT_FALSE(std::filesystem::exists(file().string() + "-wal"));
  }
  EXPECT_EQ(std::filesystem::file_size(empty), 0u);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(empty.string() + "-wal")));
  EXPECT_EQ(bytes_of(other_database), other_bytes);
  // Opened after the bytes were compared, so this connection cannot affect that result.
  Peek other(other_database);
  EXPECT_EQ(other.text("PRAGMA journal_mode"), "delete");
  EXPECT_EQ(other.integer("SELECT count(*) FROM sqlite_master WHERE name='port_events'"), 0);
}

// Only the file's own name is held to that: a link among the directories above it is followed.
TEST_F(RepositoryTest, ALinkedDirectoryAboveTheFileIsFine) {
  const auto real = dir.path() / "real";
  std::filesystem::create_directories(real);
  // Creates everything but the last directory, so the link can take that directory's place.
  std::filesystem::create_directories(file().parent_path().parent_path());
  std::filesystem::create_directory_symlink(real, file().parent_path());
  {
    auto repository = open();
    ASSERT_TRUE(repository.record({event_at(EventType::PortClaimed, 1)}, {}, session("s", 1), std::nullopt));
    EXPECT_EQ(repository.query({}).value().size(), 1u);
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(real / "port-timeline.sqlite"));
}

// A planted write-ahead log is not written through either: the file it leads to keeps its bytes.
TEST_F(RepositoryTest, APlantedLogLinkIsNotWrittenThrough) {
  std::filesystem::create_directories(file().parent_path());
  const auto victim = dir.path() / "victim";
  std::ofstream(victim) << "keep";
  // SQLite looks for its log under the database's name plus "-wal", so the link sits where the
  // repository's first writes would go.
  std::filesystem::create_symlink(victim, file().string() + "-wal");
  {
    auto opened = Repository::open(file());
    // Refusing to open and opening with success are both acceptable; if it opens, the recording
    // gives SQLite something to write. The block then closes the connection, so writes made on
    // closing are covered too.
    if (opened) (void)opened->record({event_at(EventType::PortClaimed, 1)}, {}, session("s", 1), std::nullopt);
  }
  EXPECT_EQ(bytes_of(victim), "keep");
}

}  // namespace
}  // namespace kelvane::timeline::repository
