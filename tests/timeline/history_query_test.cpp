// History pages read from a real history file in a temporary directory.
#include "timeline/history_query.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <memory>

#include <gtest/gtest.h>

#include "base/guarded.hpp"
#include "support/error_text.hpp"
#include "support/scratch_dir.hpp"
#include "support/timeline_fixtures.hpp"
#include "timeline/reconciler.hpp"
#include "timeline/repository.hpp"
#include "timeline/timeline.hpp"

namespace kelvane::timeline {
namespace {

using models::Event;
using models::EventType;
using models::Query;
using testing::OwnerFixture;

constexpr std::uint64_t kNow = 1'800'000'000;
constexpr std::uint64_t kDay = 86'400;

// A release has no current owner, so the observation goes into the previous slot; for the other
// types it is the current owner. The session id matches the one that seed writes.
Event event_of(EventType type, std::uint64_t timestamp, OwnerFixture fixture = {}) {
  auto observed = testing::owner(fixture);
  if (type == EventType::PortReleased) {
    return reconciler::event(std::nullopt, observed, type, timestamp, "stored", false, std::nullopt);
  }
  return reconciler::event(observed, std::nullopt, type, timestamp, "stored", false, std::nullopt);
}

// A test normally fills the file through seed and then reads it through timeline(), which opens
// the same file on first use. Time and ancestry come from the members below, so a test moves the
// clock or changes the ancestors by assigning to them.
class HistoryQueryTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir.path() / "port-timeline.sqlite"; }

  // Writes events (oldest first) through a connection of its own, as an earlier run would have.
  void seed(const std::vector<Event>& events, std::optional<models::Config> config = std::nullopt) {
    // The connection is local and closes when seed returns, before a test opens its timeline. An
    // ASSERT that fails here leaves only seed, not the test that called it.
    auto repository = repository::Repository::open(file());
    ASSERT_TRUE(repository) << repository.error();
    if (config) ASSERT_TRUE(repository->save_config(*config));
    // The session has no end time, as if its run had stopped without closing it, and was last
    // observed at kNow - 50.
    const models::MonitoringSession session{"stored", kNow - 100, kNow - 50, std::nullopt, "Monitoring resumed"};
    auto recorded = repository->record(events, {}, session, std::nullopt);
    ASSERT_TRUE(recorded) << recorded.error();
  }

  // `count` events, one second apart, ending at kNow, on ports 3000 and 3001 by turns.
  void seed_many(std::size_t count) {
    std::vector<Event> events;
    // With a count of 45 the times run from kNow - 45 to kNow - 1. Every fifth event is a claim,
    // which makes 9 claims and 36 observations, and the odd indexes put 22 events on port 3001.
    // The last pid is 1044. The counts expected in the cursor test rest on these numbers.
    for (std::size_t index = 0; index < count; ++index) {
      events.push_back(event_of(index % 5 == 0 ? EventType::PortClaimed : EventType::Observed, kNow - count + index,
                                {.port = static_cast<std::uint16_t>(3000 + index % 2),
                                 .pid = static_cast<std::uint32_t>(1000 + index)}));
    }
    seed(events);
  }

  // Built on first use, so a test can seed the file beforehand. After timeline_.reset() the next
  // call opens the file again and picks up what was stored meanwhile. The callbacks read the
  // members at each call, so later changes to them take effect.
  Timeline& timeline() {
    if (!timeline_) {
      timeline_ = std::make_unique<Timeline>(
          file(), TimelineClock{[this] { return wall; }, [this] { return monotonic; }},
          [this](const records::PortEntry&) { return ancestry; });
    }
    return *timeline_;
  }

  // An ASSERT cannot be used in a function that returns a value, so a failed query is recorded
  // here and an empty page is returned in its place.
  models::Page page(Query query) {
    auto answered = timeline().query(query);
    EXPECT_TRUE(answered) << answered.error();
    return answered.value_or(models::Page{});
  }

  // Members are destroyed in reverse order, so the directory, the clocks and the ancestry outlive
  // the timeline that uses them. Keep timeline_ last.
  testing::ScratchDir dir;
  std::uint64_t wall = kNow;
  std::chrono::steady_clock::time_point monotonic = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::vector<models::Ancestor> ancestry;
  std::unique_ptr<Timeline> timeline_;
};

// There are 250 events, more than the largest page, so each limit leaves some unread and a cursor
// is due in each case.
TEST_F(HistoryQueryTest, PageSizeIsClampedToOneThroughTwoHundred) {
  seed_many(250);
  struct Case {
    std::optional<std::uint64_t> limit;
    std::size_t expected;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, 100}, {0, 1}, {1, 1}, {200, 200}, {500, 200}}) {
    const auto answered = page({.limit = c.limit});
    // Without a limit, -1 converts to the unsigned type and the message shows
    // 18446744073709551615.
    EXPECT_EQ(answered.events.size(), c.expected) << c.limit.value_or(-1);
    EXPECT_TRUE(answered.nextCursor) << c.limit.value_or(-1);
  }
}

