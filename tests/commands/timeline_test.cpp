// The timeline commands through the real command table and dispatcher.
#include "commands/timeline.hpp"

#include <gtest/gtest.h>

#include <csignal>

#include "app/services.hpp"
#include "commands/table.hpp"
#include "process/facts.hpp"
#include "support/error_text.hpp"
#include "support/scratch_dir.hpp"
#include "support/sleeper.hpp"
#include "support/test_loop.hpp"
#include "support/timeline_fixtures.hpp"

namespace kelvane::commands {
namespace {

// Sets no timeline service: the tree commands answer without one. The history fixture below builds
// on this and adds it.
struct TimelineCommands : ::testing::Test {
  app::Services services;
  testing::TestLoop loop;
  app::BlockingPool pool{4};
  app::Dispatcher dispatcher{services, commands::command_table(), loop, pool};

  // A call without an answer is turned into an error, so callers have just two outcomes to tell
  // apart.
  app::Reply call(const std::string& name, nlohmann::json args) {
    auto answer = testing::call(dispatcher, loop, name, std::move(args));
    if (!answer) return std::unexpected(std::string("<no answer>"));
    return answer->reply;
  }
};

TEST_F(TimelineCommands, TreeArgumentsAreCheckedBeforeAnyWork) {
  struct Case {
    std::string name;
    nlohmann::json args;
    std::string expected;
  };
  // The rows go deeper step by step: a missing argument, a missing field inside it, a missing
  // second argument once the first is read, and a value out of range inside a list. The extra
  // braces around the last identity make "approved" an array of one object; -1 then fails as u32.
  const std::vector<Case> cases = {
      {"timeline_inspect_tree", nlohmann::json::object(),
       "invalid args `root` for command `timeline_inspect_tree`: command timeline_inspect_tree missing required key root"},
      {"timeline_inspect_tree", {{"root", {{"pid", 5}}}},
       "invalid args `root` for command `timeline_inspect_tree`: missing field `startedAt`"},
      {"timeline_stop_tree", {{"root", {{"pid", 5}, {"startedAt", 9}}}},
       "invalid args `approved` for command `timeline_stop_tree`: command timeline_stop_tree missing required key "
       "approved"},
      {"timeline_stop_tree", {{"root", {{"pid", 5}, {"startedAt", 9}}}, {"approved", {{{"pid", -1}, {"startedAt", 9}}}}},
       "invalid args `approved` for command `timeline_stop_tree`: invalid value: integer `-1`, expected u32"},
  };
  for (const auto& c : cases) EXPECT_EQ(testing::error_text(call(c.name, c.args)), c.expected) << c.args.dump();
}

TEST_F(TimelineCommands, InspectThenStopASingleProcessTree) {
  auto sleeper = testing::start_sleeper();
  const auto pid = static_cast<std::uint32_t>(sleeper.pid());
  // Pid and start second together name the process; the commands take both, so the test has to
  // read the real start.
  const auto started = process::facts::basic(pid)->startSecond;
  const nlohmann::json root = {{"pid", pid}, {"startedAt", started}};

  auto inspected = call("timeline_inspect_tree", {{"root", root}});
  ASSERT_TRUE(inspected) << inspected.error();
  const auto members = nlohmann::json::parse(*inspected);
  // The sleeper has no children, so the tree is its root alone. The check must stop the test here,
  // as members[0] is read next.
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0]["identity"], root);
  EXPECT_EQ(members[0]["name"], "sleep");
  // The sleeper is started directly by the test, which makes the test process its parent.
  EXPECT_EQ(members[0]["parentPid"], ::getpid());

  // The array is spelled out because a braced list around a single JSON value may be taken as a
  // copy of that value instead of an array holding it.
  auto stopped = call("timeline_stop_tree", {{"root", root}, {"approved", nlohmann::json::array({root})}});
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, "null");
  // Reaps the child as well as reading how it ended: until then the pid would remain as a zombie,
  // and the last check needs it gone.
  const auto status = sleeper.wait();
  EXPECT_TRUE(status.signaled() && status.signal() == SIGTERM) << status.text();

  EXPECT_EQ(testing::error_text(call("timeline_inspect_tree", {{"root", root}})),
            "PID " + std::to_string(pid) + " is no longer running. Refresh the port list.");
}


