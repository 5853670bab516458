// The run history over a seeded real store: filters, limits, grouping, the stale-run sweep and the
// placeholders of pinned commands.
#include "recovery/run_history.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "base/json_record.hpp"
#include "base/uuid.hpp"
#include "platform/platform.hpp"
#include "recovery/service.hpp"
#include "support/small_disk.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::recovery {
namespace {

using records::DisplayLaunchContext;
using records::ProcessIdentity;

constexpr ProcessIdentity kDead{4'000'000, 1'600'000'000};  // a pid above the kernel's limit
// Enough to show both bounds on a page: the default of 250 runs and the cap of 1,000. With fewer
// than 1,000 bulk runs, the cases with limits 1000 and 5000 would come up short.
constexpr std::size_t kBulkRuns = 1'200;

// The working directory doubles as the project id, and the executable is the same for all
// contexts. Contexts therefore differ only in id, command, directory, fingerprint and capture
// time.
DisplayLaunchContext context(std::string id, std::string command, std::string cwd, std::string fingerprint,
                             std::uint64_t captured_at) {
  DisplayLaunchContext made;
  made.schemaVersion = 2;
  made.id = std::move(id);
  made.command = std::move(command);
  made.executable = "/usr/bin/env";
  made.workingDirectory = cwd;
  made.projectId = cwd;
  made.fingerprint = std::move(fingerprint);
  made.capturedAt = captured_at;
  return made;
}

// Builds a run that belongs to the given context by copying its id, fingerprint and project id.
// The project name is fixed, so a search for "alpha" can match runs of any context, and a case
// needs a second word to narrow it. Each call draws a new id, so repeated calls give separate
// rows. Without an identity the run is tied to no process.
CommandRun run(const DisplayLaunchContext& of, std::uint64_t started_at, CommandRunState state,
               std::vector<std::uint16_t> ports, std::optional<ProcessIdentity> identity = std::nullopt) {
  CommandRun made;
  made.id = base::new_uuid();
  made.launchContextId = of.id;
  made.fingerprint = of.fingerprint;
  made.startedAt = started_at;
  made.state = state;
  made.projectId = of.projectId;
  made.projectName = "Alpha Web";
  for (const auto port : ports) made.observedPorts.push_back({port, "TCP", "127.0.0.1"});
  made.processIdentity = identity;
  return made;
}

// Each test gets a new fixture, so a run that one test's read closes is still open in the next.
// The seeded start times fix the order of a page: 50,000 stale, 49,000 ghost, 45,000 live, 44,000
// memory, 40,000 older, then the bulk runs from 11,199 down to 10,000.
struct RunHistory : ::testing::Test {
  testing::TempDir dir;
  // Members are built in declaration order and destroyed in reverse, so the directory must stay
  // declared above this: it has to exist before the store opens and outlive it.
  std::shared_ptr<Recovery> recovery = Recovery::create(dir.path() / "port-timeline.sqlite", nullptr, nullptr);
  // The test's own process, which is certain to be running while the test reads. The zero start
  // second is filled in by SetUp.
  ProcessIdentity self{static_cast<std::uint32_t>(::getpid()), 0};
  // Two contexts of one command, a live one, a pinned one without runs, a bulk one, one only in
  // memory.
  DisplayLaunchContext newer = context("ctx-newer", "npm run dev", "/work/alpha", "fp-alpha", 100);
  // Shares command, directory and fingerprint with the newer context, which is what lets the two
  // be shown as one command. Only the id and the capture time differ.
  DisplayLaunchContext older = context("ctx-older", "npm run dev", "/work/alpha", "fp-alpha", 90);
  DisplayLaunchContext live = context("ctx-live", "python3 serve.py", "/work/live", "fp-live", 80);
  DisplayLaunchContext pinned = context("ctx-pinned", "cargo run", "/srv/pinned-app", "fp-pinned", 500);
  DisplayLaunchContext bulk = context("ctx-bulk", "make serve", "/work/bulk", "fp-bulk", 70);
  DisplayLaunchContext memory = context("ctx-memory", "yarn start", "/work/memory", "fp-memory", 60);
  // The id of the run saved as running under the dead process, kept because ids are random.
  std::string stale_run;

  // The start second is read before seeding because seed copies the identity into the live run;
  // setting it afterwards would not reach the stored row.
  void SetUp() override {
    self.startedAt = platform::current().process_facts(self.pid)->startSecond;
    seed();
    // The run of this context is in the database but its context is not. Without this entry it
    // would be in the ghost's position, a run with no context to show, and would not be listed.
    auto held = recovery->store().lock();
    (*held)->contexts.insert_or_assign(memory.id, HeldContext{memory, std::nullopt});
  }

  void seed() {
    // The guard is kept in a named variable so that the lock lasts as long as the store reference
    // taken from it.
    auto locked = recovery->persistence().lock();
    auto& store = ***locked;
    for (const auto* saved : {&newer, &older, &live, &pinned, &bulk}) ASSERT_TRUE(store.save(*saved));
    // Saved as running although its process is gone, and with the latest start of all, so it heads
    // an unfiltered page and gives its command the newest run.
    const auto stale = run(newer, 50'000, CommandRunState::Running, {3000}, kDead);
    stale_run = stale.id;
    ASSERT_TRUE(store.save_run(stale));
    ASSERT_TRUE(store.save_run(run(older, 40'000, CommandRunState::Failed, {3001})));
    ASSERT_TRUE(store.save_run(run(live, 45'000, CommandRunState::Running, {8000}, self)));
    ASSERT_TRUE(store.save_run(run(memory, 44'000, CommandRunState::Completed, {8100})));
    // The ghost context is a temporary that is never saved. Its run starts at 49,000, so if it
    // were listed it would come second on the page and break the order checked there.
    ASSERT_TRUE(store.save_run(run(context("ghost", "gone", "/gone", "fp-ghost", 1), 49'000,
                                   CommandRunState::Completed, {9999})));
    {
      // One transaction for the whole batch; outside of one, SQLite commits each statement by
      // itself, which is slow for 1,200 rows. The scope ends it before the pins are written.
      auto transaction = base::sqlite::WriteTransaction::begin(store.connection());
      ASSERT_TRUE(transaction);
      for (std::size_t index = 0; index < kBulkRuns; ++index)
        ASSERT_TRUE(store.save_run(run(bulk, 10'000 + index, CommandRunState::Completed, {9000})));
      ASSERT_TRUE(transaction->commit());
    }
    // The first pin belongs to a context without runs and yields a placeholder. The second belongs
    // to one that has a run, so its port must appear on the ordinary command instead.
    ASSERT_TRUE(store.pin(7000, pinned.id, true));
    ASSERT_TRUE(store.pin(3000, newer.id, true));
  }
};

// The pointer refers into the page and is valid only as long as the page is; null means that no
// command shows this context.
const HistoricalCommand* command_of(const RunHistoryPage& page, const std::string& id) {
  const auto found = std::find_if(page.commands.begin(), page.commands.end(),
                                  [&](const auto& command) { return command.launchContext.id == id; });
  return found == page.commands.end() ? nullptr : &*found;
}

// Lists each context id once, in the order of its first run, so that a comparison checks both
// which contexts are present and how they are sorted.
std::vector<std::string> contexts_of(const std::vector<CommandRun>& runs) {
  std::vector<std::string> ids;
  for (const auto& listed : runs)
    if (std::find(ids.begin(), ids.end(), listed.launchContextId) == ids.end()) ids.push_back(listed.launchContextId);
  return ids;
}

TEST_F(RunHistory, FiltersLimitsGroupsAndListsPinnedCommands) {
  // A run count of zero is what marks a placeholder, as a command built from runs has at least
  // one. A page without commands passes too.
  const auto no_placeholder = [](const RunHistoryPage& page) {
    return std::none_of(page.commands.begin(), page.commands.end(),
                        [](const auto& command) { return command.runCount == 0; });
  };
  struct Case {
    const char* name;
    HistoryQuery query;
    // The checks return nothing, as ASSERT macros require. A failed ASSERT leaves only that check,
    // and the loop goes on to the next case.
    std::function<void(const RunHistoryPage&)> check;
  };
  // Without the ghost's there are 1,204 runs to list: 1,200 bulk ones and four others. The limit
  // is held between 1 and 1,000, so 0 gives one run and 5000 gives 1,000.
  const std::vector<Case> cases = {
      {"no query: 250 newest, the ghost's run never", {}, [&](const RunHistoryPage& page) {
         EXPECT_EQ(page.runs.size(), 250u);
         // The four newest runs have four different contexts, so the list of ids is also the order
         // of the runs: 50,000, 45,000, 44,000, 40,000.
         EXPECT_EQ(contexts_of({page.runs.begin(), page.runs.begin() + 4}),
                   (std::vector<std::string>{newer.id, live.id, memory.id, older.id}));
         // Leaving out the ghost's run is not reported as a storage problem.
         EXPECT_FALSE(page.storageError);
       }},
      {"limit 0", {.limit = 0}, [](const RunHistoryPage& page) { EXPECT_EQ(page.runs.size(), 1u); }},
      {"limit 1", {.limit = 1}, [](const RunHistoryPage& page) { EXPECT_EQ(page.runs.size(), 1u); }},
      {"limit 1000", {.limit = 1000}, [](const RunHistoryPage& page) { EXPECT_EQ(page.runs.size(), 1000u); }},
      {"limit 5000", {.limit = 5000}, [](const RunHistoryPage& page) { EXPECT_EQ(page.runs.size(), 1000u); }},
      {"running, in lower case: the live run only, no placeholder", {.state = "running"},
       [&](const RunHistoryPage& page) {
         // The stale run was also saved as running. Its absence shows that the filter judges the
         // state after the sweep, not the one first stored.
         EXPECT_EQ(contexts_of(page.runs), std::vector<std::string>{live.id});
         EXPECT_TRUE(no_placeholder(page));
       }},
      {"UNVERIFIED filters nothing but hides the placeholder", {.state = "UNVERIFIED", .limit = 5000},
       [&](const RunHistoryPage& page) {
         EXPECT_EQ(page.runs.size(), 1000u);
         EXPECT_TRUE(no_placeholder(page));
       }},
      {"a search of spaces keeps all", {.search = " \t\u3000 "}, [](const RunHistoryPage& page) {
         // The ideographic space counts as white space like the tab, so no search word is left and
         // the default limit applies.
         EXPECT_EQ(page.runs.size(), 250u);
       }},
      {"two words must both occur, in any field", {.search = "ALPHA 3001"}, [&](const RunHistoryPage& page) {
         EXPECT_EQ(contexts_of(page.runs), std::vector<std::string>{older.id});
       }},
      {"one word of two fields: one command of both contexts", {.search = "alph dev"},
       [&](const RunHistoryPage& page) {
         EXPECT_EQ(page.runs.size(), 2u);
         const auto* grouped = command_of(page, newer.id);
         ASSERT_NE(grouped, nullptr);
         // The runs at 50,000 and 40,000 fall into one group. The later one supplies the latest
         // run and the context shown, while the ports of both are gathered, giving 3000 and 3001.
         EXPECT_EQ(grouped->runCount, 2u);
         EXPECT_EQ(grouped->latestRun.id, stale_run);
         EXPECT_EQ(grouped->typicalPorts, (std::vector<std::uint16_t>{3000, 3001}));
         EXPECT_EQ(grouped->pinnedPorts, std::vector<std::uint16_t>{3000});
         // Neither run is going on: one failed, and the other was stopped by the sweep.
         EXPECT_FALSE(grouped->active);
         EXPECT_EQ(command_of(page, older.id), nullptr);
         EXPECT_EQ(page.commands.size(), 1u);  // the pinned context matches no term
       }},
      {"a context only in memory is listed", {.search = "yarn"}, [&](const RunHistoryPage& page) {
         EXPECT_EQ(contexts_of(page.runs), std::vector<std::string>{memory.id});
       }},
      {"port", {.port = 8000}, [&](const RunHistoryPage& page) {
         EXPECT_EQ(contexts_of(page.runs), std::vector<std::string>{live.id});
         ASSERT_NE(command_of(page, live.id), nullptr);
         EXPECT_TRUE(command_of(page, live.id)->active);
         EXPECT_TRUE(no_placeholder(page));
       }},
      {"a pinned command without a run: a placeholder, last by its time", {.limit = 5}, [&](const RunHistoryPage& page) {
         // The limit counts runs only. The five newest are the stale, live, memory and older runs
         // and one bulk run, which make four commands; the placeholder comes on top of them.
         const auto* placeholder = command_of(page, pinned.id);
         ASSERT_NE(placeholder, nullptr);
         EXPECT_EQ(&page.commands.back(), placeholder) << "capturedAt 500 is older than every run";
         EXPECT_EQ(placeholder->runCount, 0u);
         // No stored run stands behind a placeholder, so its id is made from the context's id, and
         // the capture time serves as both start and end.
         EXPECT_EQ(placeholder->latestRun.id, "pinned:ctx-pinned");
         EXPECT_EQ(placeholder->latestRun.state, CommandRunState::Stopped);
         EXPECT_EQ(placeholder->latestRun.terminationReason, history::kPinnedReason);
         EXPECT_EQ(placeholder->latestRun.startedAt, 500u);
         EXPECT_EQ(placeholder->latestRun.endedAt, 500u);
         EXPECT_EQ(placeholder->typicalPorts, std::vector<std::uint16_t>{7000});
         // The port comes from the pin and not from an observation, so there is no address to
         // show.
         EXPECT_EQ(placeholder->latestRun.observedPorts, (std::vector<RunPort>{{7000, "TCP", ""}}));
         // The newer context is pinned as well but already has a command with runs, so it must not
         // get a placeholder beside it.
         EXPECT_EQ(std::count_if(page.commands.begin(), page.commands.end(),
                                 [&](const auto& command) { return command.launchContext.id == newer.id; }),
                   1);
       }},
      {"placeholders ignore since", {.since = 1'000'000}, [&](const RunHistoryPage& page) {
         EXPECT_TRUE(page.runs.empty());
         // No seeded run starts after 50,000, so both pinned contexts are left without a run on
         // the page and both become placeholders.
         ASSERT_EQ(page.commands.size(), 2u);
         EXPECT_NE(command_of(page, pinned.id), nullptr);
         EXPECT_NE(command_of(page, newer.id), nullptr);  // pinned too, its run filtered out
       }},
      {"a search finds a placeholder by its pinned port", {.search = "7000"}, [&](const RunHistoryPage& page) {
         EXPECT_TRUE(page.runs.empty());
         ASSERT_EQ(page.commands.size(), 1u);
         EXPECT_EQ(page.commands[0].launchContext.id, pinned.id);
       }},
      {"a state hides placeholders", {.state = "stopped", .since = 1'000'000}, [](const RunHistoryPage& page) {
         // A placeholder's own state is stopped, yet asking for stopped runs does not bring it up:
         // a state filter hides placeholders whatever it names.
         EXPECT_TRUE(page.commands.empty());
       }},
  };
  // The cases share one store, so the first read already closes the stale run. No case may count
  // on finding it still marked as running.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto page = recovery->history(c.query);
    ASSERT_TRUE(page) << page.error();
    c.check(*page);
    // The reply's text, written record by record, is the page's tree written whole.
    EXPECT_EQ(json::write_text(*page), json::write(to_json(*page)));
  }
}

TEST_F(RunHistory, ARunningRunOfADeadProcessIsStoppedAndStaysSo) {
  // Port 3000 was seen only on the stale run, so the search singles it out.
  const auto page = recovery->history({.search = "3000"});
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->runs.size(), 1u);
  const auto& swept = page->runs[0];
  EXPECT_EQ(swept.state, CommandRunState::Stopped);
  EXPECT_EQ(swept.terminationReason, history::kStaleReason);
  ASSERT_TRUE(swept.endedAt);
  // Written back before the page was answered; the live run is left running.
  auto runs = (**recovery->persistence().lock())->runs(10);
  ASSERT_TRUE(runs);
  const auto stored = std::find_if(runs->begin(), runs->end(), [&](const auto& item) { return item.id == stale_run; });
  ASSERT_NE(stored, runs->end());
  // Compares the whole record, end time included: the page must show the same closing that was
  // stored, not one worked out separately.
  EXPECT_EQ(*stored, swept);
  const auto alive = std::find_if(runs->begin(), runs->end(), [&](const auto& item) { return item.launchContextId == live.id; });
  EXPECT_EQ(alive->state, CommandRunState::Running);
}

// A stored context that no longer reads is left out of a page that writes it or searches it,
// which says so, and out of no other: an older run of a command listed through a newer run needs
// only its context's row.
TEST_F(RunHistory, AContextRowThatDoesNotReadIsLeftOutOfOnlyThePagesThatUseIt) {
  struct Case {
    const char* name;
    const char* broken;  // the statement that spoils one stored row
    HistoryQuery query;
    // Whether the page has to report the spoiled row and drop what depends on it.
    bool left_out;
  };
  const char* bad_older = "UPDATE launch_contexts SET payload='{\"id\":' WHERE id='ctx-older'";
  const char* bad_older_launch = "INSERT OR REPLACE INTO execution_contexts VALUES ('ctx-older','[1,')";
  // This payload is well-formed JSON but an array instead of an object, while the other two
  // statements leave text that breaks off midway.
  const char* bad_pinned = "UPDATE launch_contexts SET payload='[]' WHERE id='ctx-pinned'";
  // The filters decide which context a command shows. Unfiltered, the run at 50,000 makes it the
  // newer one, and the older row's content is not needed. With port 3001 only the older run
  // remains, so its own context must be read.
  const std::vector<Case> cases = {
      {"an older run of a listed command", bad_older, {}, false},
      {"its exact launch", bad_older_launch, {}, false},
      {"a search reads it", bad_older, {.search = "alpha"}, true},
      {"a search reads its exact launch", bad_older_launch, {.search = "alpha"}, true},
      {"the command's newest run on the page", bad_older, {.port = 3001}, true},
      {"its run filtered out", bad_older, {.port = 8000}, false},
      {"a placeholder writes it", bad_pinned, {}, true},
      {"a state shows no placeholder", bad_pinned, {.state = "COMPLETED"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto locked = recovery->persistence().lock();
      auto& store = ***locked;
      // Undoes the previous case before spoiling anew: saving rewrites both context rows, and the
      // delete removes a broken launch row. The spoiling statement has to come last, or the repair
      // would erase it.
      ASSERT_TRUE(store.save(older));
      ASSERT_TRUE(store.save(pinned));
      ASSERT_TRUE(store.connection().execute("DELETE FROM execution_contexts"));
      ASSERT_TRUE(store.connection().execute(c.broken));
    }
    const auto page = recovery->history(c.query);
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->storageError.has_value(), c.left_out);
    if (c.left_out) {
      EXPECT_TRUE(page->storageError->starts_with(history::kUnreadableLeftOut)) << *page->storageError;
      const auto listed = contexts_of(page->runs);
      // Compares pointers, not text, which works because the cases hold the very pointers declared
      // above.
      const std::string& spoiled = c.broken == bad_pinned ? pinned.id : older.id;
      EXPECT_EQ(std::find(listed.begin(), listed.end(), spoiled), listed.end());
      EXPECT_EQ(command_of(*page, spoiled), nullptr);
      continue;
    }
    EXPECT_EQ(json::write_text(*page), json::write(to_json(*page)));
    // The remaining cases with a port or a state do not have the older run on their page, so
    // grouping can be checked only without those filters.
    if (!c.query.port && !c.query.state) {
      // The older run is listed and counted with its command; the command shows the newer context.
      const auto listed = contexts_of(page->runs);
      EXPECT_NE(std::find(listed.begin(), listed.end(), older.id), listed.end());
      const auto* grouped = command_of(*page, newer.id);
      ASSERT_NE(grouped, nullptr);
      EXPECT_EQ(grouped->runCount, 2u);
      EXPECT_EQ(command_of(*page, older.id), nullptr);
    }
  }
}

TEST(RunHistoryStore, AnEmptyStoreAnswersAnEmptyPageAndNoStoreAnError) {
  testing::TempDir dir;
  const auto empty = Recovery::create(dir.path() / "port-timeline.sqlite", nullptr, nullptr)->history({});
  ASSERT_TRUE(empty) << empty.error();
  // The error field is written as null rather than omitted when there is nothing to report.
  EXPECT_EQ(json::write(to_json(*empty)), R"({"commands":[],"runs":[],"storageError":null})");
  EXPECT_EQ(json::write_text(*empty), json::write(to_json(*empty)));
  // A directory where the file should be: the store never opens.
  const auto unopened = Recovery::create(dir.make_dir("taken/port-timeline.sqlite"), nullptr, nullptr);
  ASSERT_TRUE(unopened->storage_error());
  const auto refused = unopened->history({});
  // A store that could not be opened is an error, so that a caller can tell it from a history that
  // is merely empty.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), history::kUnavailable);
}

// The store failing in part: an unreadable row is left out and said once, a bookkeeping write
// that fails never fails the read, and the library's texts reach the user inside one sentence.
// Two commands with a run each, then `damage` run on the store.
std::shared_ptr<Recovery> seeded(const std::filesystem::path& database, const char* damage) {
  auto recovery = Recovery::create(database, nullptr, nullptr);
  auto locked = recovery->persistence().lock();
  auto& store = ***locked;
  // Both commands contain the word "run", so the search used later matches either one and a
  // missing command can only be due to the damage.
  const auto alpha = context("alpha", "npm run dev", "/work/alpha", "fp-alpha", 100);
  const auto beta = context("beta", "cargo run", "/work/beta", "fp-beta", 200);
  // EXPECT is used because this function returns a value; ASSERT would need a function returning
  // void.
  EXPECT_TRUE(store.save(alpha));
  EXPECT_TRUE(store.save(beta));
  EXPECT_TRUE(store.save_run(run(alpha, 1'000, CommandRunState::Completed, {3000})));
  EXPECT_TRUE(store.save_run(run(beta, 2'000, CommandRunState::Completed, {3000})));
  if (damage != nullptr) EXPECT_TRUE(store.connection().execute(damage));
  return recovery;
}

bool lists(const RunHistoryPage& page, const std::string& id) {
  return std::any_of(page.commands.begin(), page.commands.end(),
                     [&](const HistoricalCommand& command) { return command.launchContext.id == id; });
}

TEST(RunHistoryStorage, AnUnreadableRowIsLeftOutAndSaidOnce) {
  // Cutting to 60 characters ends the JSON midway, and 1e400 exceeds the largest double, about
  // 1.8e308. The replace relies on the stored text having no space after the colon; if it found no
  // match, SQLite would leave the row intact.
  const struct Case {
    const char* name;
    const char* damage;
    std::string library;  // the reader's own words, kept after ours
  } cases[] = {
      {"a command's payload cut short", "UPDATE launch_contexts SET payload=substr(payload,1,60) WHERE id='beta'",
       "invalid string"},
      {"a run's payload cut short", "UPDATE command_runs SET payload=substr(payload,1,60) WHERE launch_context_id='beta'",
       "invalid"},
      {"a number beyond any range",
       "UPDATE command_runs SET payload=replace(payload,'\"startedAt\":2000','\"startedAt\":1e400') "
       "WHERE launch_context_id='beta'",
       "number overflow"},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    testing::TempDir dir;
    const auto recovery = seeded(dir.path() / "port-timeline.sqlite", item.damage);
    // The same damage is met on a plain listing and on a search, and both must keep the intact
    // command.
    for (const HistoryQuery& query : {HistoryQuery{}, HistoryQuery{.search = "run"}}) {
      const auto page = recovery->history(query);
      ASSERT_TRUE(page) << page.error();
      EXPECT_TRUE(lists(*page, "alpha"));
      EXPECT_FALSE(lists(*page, "beta"));
      ASSERT_TRUE(page->storageError);
      EXPECT_TRUE(page->storageError->starts_with(std::string(history::kUnreadableLeftOut) + ": "))
          << *page->storageError;
      EXPECT_NE(page->storageError->find(item.library), std::string::npos) << *page->storageError;
    }
  }
  // An intact store says nothing.
  testing::TempDir dir;
  const auto page = seeded(dir.path() / "port-timeline.sqlite", nullptr)->history({});
  ASSERT_TRUE(page) << page.error();
  EXPECT_TRUE(lists(*page, "alpha") && lists(*page, "beta"));
  EXPECT_FALSE(page->storageError);
}

// The sweep that closes the runs of ended processes writes; on a full disk the page is answered
// all the same, with the run shown as it now stands.
TEST(RunHistoryStorage, AFullDiskDoesNotFailTheRead) {
  testing::SmallDisk disk(512 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small file system needs root";
  const auto recovery = seeded(disk.path() / "port-timeline.sqlite", nullptr);
  {
    // Saved while there is still room, with the latest start time, so that it leads the page. The
    // scope returns the lock before the history is read.
    auto locked = recovery->persistence().lock();
    const auto alpha = context("alpha", "npm run dev", "/work/alpha", "fp-alpha", 100);
    ASSERT_TRUE((***locked).save_run(run(alpha, 3'000, CommandRunState::Running, {3000}, kDead)));
  }
  disk.fill();
  const auto page = recovery->history({});
  ASSERT_TRUE(page) << page.error();
  ASSERT_FALSE(page->runs.empty());
  EXPECT_EQ(page->runs.front().startedAt, 3'000u);
  // The state on the page comes from the sweep's result, which must hold even when it cannot be
  // written back.
  EXPECT_EQ(page->runs.front().state, CommandRunState::Stopped);
  EXPECT_TRUE(lists(*page, "beta"));
}

TEST(RunHistoryStore, AFileThatIsNoDatabaseIsSaidInOneSentence) {
  testing::TempDir dir;
  // A file of plain letters lacks the header that SQLite expects, which makes the library refuse
  // it in the words checked below.
  const auto database = dir.write("port-timeline.sqlite", std::string(4096, 'k'));
  const auto recovery = Recovery::create(database, nullptr, nullptr);
  ASSERT_TRUE(recovery->storage_error());
  EXPECT_EQ(*recovery->storage_error(), std::string(kStorageUnopened) + ": file is not a database.");
}

}  // namespace
}  // namespace kelvane::recovery
