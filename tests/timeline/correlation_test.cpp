/*
 * Checks how correlation::same_service decides that two observations are one service restarted,
 * and how correlation::recurring folds restart events into recurrences. The helpers build on each
 * other: service makes an owner, restart joins two of them into an event through the reconciler,
 * and newest_first puts the events in the order in which recurring is given them here. Times are
 * counted back from kNow, which is also passed in as the current time, so the results do not
 * depend on the real clock.
 */
#include "timeline/correlation.hpp"

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "support/timeline_fixtures.hpp"
#include "timeline/reconciler.hpp"

namespace kelvane::timeline {
namespace {

using testing::owner;
using testing::OwnerFixture;

// The name is the same for each project, so a difference between two of them can only come from
// the root path or the confidence.
records::ProjectIdentity project(std::string root, records::ProjectConfidence confidence) {
  records::ProjectIdentity identity;
  identity.name = "App";
  identity.rootPath = std::move(root);
  identity.confidence = confidence;
  return identity;
}

TEST(SameService, TableOfOwnerPairs) {
  using records::ProjectConfidence;
  // These two differ in pid and start second and share the fixture's executable, command and cwd,
  // which makes them the plain restart that the other rows vary.
  const OwnerFixture base{.pid = 100};
  const OwnerFixture other{.pid = 101, .startedAt = 1'700'000'100};
  struct Case {
    std::string name;
    models::Observation earlier;
    models::Observation later;
    bool expected;
  };
  // The observation is taken by value, so adding a project leaves the caller's owner as it was for
  // the rows that follow.
  auto with_project = [](models::Observation observation, std::optional<records::ProjectIdentity> identity) {
    observation.process.project = std::move(identity);
    return observation;
  };
  // Built once from a changed copy of `other`, so the cwd is the one thing that sets it apart from
  // the matching owner.
  const auto cwd_elsewhere = [&] {
    auto moved = other;
    moved.cwd = "/home/dev/other";
    return owner(moved);
  }();
  // A value missing on both sides does not count as equal: two absent executables, commands or
  // cwds give false, and a start second of 0 is treated like an absent one. Project roots decide
  // before the cwd, but only when both sides have a project above LOW. With /p at Low and /q at
  // High the roots differ, yet the equal cwds still make the pair a match.
  const std::vector<Case> cases = {
      {"same place, executable and command", owner(base), owner(other), true},
      {"same process is no restart", owner(base), owner(base), false},
      {"no start second", owner(base), owner({.pid = 101, .startedAt = std::nullopt}), false},
      {"start second 0", owner(base), owner({.pid = 101, .startedAt = 0}), false},
      {"other executable", owner(base), owner({.pid = 101, .executable = "/usr/bin/deno"}), false},
      {"missing executables", owner({.pid = 100, .executable = std::nullopt}),
       owner({.pid = 101, .executable = std::nullopt}), false},
      {"empty command", owner({.pid = 100, .command = {}}), owner({.pid = 101, .command = {}}), false},
      {"other argument", owner(base), owner({.pid = 101, .command = {"node", "server.js", "--x"}}), false},
      {"other cwd", owner(base), cwd_elsewhere, false},
      {"missing cwds", owner({.pid = 100, .cwd = std::nullopt}), owner({.pid = 101, .cwd = std::nullopt}), false},
      {"same project root beats other cwd", with_project(owner(base), project("/p", records::ProjectConfidence::High)),
       with_project(cwd_elsewhere, project("/p", records::ProjectConfidence::Medium)), true},
      {"other project root beats same cwd", with_project(owner(base), project("/p", records::ProjectConfidence::High)),
       with_project(owner(other), project("/q", records::ProjectConfidence::High)), false},
      {"a LOW project falls back to cwd", with_project(owner(base), project("/p", records::ProjectConfidence::Low)),
       with_project(owner(other), project("/q", records::ProjectConfidence::High)), true},
      {"one side without project uses cwd", with_project(owner(base), project("/p", records::ProjectConfidence::High)),
       cwd_elsewhere, false},
  };
  for (const auto& test : cases) {
    // The comparison itself prints only true or false, so the trace is what names the failing row.
    SCOPED_TRACE(test.name);
    EXPECT_EQ(correlation::same_service(test.earlier, test.later), test.expected);
  }
}


// Recurring restarts ---------------------------------------------------------------

constexpr std::uint64_t kNow = 1'800'000'000;

models::Ancestor ancestor(std::uint32_t pid, std::uint64_t started) { return {{pid, started}, "zsh", {"zsh"}, "/", 1}; }

// The start second is derived from the pid, so pid 100 starts at 1'700'000'100 and pid 101 one
// second later. That keeps it present, nonzero and different for each pid, as same_service needs
// to see a restart.
models::Observation service(std::uint32_t pid, std::vector<models::Ancestor> ancestors = {},
                            std::vector<std::string> command = {"node", "server.js"}) {
  auto observation = owner({.pid = pid, .startedAt = 1'700'000'000 + pid, .command = std::move(command)});
  observation.ancestors = std::move(ancestors);
  return observation;
}

// A restart of `from` into `to`, `age` seconds before kNow, with the given sequence.
models::Event restart(std::int64_t sequence, const models::Observation& from, const models::Observation& to,
                      std::uint64_t age, models::EventType type = models::EventType::ProcessRestarted,
                      std::string session = "s1") {
  // The reconciler takes the new owner first and the previous one second, the reverse of this
  // helper's parameters. The sequence is set afterwards because it is not among the arguments.
  auto event = reconciler::event(to, from, type, kNow - age, session, false, std::nullopt);
  event.sequence = sequence;
  return event;
}

// Sorts by sequence and not by timestamp, so a test controls which event is the latest through the
// sequence numbers it hands out.
std::vector<models::Event> newest_first(std::vector<models::Event> events) {
  std::ranges::sort(events, std::greater{}, &models::Event::sequence);
  return events;
}

TEST(Recurring, ThreeRestartsOfOneServiceWithinTheWindow) {
  const auto shell = ancestor(50, 1'600'000'000);
  const auto a = service(100, {shell}), b = service(101, {shell}), c = service(102, {shell}), d = service(103, {shell});
  // The chain 100 to 101 to 102 to 103 gives three events, just enough for the default threshold.
  // The last one is a reclaim, which counts the same as a restart.
  const auto events = newest_first({restart(1, a, b, 300), restart(2, b, c, 200),
                                    restart(3, c, d, 100, models::EventType::PortReclaimed)});
  const auto found = correlation::recurring(events, {}, kNow);
  ASSERT_EQ(found.size(), 1u);
  const auto& recurrence = found[0];
  EXPECT_EQ(recurrence.sessionId, "s1");
  EXPECT_EQ(recurrence.port, 5173);
  EXPECT_EQ(recurrence.count, 3u);
  EXPECT_EQ(recurrence.firstAt, kNow - 300);
  EXPECT_EQ(recurrence.latestAt, kNow - 100);
  EXPECT_EQ(recurrence.process, d);
  // Three events name six owners, but neighbours share one: 101 ends the first event and begins
  // the second. Each pid is listed once, oldest first, and the current owner's 103 is included.
  EXPECT_EQ(recurrence.previousPids, (std::vector<std::uint32_t>{100, 101, 102, 103}));
  EXPECT_EQ(recurrence.persistentAncestor, shell);

  // The same three events fall short of a threshold of 4, so the first result depended on the
  // count and not on the events alone.
  EXPECT_TRUE(correlation::recurring(events, {.reclaimThreshold = 4}, kNow).empty());
}

TEST(Recurring, OnlyCertainRestartsAndReclaimsOfTheLatestServiceInTheWindowCount) {
  const auto a = service(100), b = service(101), c = service(102), d = service(103);
  // Differs from the others in its command, which is enough to make it another service.
  const auto other = service(200, {}, {"python", "-m", "http.server"});
  struct Case {
    std::string name;
    std::vector<models::Event> events;
    std::uint64_t expected_count;  // 0: no recurrence
  };
  auto uncertain = [](models::Event event) {
    event.uncertain = true;
    return event;
  };
  // Most rows spoil one event of three, and the two left are below the threshold of 3. The window
  // is 600 seconds with its start included, so an age of 600 counts and 601 does not. In the row
  // with another service, event 1 is dropped because it ended in `other`, while event 2 counts
  // because it ended in the latest service, so four events give 3.
  const std::vector<Case> cases = {
      {"three in the window", {restart(1, a, b, 30), restart(2, b, c, 20), restart(3, c, d, 10)}, 3},
      {"one outside the window", {restart(1, a, b, 601), restart(2, b, c, 20), restart(3, c, d, 10)}, 0},
      {"exactly at the window's start", {restart(1, a, b, 600), restart(2, b, c, 20), restart(3, c, d, 10)}, 3},
      {"an uncertain one", {uncertain(restart(1, a, b, 30)), restart(2, b, c, 20), restart(3, c, d, 10)}, 0},
      {"an owner change", {restart(1, a, b, 30, models::EventType::OwnerChanged), restart(2, b, c, 20),
                           restart(3, c, d, 10)}, 0},
      {"earlier restarts ran another service",
       {restart(1, a, other, 40), restart(2, other, b, 30), restart(3, b, c, 20), restart(4, c, d, 10)}, 3},
      {"another session", {restart(1, a, b, 30, models::EventType::ProcessRestarted, "s0"), restart(2, b, c, 20),
                           restart(3, c, d, 10)}, 0},
  };
  for (const auto& c : cases) {
    const auto found = correlation::recurring(newest_first(c.events), {}, kNow);
    if (c.expected_count == 0) {
      EXPECT_TRUE(found.empty()) << c.name;
    } else {
      ASSERT_EQ(found.size(), 1u) << c.name;
      EXPECT_EQ(found[0].count, c.expected_count) << c.name;
    }
  }
}

TEST(Recurring, TheLatestEventsDecideTheGroupAndGroupsComeInKeyOrder) {
  const auto a = service(100), b = service(101), c = service(102), d = service(103);
  // The port is stored both on the event and inside its owner, and both are changed so that they
  // agree. The event must have a process, since the optional is dereferenced unchecked.
  auto on_port = [](models::Event event, std::uint16_t port) {
    event.port = port;
    event.process->process.port = port;
    return event;
  };
  std::vector<models::Event> events;
  // Port 8080 goes first and gets the higher sequences, 8081 to 8083 against 3001 to 3003. It is
  // therefore the newest group, and finding 3000 first shows that the result is ordered by key and
  // not by recency.
  for (const std::uint16_t port : {8080, 3000}) {
    events.push_back(on_port(restart(port + 1, a, b, 30), port));
    events.push_back(on_port(restart(port + 2, b, c, 20), port));
    events.push_back(on_port(restart(port + 3, c, d, 10), port));
  }
  const auto found = correlation::recurring(newest_first(events), {}, kNow);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].port, 3000);  // "s1:3000:..." sorts before "s1:8080:..."
  EXPECT_EQ(found[1].port, 8080);

  // A latest event without a process yields nothing for its group.
  auto last = restart(9, c, d, 5);
  // Sequence 9 makes this the newest event, ahead of three restarts that would make a recurrence
  // without it.
  last.process.reset();
  EXPECT_TRUE(correlation::recurring(newest_first({restart(1, a, b, 30), restart(2, b, c, 20),
                                                   restart(3, c, d, 10), last}),
                                     {}, kNow)
                  .empty());
}

TEST(Recurring, PersistentAncestorIsTheNearestOneEveryRestartKept) {
  // Ancestors are listed nearest first. The two npm entries differ in pid and start second, so
  // they are different processes although their name and command are equal.
  const auto shell = ancestor(50, 1'600'000'000), npm = ancestor(60, 1'600'000'100), other_npm = ancestor(61, 1);
  // The npm launcher was replaced halfway; the shell stayed throughout.
  const auto a = service(100, {npm, shell}), b = service(101, {npm, shell}), c = service(102, {other_npm, shell}),
             d = service(103, {other_npm, shell});
  auto found = correlation::recurring(newest_first({restart(1, a, b, 30), restart(2, b, c, 20), restart(3, c, d, 10)}),
                                      {}, kNow);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].persistentAncestor, shell);

  // A counted event without the earlier owner rules every ancestor out.
  auto reclaimed = restart(3, c, d, 10, models::EventType::PortReclaimed);
  // The event still counts towards the threshold. Pid 102 also stays in the list, because the
  // second restart names it as its new owner.
  reclaimed.previousProcess.reset();
  found = correlation::recurring(newest_first({restart(1, a, b, 30), restart(2, b, c, 20), reclaimed}), {}, kNow);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_FALSE(found[0].persistentAncestor);
  EXPECT_EQ(found[0].previousPids, (std::vector<std::uint32_t>{100, 101, 102, 103}));
}

}  // namespace
}  // namespace kelvane::timeline
