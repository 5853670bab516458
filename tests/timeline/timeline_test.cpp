/*
 * Drives the timeline through successive observations of listening ports and checks the events,
 * sessions and owners that result, both in memory and in the history file. One test uses real
 * child processes and the real scanner, while the others pass in made-up port entries and a clock
 * moved by hand. The distance between two observations matters throughout: a short one continues
 * the session and yields claims and releases, a long one ends it and starts again from a baseline
 * of observed owners. Further tests cover pausing, settings, pruning, clearing and reopening, and
 * how observation goes on when the history file cannot be used.
 */
#include "timeline/timeline.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ports/scanner.hpp"
#include "support/listening_child.hpp"
#include "support/scratch_dir.hpp"
#include "support/timeline_fixtures.hpp"

namespace kelvane::timeline {
namespace {

using models::EventType;
using testing::OwnerFixture;
using testing::port_entry;

constexpr std::uint64_t kStart = 1'800'000'000;

// A clock the test moves by hand.
struct ManualClock {
  // The two times are separate fields so that a test can move one without the other, as a
  // suspended machine or a changed system time would. advance() moves both equally.
  std::uint64_t wall = kStart;
  // Begins an hour in, so the first reading differs from a default-constructed time point.
  std::chrono::steady_clock::time_point monotonic = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  void advance(std::uint64_t seconds) {
    wall += seconds;
    monotonic += std::chrono::seconds(seconds);
  }
  // Both functions capture `this`, so the timeline reads later changes to the clock. The
  // ManualClock must stay where it is and outlive every timeline made from it; as a fixture member
  // it does.
  TimelineClock clock() {
    return {[this] { return wall; }, [this] { return monotonic; }};
  }
};

// Stands in for the lookup of parent processes, since the pids in the made-up entries belong to no
// process the test controls.
std::vector<models::Ancestor> no_ancestry(const records::PortEntry&) { return {}; }

class TimelineTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir.path() / "port-timeline.sqlite"; }
  // Uses the same path each time, so a second call opens the history left by the first one.
  Timeline make() { return Timeline(file(), clock.clock(), no_ancestry); }
  // Reads from the store, not from the timeline's memory, so it shows what was really recorded. It
  // needs a usable store, and the query's default limit applies.
  std::vector<models::Event> events(Timeline& timeline, models::Query query = {}) {
    auto found = timeline.store()->query(query);
    EXPECT_TRUE(found) << found.error();
    auto list = found.value_or(std::vector<models::Event>{});
    std::reverse(list.begin(), list.end());  // oldest first
    return list;
  }
  std::vector<EventType> types(Timeline& timeline) {
    std::vector<EventType> result;
    for (const auto& event : events(timeline)) result.push_back(event.eventType);
    return result;
  }
  testing::ScratchDir dir;
  ManualClock clock;
};

// Starts a child process with one listening TCP socket; tests read the resulting port back from
// sockets().
testing::ListeningChild listen_on(const char* address) {
  testing::ListeningChildOptions options;
  options.sockets = {{testing::SocketKind::TcpListen, address}};
  return testing::ListeningChild::start(options);
}

// Two unrelated owners. Tests rely on kA coming first and kB second in owners().
const auto kA = port_entry({.port = 3000, .pid = 10});
const auto kB = port_entry({.port = 4000, .pid = 20});