TEST_F(HistoryQueryTest, TheCursorWalksEveryMatchingEventOnceNewestFirst) {
  seed_many(45);
  // Exactly one page of matches: no cursor.
  EXPECT_FALSE(page({.limit = 45}).nextCursor);
  // One event is left over, so a cursor appears. It is the sequence of the last event on the page,
  // not of the next one.
  auto first = page({.limit = 44});
  ASSERT_TRUE(first.nextCursor);
  EXPECT_EQ(*first.nextCursor, first.events.back().sequence);

  // With pages of 7, the 45 events take seven pages, the 22 on port 3001 take four and the 36
  // observations take six. Each walk ends on a partly filled page.
  for (const auto& filter : std::vector<Query>{{}, {.port = 3001}, {.eventType = "OBSERVED"}}) {
    std::vector<std::int64_t> seen;
    Query query = filter;
    query.limit = 7;
    while (true) {
      const auto answered = page(query);
      for (const auto& event : answered.events) seen.push_back(event.sequence);
      if (!answered.nextCursor) break;
      // The bound excludes the cursor's own event; if it were included, the last event of each
      // page would come back at the top of the next.
      query.before = answered.nextCursor;
    }
    auto all = filter;
    all.limit = 200;
    // One large page with the same filter serves as the reference, so the walk is checked for
    // gaps, repeats and order together.
    const auto expected = page(all).events;
    ASSERT_EQ(seen.size(), expected.size());
    for (std::size_t index = 0; index < seen.size(); ++index) EXPECT_EQ(seen[index], expected[index].sequence);
    EXPECT_TRUE(std::ranges::is_sorted(seen, std::greater{}));
  }
  EXPECT_EQ(page({.limit = 200}).events.size(), 45u);
  EXPECT_EQ(page({.port = 3001, .limit = 200}).events.size(), 22u);
  EXPECT_EQ(page({.eventType = "OBSERVED", .limit = 200}).events.size(), 36u);
  // The event type is matched with its case, and an unknown one gives an empty page instead of an
  // error.
  EXPECT_EQ(page({.eventType = "observed"}).events.size(), 0u);
  // The lower bound is inclusive: kNow - 10 to kNow - 1 makes ten events.
  EXPECT_EQ(page({.since = kNow - 10, .limit = 200}).events.size(), 10u);
  EXPECT_EQ(page({.search = "PID 1044"}).events.size(), 1u);
}

TEST_F(HistoryQueryTest, SearchMatchesWildcardsAndQuotesLiterally) {
  auto with_cwd = [](std::string cwd, std::uint32_t pid) {
    return event_of(EventType::PortClaimed, kNow - pid, {.pid = pid, .cwd = std::move(cwd)});
  };
  seed({with_cwd("/srv/100%_done", 1), with_cwd("/srv/100xydone", 2), with_cwd("/srv/it's", 3),
        with_cwd("/srv/its", 4), with_cwd("/srv/say \"hi\"", 5), with_cwd("/srv/a\\b", 6)});
  auto cwds = [&](std::string search) {
    std::vector<std::string> found;
    for (const auto& event : page({.search = search}).events) found.push_back(*event.process->process.cwd);
    return found;
  };
  using List = std::vector<std::string>;
  // As a LIKE wildcard, the percent sign would let this also find /srv/100xydone, and the single %
  // in the next check would find all six.
  EXPECT_EQ(cwds("100%_"), List{"/srv/100%_done"});
  EXPECT_EQ(cwds("%"), List{"/srv/100%_done"});
  EXPECT_EQ(cwds("_done"), List{"/srv/100%_done"});
  EXPECT_EQ(cwds("it's"), List{"/srv/it's"});
  EXPECT_EQ(cwds("' OR '1'='1"), List{});
  EXPECT_EQ(cwds("%' --"), List{});
  // The stored payload escapes the quotation mark and the backslash as JSON does.
  EXPECT_EQ(cwds("\\\"hi\\\""), List{"/srv/say \"hi\""});
  // After C++ unescaping the search holds two backslashes, which is how JSON stores the single one
  // in the path.
  EXPECT_EQ(cwds("a\\\\b"), List{"/srv/a\\b"});
  // Letter case is ignored here, unlike in the event type filter.
  EXPECT_EQ(cwds("/SRV/ITS"), List{"/srv/its"});
  EXPECT_EQ(page({}).events.size(), 6u) << "the file is untouched";
}