// The four history commands, on a timeline over a real file.
struct HistoryCommands : TimelineCommands {
  // The clock reads wall on each call through the captured this, so a test moves time by changing
  // the member. The ancestry lookup answers with an empty list, which keeps real processes out of
  // the history.
  HistoryCommands() {
    timeline = std::make_shared<app::SharedTimeline>(
        std::in_place, dir.path() / "port-timeline.sqlite",
        timeline::TimelineClock{[this] { return wall; }, [] { return std::chrono::steady_clock::now(); }},
        timeline::AncestryLookup([](const records::PortEntry&) { return std::vector<timeline::models::Ancestor>{}; }));
    services.timeline.set(timeline);
  }
  // Observes the same single port entry each time, then moves the clock on by 2, so consecutive
  // scans never share a time. A repeat with nothing changed adds no event.
  void scan() {
    (*timeline->lock())->observe({testing::port_entry({})});
    wall += 2;
  }
  // Asks for a page and parses it. A failed query is recorded as a test failure and gives a null
  // JSON value instead of parsing an error.
  nlohmann::json page(nlohmann::json query = nlohmann::json::object()) {
    auto answered = call("timeline_query", {{"query", std::move(query)}});
    EXPECT_TRUE(answered) << answered.error();
    return answered ? nlohmann::json::parse(*answered) : nlohmann::json();
  }

  testing::ScratchDir dir;
  std::uint64_t wall = 1'800'000'000;
  std::shared_ptr<app::SharedTimeline> timeline;
};

TEST_F(HistoryCommands, ArgumentsAreCheckedBeforeAnyWork) {
  struct Case {
    std::string name;
    nlohmann::json args;
    std::string expected;
  };
  // Each row breaks a single thing: 65536 is one above the u16 maximum, -1 cannot be a u64, one of
  // four config fields is absent, and "yes" is no boolean.
  const std::vector<Case> cases = {
      {"timeline_query", nlohmann::json::object(),
       "invalid args `query` for command `timeline_query`: command timeline_query missing required key query"},
      {"timeline_query", {{"query", {{"port", 65536}}}},
       "invalid args `query` for command `timeline_query`: invalid value: integer `65536`, expected u16"},
      {"timeline_query", {{"query", {{"limit", -1}}}},
       "invalid args `query` for command `timeline_query`: invalid value: integer `-1`, expected u64"},
      {"timeline_configure", {{"config", {{"enabled", true}, {"retentionDays", 7}, {"reclaimWindowSeconds", 600}}}},
       "invalid args `config` for command `timeline_configure`: missing field `reclaimThreshold`"},
      {"timeline_monitoring", {{"enabled", "yes"}},
       "invalid args `enabled` for command `timeline_monitoring`: invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(testing::error_text(call(c.name, c.args)), c.expected) << c.args.dump();
  // The refused monitoring call must not have touched the timeline, which is asked directly.
  EXPECT_FALSE((*timeline->lock())->paused());
}

TEST_F(HistoryCommands, QueryAnswersTheWholePage) {
  scan();
  const auto answered = page();
  std::vector<std::string> keys;
  const auto text = call("timeline_query", {{"query", nlohmann::json::object()}}).value_or("{}");
  // nlohmann::json sorts its keys, so the page parsed above has lost their order; ordered_json
  // keeps them as they stand in the text.
  const auto ordered = nlohmann::ordered_json::parse(text);
  for (const auto& item : ordered.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"events", "sessions", "recurring", "nextCursor", "config", "databaseBytes",
                                            "error", "monitoring"}));
  ASSERT_EQ(answered["events"].size(), 1u);
  EXPECT_EQ(answered["events"][0]["eventType"], "OBSERVED");
  EXPECT_EQ(answered["events"][0]["sequence"], 1);
  EXPECT_TRUE(answered["nextCursor"].is_null());
  // Nothing was configured in this test, so these are the defaults.
  EXPECT_EQ(answered["config"], nlohmann::json::parse(
                                    R"({"enabled":true,"retentionDays":30,"reclaimWindowSeconds":600,"reclaimThreshold":3})"));
  EXPECT_EQ(answered["monitoring"], true);
  // The filter respects case: the stored type is "OBSERVED", so the lower-case name finds nothing,
  // and that is an empty page, not an error.
  EXPECT_EQ(page({{"eventType", "observed"}})["events"].size(), 0u);
}

