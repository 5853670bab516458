/*
 * Runs the recovery store against a real SQLite file in a temporary directory, opened afresh for
 * each test. Captures are turned into launch contexts and handed to the store's save, run, scan
 * and pin calls. The results are checked twice: through the store's own reads and through SQL
 * counts on the same connection. Statement traces on that connection show which calls wrote, and
 * triggers set up in SQL make chosen writes or the commit fail, so that the rollback can be seen.
 */
#include "recovery/persistence.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "base/sqlite_trace.hpp"
#include "capture/display_context.hpp"
#include "records/display_launch_context_json.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::recovery {
namespace {

using records::DisplayLaunchContext;
using records::ProcessIdentity;

// The root a context gets unless a test names another; its start is in whole seconds, and a run's
// `startedAt` is checked against it.
constexpr ProcessIdentity kRoot{4100, 1'700'000'000};

struct RecoveryPersistence : ::testing::Test {
  testing::TempDir dir;
  // Optional so that a test can close the store with `reset()` and open the same file again.
  std::optional<Persistence> store;

  // A fatal failure here keeps the test body from running, so the tests use `store` without
  // checking it.
  void SetUp() override {
    auto opened = Persistence::open(dir.path() / "port-timeline.sqlite");
    ASSERT_TRUE(opened) << opened.error();
    store.emplace(std::move(*opened));
  }

  // Only the arguments vary, so two captures made from the same `argv` in one test hold the same
  // values.
  capture::Capture capture_of(std::vector<std::string> argv) const {
    capture::Capture capture;
    capture.argv = std::move(argv);
    capture.executable = "/bin/sh";
    capture.cwd = dir.path().string();
    capture.env = {{"PATH", "/usr/bin:/bin"}};
    return capture;
  }
  DisplayLaunchContext context_of(const capture::Capture& capture, ProcessIdentity root = kRoot) const {
    return capture::display::from_capture(capture, root, records::Source::ShellObserved);
  }
  // Reads the first column of the first row. The query runs on the store's own connection, and as
  // it begins with SELECT, `writes` does not count it when a trace is open.
  std::int64_t count(const char* sql) {
    auto statement = store->connection().prepare(sql);
    EXPECT_TRUE(statement);
    EXPECT_TRUE(*statement->step());
    return statement->integer(0);
  }
  // Counts every traced statement that does not begin with an upper-case SELECT. BEGIN, SAVEPOINT
  // and COMMIT count too, so zero means that not even a transaction was opened.
  static std::size_t writes(const base::sqlite::StatementTrace& trace) {
    return static_cast<std::size_t>(std::count_if(trace.statements().begin(), trace.statements().end(), [](const std::string& text) {
      return !text.starts_with("SELECT");
    }));
  }
  static Sighting sighting(const DisplayLaunchContext& context, std::uint16_t port, std::string protocol = "TCP") {
    PortSighting seen;
    seen.port = {port, std::move(protocol), "127.0.0.1"};
    seen.processName = "sh";
    return {context, seen};
  }
};

TEST_F(RecoveryPersistence, OpeningAddsTheRecoveryTablesAndIndexesOnceToAFileTheTimelineMade) {
  // The name filter leaves out what SQLite makes for itself, such as the automatic indexes behind
  // text primary keys.
  EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'"), 9);
  EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE type='index' AND name NOT LIKE 'sqlite_%'"), 13);
  // The first connection is closed before the file is opened again; the same 13 indexes afterwards
  // show that opening an existing file adds none.
  store.reset();
  auto again = Persistence::open(dir.path() / "port-timeline.sqlite");
  ASSERT_TRUE(again) << again.error();
  store.emplace(std::move(*again));
  EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE type='index' AND name NOT LIKE 'sqlite_%'"), 13);
}

TEST_F(RecoveryPersistence, StoredContextsReadBackWithTheirRecoverabilityDecidedByTheirExecutionRow) {
  const auto plain = capture_of({"sh", "-c", "exec python3 -m http.server"});
  const auto secret = capture_of({"sh", "-c", "serve", "--api-token", "s3cr3tvalue"});
  struct Case {
    const char* name;
    DisplayLaunchContext context;
    std::optional<capture::Capture> capture;
    bool recoverable;
    std::string reason;
  };
  std::vector<Case> cases;
  cases.push_back({"captured", context_of(plain), plain, true, kStoredRecoverableReason});
  cases.push_back({"no execution row", context_of(plain), std::nullopt, false, kNoExecutionReason});
  cases.push_back({"masked argument", context_of(secret), secret, false, kSecretArgumentsReason});
  auto legacy = context_of(plain);
  // This context has no execution row either, yet the reason expected is the legacy one: the
  // schema version is reported ahead of the missing row.
  legacy.schemaVersion = 1;
  cases.push_back({"schema version 1", legacy, std::nullopt, false, kLegacyReason});

  for (auto& item : cases) {
    // An execution row written earlier for the masked command's id goes with the masked save.
    if (item.capture == secret) ASSERT_TRUE(store->save_capture(item.context, plain));
    const auto saved = item.capture ? store->save_capture(item.context, *item.capture) : store->save(item.context);
    ASSERT_TRUE(saved) << item.name << ": " << saved.error();
  }
  // The one row left belongs to "captured". Two cases never wrote one, and the masked command's
  // earlier row was removed by its second save.
  EXPECT_EQ(count("SELECT count(*) FROM execution_contexts"), 1);

  const auto contexts = store->contexts();
  ASSERT_TRUE(contexts) << contexts.error();
  ASSERT_EQ(contexts->size(), cases.size());
  for (const auto& item : cases) {
    // Looked up by id, so the check does not depend on the order in which the contexts come back.
    const auto found = std::find_if(contexts->begin(), contexts->end(),
                                    [&](const DisplayLaunchContext& context) { return context.id == item.context.id; });
    ASSERT_NE(found, contexts->end()) << item.name;
    EXPECT_EQ(found->recoverable, item.recoverable) << item.name;
    EXPECT_EQ(found->reason, item.reason) << item.name;
    EXPECT_FALSE(found->fingerprint.empty()) << item.name;
  }
  EXPECT_EQ(contexts->front().recoveryConfidence, records::RecoveryConfidence::Observed);
}

TEST_F(RecoveryPersistence, OneUnreadablePayloadFailsTheWholeList) {
  ASSERT_TRUE(store->save(context_of(capture_of({"sh"}))));
  // Written past the store, beside a good row, so the error below cannot come from an empty table.
  // The list is all or nothing, unlike the service's start-up load, which keeps the good rows.
  auto bad = store->connection().prepare("INSERT INTO launch_contexts VALUES ('broken','{not json',0)");
  ASSERT_TRUE(bad);
  ASSERT_TRUE(bad->run());
  const auto contexts = store->contexts();
  ASSERT_FALSE(contexts);
  EXPECT_FALSE(contexts.error().empty());
}

TEST_F(RecoveryPersistence, StartingARunTwiceWritesOnceAndALaterRootStopsTheEarlierRun) {
  auto context = context_of(capture_of({"sh"}));
  context.projectId = "/home/dev/web-app";
  const auto first = store->start_run(context);
  ASSERT_TRUE(first) << first.error();
  // The run's start is that of the launch root, not the time of the call.
  EXPECT_EQ(first->startedAt, kRoot.startedAt);
  // Derived from the last part of the project path: "web-app" becomes "Web App".
  EXPECT_EQ(first->projectName, "Web App");

  {
    base::sqlite::StatementTrace trace(store->connection());
    const auto second = store->start_run(context);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->id, first->id);
    EXPECT_EQ(writes(trace), 0u) << trace.statements().back();
  }

  // The context keeps its id while its root changes pid and starts 60 seconds later, which makes
  // it another execution of the same command.
  context.launchRoot = {4200, kRoot.startedAt + 60};
  const auto later = store->start_run(context);
  ASSERT_TRUE(later);
  EXPECT_NE(later->id, first->id);
  EXPECT_EQ(later->startedAt, kRoot.startedAt + 60);
  const auto runs = store->runs(10);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 2u);
  // Runs come newest first, so `back()` is the earlier one.
  EXPECT_EQ(runs->back().state, CommandRunState::Stopped);
  EXPECT_EQ(runs->back().terminationReason, kLaterExecution);