TEST_F(TimelineTest, BaselineThenClaimsAndReleasesOfRealListeners) {
  auto first = listen_on("127.0.0.1");
  auto second = listen_on("::1");
  ports::scanner::Scanner scanner;
  // The machine may have other listeners, so scans are reduced to these pids. The lambda captures
  // the list by reference, which is why adding the third child below is enough to include it in
  // later scans.
  std::vector<std::uint32_t> mine = {first.upid(), second.upid()};
  auto scan = [&] {
    auto entries = scanner.scan();
    EXPECT_TRUE(entries) << entries.error();
    std::erase_if(*entries, [&](const records::PortEntry& entry) {
      return !entry.pid || std::find(mine.begin(), mine.end(), *entry.pid) == mine.end();
    });
    return *entries;
  };
  // Leaves out the ancestry function, so the default one runs and looks at real processes.
  Timeline timeline(file(), clock.clock());
  timeline.observe(scan());
  ASSERT_EQ(types(timeline), (std::vector<EventType>{EventType::Observed, EventType::Observed}));
  // The listeners were there before the first scan, so when they started is unknown and their
  // events are marked uncertain.
  EXPECT_TRUE(events(timeline)[0].uncertain);
  ASSERT_TRUE(timeline.open_session());

  // Two seconds keep the session going. After too long a gap the third listener would be recorded
  // as merely observed, not as claimed.
  clock.advance(2);
  auto third = listen_on("127.0.0.1");
  mine.push_back(third.upid());
  timeline.observe(scan());
  auto recorded = events(timeline);
  ASSERT_EQ(recorded.size(), 3u);
  EXPECT_EQ(recorded[2].eventType, EventType::PortClaimed);
  EXPECT_EQ(recorded[2].port, third.sockets()[0].port);
  EXPECT_FALSE(recorded[2].uncertain);
  EXPECT_EQ(recorded[2].process->process.pid, third.upid());
  // Started by this test process: its ancestry begins with us.
  ASSERT_FALSE(recorded[2].process->ancestors.empty());
  EXPECT_EQ(recorded[2].process->ancestors[0].identity.pid, static_cast<std::uint32_t>(::getpid()));

  clock.advance(2);
  // Taken before the child is stopped, for the comparison with the release event.
  const auto first_pid = first.upid();
  first.stop();
  timeline.observe(scan());
  recorded = events(timeline);
  ASSERT_EQ(recorded.size(), 4u);
  EXPECT_EQ(recorded[3].eventType, EventType::PortReleased);
  EXPECT_TRUE(recorded[3].endpointAvailable);
  // A release describes the owner that went away, so its data is in previousProcess.
  EXPECT_EQ(recorded[3].previousProcess->process.pid, first_pid);
  EXPECT_FALSE(timeline.last_error());
  EXPECT_EQ(timeline.owners().size(), 2u);
}

TEST_F(TimelineTest, NothingChangedWritesNothingButMovesLastObserved) {
  auto timeline = make();
  timeline.observe({kA, kB});
  const auto session = *timeline.open_session();
  const auto bytes_before = timeline.store()->bytes();
  // Long enough to make a moved lastObserved visible, yet within the 30 seconds that continue a
  // session.
  clock.advance(20);
  auto attributed = kA;
  attributed.project = records::ProjectIdentity{};
  attributed.project->rootPath = "/home/dev/app";
  attributed.serviceName = "Vite";
  attributed.memory = 999;  // details of continuing owners keep their first values
  timeline.observe({attributed, kB});
  EXPECT_EQ(events(timeline).size(), 2u);
  // An observation without changes updates lastObserved in memory alone, so the stored session
  // still has the starting time until something else causes a write.
  EXPECT_EQ(timeline.store()->sessions().value().front().lastObserved, kStart) << "nothing written";
  EXPECT_EQ(timeline.store()->bytes(), bytes_before);
  EXPECT_EQ(timeline.open_session()->lastObserved, kStart + 20);
  EXPECT_EQ(timeline.open_session()->id, session.id);
  // A continuing owner takes on a project and service name found later, but no event is recorded
  // for that, and its other details, such as memory, stay as first seen.
  EXPECT_EQ(timeline.owners()[0].process.serviceName, "Vite");
  EXPECT_EQ(timeline.owners()[0].process.memory, kA.memory);

  // A scan without a project keeps the stored attribution.
  clock.advance(1);
  timeline.observe({kA, kB});
  EXPECT_EQ(timeline.owners()[0].process.serviceName, "Vite");

  // A later pause stores the in-memory time as both lastObserved and endedAt.
  timeline.pause(kReasonMonitoringPaused);
  const auto stored = timeline.store()->sessions().value().front();
  // 20 + 1 seconds after the start: the time of the last observation, which until now had been
  // held in memory only.
  EXPECT_EQ(stored.lastObserved, kStart + 21);
  EXPECT_EQ(stored.endedAt, kStart + 21);
  EXPECT_EQ(stored.reason, kReasonMonitoringPaused);
  EXPECT_FALSE(timeline.open_session());
}