TEST_F(HistoryQueryTest, RetentionHidesOlderEventsStillStored) {
  seed({event_of(EventType::PortClaimed, kNow - 8 * kDay, {.pid = 1}), event_of(EventType::PortClaimed, kNow - 6 * kDay, {.pid = 2})},
       models::Config{true, 7, 600, 3});
  // Retention is 7 days, so the event from 8 days ago is hidden and the one from 6 days ago is
  // shown. A `since` can narrow that range, as 5 days does, but `since` 0 does not widen it.
  EXPECT_EQ(page({}).events.size(), 1u);
  EXPECT_EQ(page({.since = 0}).events.size(), 1u);
  EXPECT_EQ(page({.since = kNow - 5 * kDay}).events.size(), 0u);
  // Zero days sets no limit. The value goes straight to the store, past the running timeline, so
  // the timeline is dropped and opened again to load it. Seeing both events then shows that the
  // older one had been hidden and not deleted.
  ASSERT_TRUE(timeline().store()->save_config({true, 0, 600, 3}));
  timeline_.reset();
  EXPECT_EQ(page({}).events.size(), 2u);
}

TEST_F(HistoryQueryTest, SessionsShowTheOpenOneFromMemoryAndCrashedOnesAsEnded) {
  // Without events this stores just the session row that has no end.
  seed({});
  timeline().observe({testing::port_entry({})});
  wall += 5;
  monotonic += std::chrono::seconds(5);
  timeline().observe({testing::port_entry({})});  // no change: lastObserved moves in memory only
  const auto answered = page({});
  ASSERT_EQ(answered.sessions.size(), 2u);
  const auto& open = answered.sessions[0];
  EXPECT_EQ(open.id, timeline().open_session()->id);
  EXPECT_EQ(open.lastObserved, kNow + 5);
  EXPECT_FALSE(open.endedAt);
  EXPECT_EQ(open.reason, "Monitoring resumed");
  // A stored session without an end that is not the open one is shown as ended at its last
  // observation, kNow - 50, with its reason replaced.
  const auto& crashed = answered.sessions[1];
  EXPECT_EQ(crashed.id, "stored");
  EXPECT_EQ(crashed.endedAt, kNow - 50);
  EXPECT_EQ(crashed.reason, "Monitoring ended; exact stop time unavailable");
  EXPECT_TRUE(answered.monitoring);
  EXPECT_EQ(answered.config, models::Config{});
  EXPECT_GT(answered.databaseBytes, 0u);

  // Nothing of that was written back.
  auto stored = timeline().store()->sessions().value();
  EXPECT_FALSE(stored[1].endedAt);
  timeline().pause("Monitoring paused");
  EXPECT_FALSE(page({}).monitoring);
}

TEST_F(HistoryQueryTest, RecurringRestartsOfTheOpenSessionWhileTheOwnerLives) {
  const models::Ancestor shell{{50, kNow - 1000}, "zsh", {"zsh"}, "/home/dev", 1};
  ancestry = {shell};
  // Both clocks advance by the same five seconds after each scan, so wall time and monotonic time
  // stay in step.
  auto scan = [&](std::vector<records::PortEntry> entries) {
    timeline().observe(entries);
    wall += 5;
    monotonic += std::chrono::seconds(5);
  };
  // The start second follows the pid, so 100 started at kNow - 800 and 103 at kNow - 797. All of
  // them come after the shell's start at kNow - 1000, as children of it would.
  auto server = [](std::uint32_t pid) { return testing::port_entry({.pid = pid, .startedAt = kNow - 900 + pid}); };
  scan({server(100)});  // baseline
  // Each scan finds the next pid on the same endpoint and yields one restart, so three scans after
  // the baseline reach the default threshold.
  for (std::uint32_t pid = 101; pid <= 103; ++pid) scan({server(pid)});

  auto answered = page({});
  ASSERT_EQ(answered.recurring.size(), 1u);
  const auto& recurrence = answered.recurring[0];
  EXPECT_EQ(recurrence.sessionId, timeline().open_session()->id);
  EXPECT_EQ(recurrence.count, 3u);
  EXPECT_EQ(recurrence.process.process.pid, 103u);
  EXPECT_EQ(recurrence.previousPids, (std::vector<std::uint32_t>{100, 101, 102, 103}));
  EXPECT_EQ(recurrence.persistentAncestor, shell);
  // The port filter applies to the recurrence scan too.
  EXPECT_EQ(page({.port = 5173}).recurring.size(), 1u);
  EXPECT_TRUE(page({.port = 5174}).recurring.empty());

  // The threshold is applied when a page is read, so raising it to 4 hides a recurrence whose
  // events are already stored. It goes back to 3 so that the check below can come out empty only
  // because of the owner's exit.
  ASSERT_TRUE(timeline().configure({true, 30, 600, 4}));
  EXPECT_TRUE(page({}).recurring.empty());
  ASSERT_TRUE(timeline().configure({true, 30, 600, 3}));

  // The owner exits: the endpoint is no longer shown as recurring.
  scan({});
  EXPECT_TRUE(page({}).recurring.empty());
}