TEST_F(HistoryCommands, ConfigureRefusesInvalidSettingsAndKeepsTheStoredOnes) {
  // Well formed, with all four fields of the right type, so it passes the reading of arguments.
  // Next to the defaults only the threshold of 25 differs, and the check of the settings refuses
  // it.
  const nlohmann::json invalid = {{"enabled", true}, {"retentionDays", 30}, {"reclaimWindowSeconds", 600}, {"reclaimThreshold", 25}};
  EXPECT_EQ(testing::error_text(call("timeline_configure", {{"config", invalid}})), "Invalid history settings");
  const nlohmann::json valid = {{"enabled", true}, {"retentionDays", 7}, {"reclaimWindowSeconds", 120}, {"reclaimThreshold", 4}};
  EXPECT_EQ(call("timeline_configure", {{"config", valid}}).value_or("<failed>"), "null");
  EXPECT_EQ(page()["config"], valid);
  // Read from the store as well as from the page, to show that the settings were written and are
  // not merely held in memory.
  EXPECT_EQ((*timeline->lock())->store()->config().value(), (timeline::models::Config{true, 7, 120, 4}));
}

TEST_F(HistoryCommands, MonitoringPausesOnceAndResumesOnlyWithTheNextScan) {
  scan();
  EXPECT_EQ(call("timeline_monitoring", {{"enabled", false}}).value_or("<failed>"), "null");
  auto sessions = page()["sessions"];
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["reason"], "Monitoring paused");
  // Pausing again is accepted and changes nothing: the session keeps its reason.
  EXPECT_EQ(call("timeline_monitoring", {{"enabled", false}}).value_or("<failed>"), "null");
  EXPECT_EQ(page()["sessions"][0]["reason"], "Monitoring paused");
  EXPECT_TRUE((*timeline->lock())->paused());
  scan();  // paused: leaves no trace
  EXPECT_EQ(page()["sessions"].size(), 1u);

  EXPECT_EQ(call("timeline_monitoring", {{"enabled", true}}).value_or("<failed>"), "null");
  // Enabling alone does not report monitoring as on; the next scan does that.
  EXPECT_EQ(page()["monitoring"], false);
  scan();
  const auto resumed = page();
  EXPECT_EQ(resumed["monitoring"], true);
  // The paused session stays and a new one joins it. The new one is at index 0, where the paused
  // one stood before.
  ASSERT_EQ(resumed["sessions"].size(), 2u);
  EXPECT_EQ(resumed["sessions"][0]["reason"], "Monitoring resumed");
}

TEST_F(HistoryCommands, ClearEmptiesTheHistory) {
  scan();
  scan();
  // Two scans of the same entry make one event, with sequence 1.
  ASSERT_EQ(page()["events"].size(), 1u);  // the query's own connection is open from here on
  EXPECT_EQ(call("timeline_clear", nlohmann::json::object()).value_or("<failed>"), "null");
  const auto cleared = page();
  EXPECT_TRUE(cleared["events"].empty());
  EXPECT_TRUE(cleared["sessions"].empty());
  EXPECT_EQ(cleared["monitoring"], false);
  // An empty write-ahead log means that its contents were moved to the database and the file
  // truncated, so no cleared rows linger there, even with the query's connection open.
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "port-timeline.sqlite-wal"), 0u);
  scan();
  // Clearing does not restart the numbering: the one event before had sequence 1, so the next gets
  // 2.
  EXPECT_EQ(page()["events"][0]["sequence"], 2);
}

TEST_F(HistoryCommands, APoisonedTimelineAnswersHistoryUnavailableWhileTreesKeepWorking) {
  (*timeline->lock()).poison();
  // Valid settings, so the refusal below can only come from the poisoned timeline, not from the
  // arguments.
  const nlohmann::json config = {{"enabled", true}, {"retentionDays", 7}, {"reclaimWindowSeconds", 120}, {"reclaimThreshold", 4}};
  EXPECT_EQ(testing::error_text(call("timeline_query", {{"query", nlohmann::json::object()}})), "History unavailable");
  EXPECT_EQ(testing::error_text(call("timeline_configure", {{"config", config}})), "History unavailable");
  EXPECT_EQ(testing::error_text(call("timeline_clear", nlohmann::json::object())), "History unavailable");
  EXPECT_EQ(testing::error_text(call("timeline_monitoring", {{"enabled", false}})), "History unavailable");

  // The tree commands work on processes and not on the timeline, so they must still succeed.
  auto sleeper = testing::start_sleeper();
  const auto pid = static_cast<std::uint32_t>(sleeper.pid());
  const nlohmann::json root = {{"pid", pid}, {"startedAt", process::facts::basic(pid)->startSecond}};
  EXPECT_TRUE(call("timeline_inspect_tree", {{"root", root}}));
  EXPECT_TRUE(call("timeline_stop_tree", {{"root", root}, {"approved", nlohmann::json::array({root})}}));
  // Collects the stopped child so that no zombie is left behind.
  sleeper.wait();
}

}  // namespace
}  // namespace kelvane::commands