TEST_F(TimelineTest, ANewParentIsObservedAfreshWithoutAnEvent) {
  std::vector<records::PortEntry> looked_up;
  Timeline timeline(file(), clock.clock(), [&](const records::PortEntry& entry) {
    looked_up.push_back(entry);
    return std::vector<models::Ancestor>{};
  });
  int enriched = 0;
  // Adds up how many entries are handed over for project lookup in all observations together.
  const ProjectEnrichment enrich = [&](std::vector<records::PortEntry>& fresh) { enriched += fresh.size(); };
  timeline.observe({kA}, enrich);
  auto reparented = kA;
  // Same port and pid under another parent, as happens when the original parent exits and the
  // process is adopted.
  reparented.parentPid = 77;
  clock.advance(2);
  timeline.observe({reparented}, enrich);
  // One entry for the first observation and one for the changed parent. The new parent makes the
  // ancestry and project be read again, while the event count stays at 1 because the port's owner
  // is still the same process.
  EXPECT_EQ(enriched, 2);
  EXPECT_EQ(looked_up.size(), 2u);
  EXPECT_EQ(events(timeline).size(), 1u);
  EXPECT_EQ(timeline.owners()[0].process.parentPid, 77u);
}

TEST_F(TimelineTest, OnlyOwnersNewToTheTimelineHaveTheirMetadataReadAndBeforeTheirProject) {
  std::vector<std::vector<std::uint32_t>> inspected;  // pids, per observation that read any
  // The fourth argument fills in process metadata for entries that are new. Each call adds its own
  // inner list, so a call without entries would show up as an empty list.
  Timeline timeline(file(), clock.clock(), no_ancestry, [&](std::vector<records::PortEntry>& fresh) {
    inspected.emplace_back();
    for (auto& entry : fresh) {
      inspected.back().push_back(*entry.pid);
      entry.command = {"served", std::to_string(*entry.pid)};
    }
  });
  std::vector<std::string> attributed_command;
  // Keeps the command as the project lookup sees it. That it reads "served" proves the metadata
  // step had already run.
  const ProjectEnrichment enrich = [&](std::vector<records::PortEntry>& fresh) { attributed_command = fresh.back().command; };
  // Removes the command, as if the scan had not read it, so a command found later can come only
  // from the metadata step.
  auto bare = [](records::PortEntry entry) {
    entry.command.clear();
    return entry;
  };
  timeline.observe({bare(kA)}, enrich);
  clock.advance(2);
  timeline.observe({bare(kA), bare(kB)}, enrich);
  clock.advance(2);
  timeline.observe({bare(kA), bare(kB)}, enrich);
  // Three observations but two calls: kA in the first, kB in the second, and none in the third,
  // where nobody is new.
  EXPECT_EQ(inspected, (std::vector<std::vector<std::uint32_t>>{{10}, {20}}));
  EXPECT_EQ(attributed_command, (std::vector<std::string>{"served", "20"}));
  EXPECT_EQ(timeline.owners()[1].process.command, (std::vector<std::string>{"served", "20"}));
  EXPECT_EQ(events(timeline)[1].process->process.command, (std::vector<std::string>{"served", "20"}));
}