  // An identity that is not the run's own ends nothing.
  ASSERT_TRUE(store->finish_observed_root(context.id, kRoot, "gone"));
  // The outer value says that the read succeeded, the inner one that an active run exists; both
  // are needed before the run is used.
  const auto active = store->latest_active(context.id);
  ASSERT_TRUE(active && *active);
  EXPECT_EQ((*active)->id, later->id);
}

TEST_F(RecoveryPersistence, AScanWithNothingNewReadsOnlyAndANewPortTakesOneWriteTransaction) {
  const auto context = context_of(capture_of({"sh"}));
  // `runIds` runs parallel to the sightings passed in, one slot for each.
  auto first = store->record_scan({sighting(context, 5173)}, {}, "gone");
  ASSERT_TRUE(first.runIds[0]);

  base::sqlite::StatementTrace trace(store->connection());
  const auto unchanged = store->record_scan({sighting(context, 5173)}, {}, "gone");
  EXPECT_EQ(unchanged.runIds[0], first.runIds[0]);
  EXPECT_EQ(writes(trace), 0u);

  trace.clear();
  const auto added = store->record_scan({sighting(context, 5173), sighting(context, 5174, "UDP")}, {}, "gone");
  // The new UDP port joins the run that already holds 5173 instead of starting another.
  EXPECT_EQ(added.runIds[1], first.runIds[0]);
  EXPECT_EQ(std::count(trace.statements().begin(), trace.statements().end(), "BEGIN IMMEDIATE"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM run_ports"), 2);
  const auto run = store->latest_active(context.id);
  ASSERT_TRUE(run && *run);
  EXPECT_EQ((*run)->observedPorts.size(), 2u);
  EXPECT_EQ((*run)->processName, "sh");

  // An ended root's run is stopped in the same way, once.
  const auto ended = store->record_scan({}, {{context.id, kRoot}}, "The process is no longer running.");
  // `settled` runs parallel to the list of ended roots, here a single one.
  EXPECT_EQ(ended.settled, std::vector<bool>{true});
  const auto stopped = store->runs(1);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->front().state, CommandRunState::Stopped);
  EXPECT_EQ(stopped->front().terminationReason, "The process is no longer running.");
}

TEST_F(RecoveryPersistence, OneSightingsFailureUndoesOnlyItsOwnWrites) {
  const auto good = context_of(capture_of({"sh", "-c", "one"}));
  auto bad = context_of(capture_of({"sh", "-c", "two"}));
  // A fixed id lets the trigger below pick out this context's runs. It refuses the port row, by
  // which time the run row is already in, so there is something to undo.
  bad.id = "refused-context";
  ASSERT_TRUE(store->connection().execute(
      "CREATE TRIGGER refuse BEFORE INSERT ON run_ports WHEN NEW.run_id IN "
      "(SELECT id FROM command_runs WHERE launch_context_id='refused-context') "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  // The refused sighting goes first, so the good one's id also shows that the scan carries on
  // after a failure.
  const auto record = store->record_scan({sighting(bad, 3000), sighting(good, 3001)}, {}, "gone");
  EXPECT_FALSE(record.runIds[0]);
  EXPECT_TRUE(record.runIds[1]);
  // The refused sighting's run row went with its savepoint.
  EXPECT_EQ(count("SELECT count(*) FROM command_runs WHERE launch_context_id='refused-context'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM command_runs"), 1);
}

TEST_F(RecoveryPersistence, AFailedCommitGivesNoNewRunItsIdButKeepsARunThatExisted) {
  const auto existing = context_of(capture_of({"sh", "-c", "one"}));
  const auto fresh = context_of(capture_of({"sh", "-c", "two"}));
  // Committed before the trigger exists, so this run and its port 3000 are in the file whatever
  // happens to the next scan.
  const auto before = store->record_scan({sighting(existing, 3000)}, {}, "gone");
  ASSERT_TRUE(before.runIds[0]);
  // A deferred foreign key broken by every run port row fails the COMMIT itself.
  ASSERT_TRUE(store->connection().execute(
      "PRAGMA foreign_keys=ON; CREATE TABLE anchor(id TEXT PRIMARY KEY);"
      "CREATE TABLE dangling(ref TEXT REFERENCES anchor(id) DEFERRABLE INITIALLY DEFERRED);"
      "CREATE TRIGGER dangle AFTER INSERT ON run_ports BEGIN INSERT INTO dangling VALUES ('nowhere'); END;"));
  const auto record = store->record_scan({sighting(existing, 3001), sighting(fresh, 3002)}, {}, "gone");
  // The rollback takes back port 3001 but not the run itself, so its id still names a stored row.
  // The fresh run went with the rollback, and its id would name nothing.
  EXPECT_EQ(record.runIds[0], before.runIds[0]);
  EXPECT_FALSE(record.runIds[1]);
  EXPECT_EQ(count("SELECT count(*) FROM command_runs"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM run_ports"), 1);
}

TEST_F(RecoveryPersistence, ObservingAPortTheRunHoldsWritesNothingAndAProjectlessEntryKeepsTheProcessName) {
  const auto context = context_of(capture_of({"sh"}));
  ASSERT_TRUE(store->start_run(context));
  records::PortEntry entry;
  entry.port = 5173;
  entry.protocol = "TCP";
  entry.address = "::1";
  entry.process = "node";
  // The service name wins over the process name: the run is called "vite", not "node".
  entry.serviceName = "vite";
  entry.project = records::ProjectIdentity{};
  entry.project->name = "Web App";
  ASSERT_TRUE(store->observe_port(context, entry));
  // Without a project or a service name the entry offers only "node". The second observation must
  // neither replace "vite" nor clear "Web App", and as the port is already held it has nothing to
  // write.
  entry.project.reset();
  entry.serviceName.reset();
  base::sqlite::StatementTrace trace(store->connection());
  ASSERT_TRUE(store->observe_port(context, entry));
  EXPECT_EQ(writes(trace), 0u);
  const auto run = store->latest_active(context.id);
  ASSERT_TRUE(run && *run);
  EXPECT_EQ((*run)->processName, "vite");
  EXPECT_EQ((*run)->projectName, "Web App");
  EXPECT_EQ(count("SELECT count(*) FROM run_ports"), 1);
}

TEST_F(RecoveryPersistence, PinningMovesThePortsOnePin) {
  ASSERT_TRUE(store->pin(5173, "a", true));
  ASSERT_TRUE(store->pin(5173, "b", true));
  // Unpinning a port that has no pin succeeds and leaves no row behind.
  ASSERT_TRUE(store->pin(8080, "never-linked", false));
  const auto pins = store->pinned();
  ASSERT_TRUE(pins);
  // Port 5173 was pinned to "a" and then to "b"; a port has one pin, so only the later stays.
  EXPECT_EQ(*pins, (std::vector<std::pair<std::uint16_t, std::string>>{{5173, "b"}}));
}

}  // namespace
}  // namespace kelvane::recovery