TEST_F(HistoryQueryTest, RecurrencesAreKeptOnlyForACurrentOwnerAndItsLiveAncestor) {
  const models::Ancestor shell{{50, 10}, "zsh", {"zsh"}, std::nullopt, 1};
  // Filled by hand and passed straight to current_recurrences, so neither a file nor a timeline
  // takes part.
  models::Recurrence recurrence;
  recurrence.sessionId = "open";
  recurrence.process = testing::owner({.pid = 7});
  recurrence.persistentAncestor = shell;
  const models::MonitoringSession open{"open", 1, 2, std::nullopt, "Monitoring resumed"};

  auto owner = testing::owner({.pid = 7});
  owner.process.memory = 4096;  // the current observation replaces the event's copy
  owner.ancestors = {shell};
  auto kept = history::current_recurrences({recurrence}, open, {owner});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].process, owner);
  EXPECT_EQ(kept[0].persistentAncestor, shell);

  // Losing the shell from the current owner's ancestors clears only the ancestor; the recurrence
  // itself stays.
  owner.ancestors.clear();
  kept = history::current_recurrences({recurrence}, open, {owner});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_FALSE(kept[0].persistentAncestor);

  EXPECT_TRUE(history::current_recurrences({recurrence}, std::nullopt, {owner}).empty());
  EXPECT_TRUE(history::current_recurrences({recurrence}, models::MonitoringSession{"later", 1, 2, {}, ""}, {owner})
                  .empty());
  // The owner has to match in pid, start second and port. A reused pid 7 with another start second
  // is a different process, and pid 7 on port 80 is a different endpoint.
  EXPECT_TRUE(history::current_recurrences({recurrence}, open, {testing::owner({.pid = 8})}).empty());
  EXPECT_TRUE(history::current_recurrences({recurrence}, open, {testing::owner({.pid = 7, .startedAt = 5})}).empty());
  EXPECT_TRUE(history::current_recurrences({recurrence}, open, {testing::owner({.port = 80, .pid = 7})}).empty());
}

TEST_F(HistoryQueryTest, FailuresFailTheWholeQuery) {
  // Without a history file: the reason it could not be opened.
  std::filesystem::create_directories(file());
  // A directory now stands at the path of the database, so the file cannot be opened.
  const auto unusable = timeline().query({});
  ASSERT_FALSE(unusable);
  EXPECT_EQ(unusable.error(), *timeline().last_error());
  // The timeline is dropped and the directory removed so that seed_many can create a real file at
  // the same path.
  timeline_.reset();
  std::filesystem::remove(file());

  // A stored payload that no longer reads fails the page, not just its event.
  seed_many(3);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file().c_str(), &db), SQLITE_OK);
  // The new payload is still valid JSON, so the failure comes from reading the event, at its first
  // required key. Sequence 2 is the middle of three, which leaves one event before it for the last
  // check.
  ASSERT_EQ(sqlite3_exec(db, "UPDATE port_events SET payload='{}' WHERE sequence=2", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  const auto damaged = timeline().query({});
  ASSERT_FALSE(damaged);
  EXPECT_NE(damaged.error().find("missing field `id`"), std::string::npos) << damaged.error();
  // A page that does not reach the damaged row still reads.
  EXPECT_EQ(page({.before = 2}).events.size(), 1u);
}

TEST_F(HistoryQueryTest, QueriesReadWithTheTimelinesLockReleased) {
  seed_many(20);
  base::Guarded<Timeline> shared(std::in_place, file(), TimelineClock{[] { return kNow; }, [] {
                                   return std::chrono::steady_clock::now();
                                 }},
                                 AncestryLookup([](const records::PortEntry&) { return std::vector<models::Ancestor>{}; }));
  // The lock is a temporary that lasts only for this statement; the inputs are then used without
  // it.
  auto inputs = (*shared.lock())->query_inputs();
  // Another thread holds the timeline, as a scan would; the page is read all the same.
  auto held = shared.lock();
  ASSERT_TRUE(held);
  auto answered = history::answer(inputs, {});
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(answered->events.size(), 20u);
  // And the timeline writes while a page is read through the other connection.
  (*held)->observe({testing::port_entry({})});
  // The first scan adds one event to the 20 seeded. The inputs taken earlier see it, so they hold
  // no fixed copy of the events.
  EXPECT_EQ(history::answer(inputs, {})->events.size(), 21u);
}

}  // namespace
}  // namespace kelvane::timeline