TEST_F(TimelineTest, AncestorSecretsNeverReachTheHistoryFile) {
  const std::string secret = "Hunter2-Sup3rSecret";
  // Carries the secret in both forms a command line can take: as the argument after an option, and
  // as the value of an assignment.
  const models::Ancestor launcher{{90, kStart - 100},
                                  "npm",
                                  {"npm", "run", "dev", "--password", secret, "API_TOKEN=" + secret},
                                  "/home/dev/app",
                                  1};
  Timeline timeline(file(), clock.clock(), [&](const records::PortEntry&) { return std::vector{launcher}; });
  timeline.observe({kA});
  EXPECT_EQ(timeline.owners()[0].ancestors[0].command, launcher.command) << "memory keeps the exact arguments";

  const auto stored = events(timeline);
  ASSERT_EQ(stored.size(), 1u);
  // The mask has eight bullets whatever the length of the secret, so it does not reveal that
  // length. The option and the variable name stay readable.
  const std::string masked = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";
  EXPECT_EQ(stored[0].process->ancestors[0].command,
            (std::vector<std::string>{"npm", "run", "dev", "--password", masked, "API_TOKEN=" + masked}));
  timeline.pause(kReasonClosed);
  // A second timeline on the same file has just the stored owners to start from, so this compares
  // what was saved and not what the first one still remembers.
  EXPECT_EQ(make().owners()[0].ancestors[0].command, stored[0].process->ancestors[0].command)
      << "the stored owners hold the masked form too";

  // Neither the payload, the search column nor the owners row holds the secret in any case.
  std::string bytes;
  // Recent writes may still be only in the write-ahead log, so both files are read.
  for (const auto* suffix : {"", "-wal"}) {
    std::ifstream in(file().string() + suffix, std::ios::binary);
    bytes += std::string(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.find(secret), std::string::npos);
  // The search column is kept in lower case, so a leak there would not match the original
  // spelling.
  EXPECT_EQ(bytes.find("hunter2-sup3rsecret"), std::string::npos);
}

TEST_F(TimelineTest, SessionGapRule) {
  struct Case {
    std::string name;
    std::function<void(ManualClock&)> move;
    bool new_session;
  };
  // The limit is 30 seconds inclusive and applies to each clock on its own: 31 seconds on either
  // one end the session even if the other moved by a single second. A wall clock that goes
  // backwards ends it as well.
  const std::vector<Case> cases = {
      {"30 s later continues", [](ManualClock& c) { c.advance(30); }, false},
      {"31 s by the wall clock", [](ManualClock& c) { c.wall += 31; c.monotonic += std::chrono::seconds(1); }, true},
      {"31 s of monotonic time", [](ManualClock& c) { c.wall += 1; c.monotonic += std::chrono::seconds(31); }, true},
      {"wall clock set back one second", [](ManualClock& c) { c.wall -= 1; c.monotonic += std::chrono::seconds(1); },
       true},
  };
  // The clock runs on from case to case; what makes each case independent is its own new history
  // file.
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    std::filesystem::remove_all(dir.path() / "case");
    Timeline timeline(dir.path() / "case" / "t.sqlite", clock.clock(), no_ancestry);
    timeline.observe({kA});
    const auto first = *timeline.open_session();
    test.move(clock);
    // Adds kB so that each case records at least one event. In a continued session that is a
    // certain claim, in a new one an uncertain baseline observation.
    timeline.observe({kA, kB});
    ASSERT_TRUE(timeline.open_session());
    EXPECT_EQ(timeline.open_session()->id != first.id, test.new_session);
    const auto latest = timeline.store()->query({}).value();
    ASSERT_FALSE(latest.empty());
    EXPECT_EQ(latest.front().uncertain, test.new_session);
    if (test.new_session) {
      const auto sessions = timeline.store()->sessions().value();
      const auto ended = std::find_if(sessions.begin(), sessions.end(), [&](auto& s) { return s.id == first.id; });
      ASSERT_NE(ended, sessions.end());
      EXPECT_EQ(ended->reason, kReasonInterrupted);
      // The old session ends when it last saw the ports, not when the gap was noticed, so the
      // unwatched time belongs to no session.
      EXPECT_EQ(ended->endedAt, first.lastObserved);
    }
  }
}

TEST_F(TimelineTest, PausedOrDisabledRecordsNothingAndResumingOpensANewSession) {
  auto timeline = make();
  timeline.observe({kA});
  // The two calls do different things: set_paused makes later observations have no effect, and
  // pause closes the open session with a reason.
  timeline.set_paused(true);
  timeline.pause(kReasonMonitoringPaused);
  clock.advance(2);
  timeline.observe({kA, kB});
  EXPECT_EQ(events(timeline).size(), 1u);
  EXPECT_FALSE(timeline.open_session());

  timeline.set_paused(false);
  clock.advance(2);
  // Only four seconds have passed, well within the gap limit, but pausing closed the session. Both
  // owners are therefore observed anew, which makes three events, and kB does not count as
  // claimed.
  timeline.observe({kA, kB});
  ASSERT_TRUE(timeline.open_session());
  EXPECT_EQ(timeline.open_session()->reason, kReasonResumed);
  EXPECT_EQ(types(timeline), (std::vector<EventType>{EventType::Observed, EventType::Observed, EventType::Observed}));

  // Switching recording off ends the session at once, without waiting for the next observation.
  ASSERT_TRUE(timeline.configure({false, 30, 600, 3}));
  EXPECT_FALSE(timeline.open_session());
  EXPECT_EQ(timeline.store()->sessions().value().front().reason, kReasonRecordingDisabled);
  clock.advance(2);
  // With recording on, the missing kA would give a release here; the count stays at 3.
  timeline.observe({kB});
  EXPECT_EQ(events(timeline).size(), 3u);
  EXPECT_FALSE(timeline.open_session());
}

TEST_F(TimelineTest, ConfigureChecksValuesSavesAndPrunes) {
  auto timeline = make();
  // Each entry breaks a single field: a retention of 14 days although shorter and longer ones are
  // accepted, a window of 59 or 3601 seconds, and a threshold of 1 or 21.
  for (const auto& invalid : std::vector<models::Config>{{true, 14, 600, 3}, {true, 30, 59, 3}, {true, 30, 3601, 3},
                                                         {true, 30, 600, 1}, {true, 30, 600, 21}}) {
    auto refused = timeline.configure(invalid);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kInvalidSettings);
  }
  timeline.observe({kA});
  // Three days are far beyond the gap limit, so the next observation is a baseline: kB is observed
  // and the vanished kA released, which brings the total to 3.
  clock.advance(3 * repository::kSecondsPerDay);
  timeline.observe({kB});
  EXPECT_EQ(events(timeline).size(), 3u);
  // A retention of one day puts the cutoff two days after the start. Saving prunes right away and
  // takes the first event and its session with it.
  ASSERT_TRUE(timeline.configure({true, 1, 120, 5}));
  EXPECT_EQ(timeline.config(), (models::Config{true, 1, 120, 5}));
  EXPECT_EQ(types(timeline), (std::vector<EventType>{EventType::Observed, EventType::PortReleased}));
  EXPECT_EQ(timeline.store()->sessions().value().size(), 1u);
  EXPECT_EQ(timeline.store()->config().value(), timeline.config());
}

TEST_F(TimelineTest, HourlyPruningRunsInBatchesAcrossObservations) {
  auto timeline = make();
  // Set before the old rows exist, so the pruning that comes with saving has nothing to remove.
  ASSERT_TRUE(timeline.configure({true, 1, 600, 3}));
  std::vector<records::PortEntry> many;
  for (std::uint16_t port = 1; port <= 12; ++port) many.push_back(port_entry({.port = port, .pid = port}));
  // Old history written directly: more events than one pruning step removes.
  auto count_events = [&] {
    auto statement = timeline.store()->connection().prepare("SELECT count(*) FROM port_events");
    EXPECT_TRUE(statement && statement->step().value_or(false));
    return statement->integer(0);
  };
  constexpr auto kOld = static_cast<std::int64_t>(repository::kPruneBatchEvents + 10);
  // The recursive query numbers the rows from 1 to kOld, giving each a distinct id. fmt turns the
  // doubled braces into a plain {} payload. Timestamp 5 lies far before any cutoff used here.
  const auto old_history = fmt::format(
      "INSERT INTO monitoring_sessions VALUES ('old',5,5,5,'Kelvane closed');"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<{}) "
      "INSERT INTO port_events (id,timestamp,port,protocol,address,event_type,search,payload) "
      "SELECT 'old-'||i,5,1,'TCP','::1','OBSERVED','','{{}}' FROM n;",
      kOld);
  ASSERT_TRUE(timeline.store()->connection().execute(old_history.c_str()));
  // Adds 12 baseline events but prunes nothing, because the interval has not yet passed.
  timeline.observe(many);
  EXPECT_EQ(count_events(), kOld + 12);
  // An hour later (monotonic) the prune starts: one bounded step per observation.
  clock.advance(2);
  // Only the monotonic clock jumps, so the interval is over while the 12 recent events stay well
  // inside the one-day retention.
  clock.monotonic += kPruneInterval;
  timeline.observe(many);
  EXPECT_TRUE(timeline.prune_pending());
  // The new baseline brings the total to kOld + 24. One step removes a full batch and leaves 10
  // old events, so 34 remain and pruning is still pending.
  EXPECT_GT(count_events(), 24);
  clock.advance(2);
  timeline.observe(many);
  EXPECT_FALSE(timeline.prune_pending());
  // Left: the two baseline passes (the hour's monotonic jump also began a new session).
  EXPECT_EQ(count_events(), 24);
  // The two sessions begun by the baselines; the planted "old" one has been pruned.
  EXPECT_EQ(timeline.store()->sessions().value().size(), 2u);
}

TEST_F(TimelineTest, ClearStartsOverWithEveryOwnerObserved) {
  auto timeline = make();
  timeline.observe({kA});
  clock.advance(2);
  timeline.observe({kA, kB});
  ASSERT_TRUE(timeline.clear());
  EXPECT_TRUE(events(timeline).empty());
  EXPECT_FALSE(timeline.open_session());
  // So short a gap would normally continue the session. After a clear the earlier owners are
  // forgotten as well, so both ports count as observed and uncertain.
  clock.advance(2);
  timeline.observe({kA, kB});
  EXPECT_EQ(types(timeline), (std::vector<EventType>{EventType::Observed, EventType::Observed}));
  EXPECT_TRUE(events(timeline)[0].uncertain);
}

TEST_F(TimelineTest, ReopeningKeepsHistorySettingsAndOwners) {
  {
    auto timeline = make();
    ASSERT_TRUE(timeline.configure({true, 90, 900, 4}));
    timeline.observe({kA, kB});
    timeline.pause(kReasonClosed);
  }
  clock.advance(100);
  auto reopened = make();
  EXPECT_FALSE(reopened.last_error());
  EXPECT_EQ(reopened.config(), (models::Config{true, 90, 900, 4}));
  EXPECT_EQ(reopened.owners().size(), 2u);
  EXPECT_EQ(reopened.store()->sessions().value().front().reason, kReasonClosed);
  // Only kB is still listening. kA is known just from the stored owners, and its release shows
  // that they are compared with the first scan.
  reopened.observe({kB});
  // The first scan after a start is a baseline against the stored owners.
  EXPECT_EQ(types(reopened), (std::vector<EventType>{EventType::Observed, EventType::Observed,
                                                     EventType::PortReleased, EventType::Observed}));
}

// A history file planted as a link leaves the history unavailable with the reason; scans go on.
TEST_F(TimelineTest, APlantedHistoryFileIsRefusedAndScansGoOn) {
  const auto elsewhere = dir.path() / "elsewhere.sqlite";
  std::ofstream(elsewhere).close();
  std::filesystem::create_symlink(elsewhere, file());
  auto timeline = make();
  const std::string text = "History unavailable: " + file().string() + " is not a regular file.";
  // Construction itself does not fail. The reason is kept as last_error, there is no store, and
  // queries return that same text.
  EXPECT_EQ(timeline.last_error(), text);
  EXPECT_FALSE(timeline.store());
  timeline.observe({kA});
  timeline.observe({kA, kB});
  EXPECT_EQ(timeline.query({}).error(), text);
  EXPECT_EQ(std::filesystem::file_size(elsewhere), 0u);
}

TEST_F(TimelineTest, UnusableFilesAndFailedWritesNeverStopTheTimeline) {
  {
    std::ofstream garbage(file());
    garbage << std::string(4096, '\x01');
  }
  {
    auto broken = make();
    EXPECT_EQ(broken.last_error(), "file is not a database");
    EXPECT_FALSE(broken.store());
    // Observing without a store must do no harm, but it opens no session either, since there is
    // nowhere to record one.
    broken.observe({kA});
    EXPECT_FALSE(broken.open_session());
    EXPECT_EQ(broken.configure({}).error(), kHistoryUnavailable);
    EXPECT_EQ(broken.clear().error(), kHistoryUnavailable);
    broken.pause(kReasonClosed);
  }
  // The broken timeline was destroyed at the end of its block, so the next one can create a new
  // database under the same name.
  std::filesystem::remove(file());

  auto timeline = make();
  timeline.observe({kA});
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(file().c_str(), &holder), SQLITE_OK);
  // Takes the write lock through a separate connection. The DELETE matches no row; its purpose is
  // just to keep a write transaction open until the ROLLBACK.
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE; DELETE FROM timeline_state WHERE key='nothing';", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  clock.advance(2);
  timeline.observe({kA, kB});
  // The session could not be closed either; that failure is the one kept.
  EXPECT_EQ(timeline.last_error(), "database is locked");
  EXPECT_FALSE(timeline.open_session());
  // kB is not taken over into memory, because its event could not be stored. Otherwise the owners
  // in memory would be ahead of the history.
  EXPECT_EQ(timeline.owners().size(), 1u);
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);

  clock.advance(2);
  timeline.observe({kA, kB});
  EXPECT_FALSE(timeline.last_error());
  // The failure ended the session, so the first successful write is a new baseline: one event from
  // before the lock and two observations after it. kB appears as observed, not claimed, and the
  // earlier error is cleared.
  EXPECT_EQ(types(timeline), (std::vector<EventType>{EventType::Observed, EventType::Observed, EventType::Observed}));
}

}  // namespace
}  // namespace kelvane::timeline
