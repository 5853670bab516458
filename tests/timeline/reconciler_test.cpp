/*
 * Runs lists of port owners through Reconciler::reconcile and checks the events that come out. The
 * reconciler carries two things from scan to scan: owners, the last list seen, and released, the
 * endpoints that were freed with their former owner and release event. Each call compares the new
 * list with owners, returns the differences as events and then takes the new list over. A later
 * owner of a freed endpoint is linked to its release as long as that is recent enough, so the
 * tests depend on the order and the times of the calls.
 */
#include "timeline/reconciler.hpp"

#include <gtest/gtest.h>

#include "support/timeline_fixtures.hpp"
#include "timeline/endpoint.hpp"

namespace kelvane::timeline {
namespace {

using models::EventType;
using models::Observation;
using testing::owner;
using testing::OwnerFixture;

constexpr std::uint64_t kNow = 1'800'000'000;

// What a test cares about in one event.
struct Expected {
  EventType type;
  std::optional<std::uint32_t> pid;       // pid of the event's process (none for releases)
  std::optional<std::uint32_t> previous;  // pid of previousProcess
  bool endpointAvailable = false;
  bool correlated = false;
};

// Gives nothing both for a missing observation and for one whose process has no pid, so an
// expected value of none can stand for either.
std::optional<std::uint32_t> pid_of(const std::optional<Observation>& observation) {
  if (!observation) return std::nullopt;
  return observation->process.pid;
}

// The previous list is placed straight into the reconciler, the current one is passed to a single
// reconcile call, and the expected events are compared in order.
struct Case {
  std::string name;
  std::vector<Observation> previous;
  std::vector<Observation> current;
  bool baseline;
  std::vector<Expected> expected;
};

const Observation kA = owner({.port = 3000, .pid = 10});
const Observation kB = owner({.port = 4000, .pid = 20});
const Observation kC = owner({.port = 5000, .pid = 30});
const Observation kP = owner({.port = 5173, .pid = 100});
const Observation kRestarted = owner({.port = 5173, .pid = 101, .startedAt = 1'700'000'100});
const Observation kOtherCommand =
    owner({.port = 5173, .pid = 101, .startedAt = 1'700'000'100, .command = {"node", "other.js"}});

// Owners are matched per endpoint, which is protocol, address and port together. A single old and
// a single new owner on one endpoint become one event: a restart if the service is the same and
// both start seconds are known, else an owner change. With two new owners nothing is paired, so
// both are claimed and the old one is released. A start second that is missing or 0 on one side
// does not make a continuing owner a new one. In a baseline scan continuing owners are reported
// too, and a replacement is never called a restart.
std::vector<Case> cases() {
  return {
      {"empty lists give nothing", {}, {}, false, {}},
      {"continuing owner gives nothing", {kP}, {kP}, false, {}},
      {"new owner is claimed", {}, {kP}, false, {{EventType::PortClaimed, 100, {}}}},
      {"vanished owner is released", {kP}, {}, false, {{EventType::PortReleased, {}, 100, true}}},
      {"same service on a new pid is a restart", {kP}, {kRestarted}, false,
       {{EventType::ProcessRestarted, 101, 100}}},
      {"other command on the endpoint is a takeover", {kP}, {kOtherCommand}, false,
       {{EventType::OwnerChanged, 101, 100}}},
      {"pid reused by the same service restarts",
       {kP},
       {owner({.port = 5173, .pid = 100, .startedAt = 1'700'000'500})},
       false,
       {{EventType::ProcessRestarted, 100, 100}}},
      {"pid seen with and without a start second is one owner",
       {kP},
       {owner({.port = 5173, .pid = 100, .startedAt = std::nullopt})},
       false,
       {}},
      {"an unknown start second of 0 matches too",
       {owner({.port = 5173, .pid = 100, .startedAt = 0})},
       {kP},
       false,
       {}},
      {"a restart needs a known start second on both sides",
       {owner({.port = 5173, .pid = 100, .startedAt = std::nullopt})},
       {kRestarted},
       false,
       {{EventType::OwnerChanged, 101, 100}}},
      {"release while a twin owner holds the endpoint",
       {kP, owner({.port = 5173, .pid = 200})},
       {owner({.port = 5173, .pid = 200})},
       false,
       {{EventType::PortReleased, {}, 100, false}}},
      {"two new owners on a vanished owner's endpoint are both claimed",
       {kP},
       {owner({.port = 5173, .pid = 201}), owner({.port = 5173, .pid = 202})},
       false,
       {{EventType::PortClaimed, 201, {}}, {EventType::PortClaimed, 202, {}}, {EventType::PortReleased, {}, 100, false}}},
      {"IPv4 and IPv6 twins are separate endpoints",
       {kP, owner({.port = 5173, .pid = 100, .address = "::1"})},
       {owner({.port = 5173, .pid = 100, .address = "::1"})},
       false,
       {{EventType::PortReleased, {}, 100, true}}},
      {"TCP and UDP on one port are separate endpoints",
       {kP},
       {kP, owner({.port = 5173, .pid = 100, .protocol = "UDP"})},
       false,
       {{EventType::PortClaimed, 100, {}}}},
      {"ownerless entries are owners without a pid",
       {owner({.port = 8080, .pid = std::nullopt})},
       {owner({.port = 8080, .pid = std::nullopt}), owner({.port = 8081, .pid = std::nullopt})},
       false,
       {{EventType::PortClaimed, {}, {}}}},
      {"an owner appearing where an ownerless entry was is a takeover",
       {owner({.port = 8080, .pid = std::nullopt})},
       {owner({.port = 8080, .pid = 7})},
       false,
       {{EventType::OwnerChanged, 7, {}}}},
      {"baseline: new observed, gone released, continuing observed, in that order",
       {kA, kB},
       {kA, kC},
       true,
       {{EventType::Observed, 30, {}}, {EventType::PortReleased, {}, 20, true}, {EventType::Observed, 10, {}}}},
      {"baseline: a replacement is an owner change even for the same service", {kP}, {kRestarted}, true,
       {{EventType::OwnerChanged, 101, 100}}},
  };
}

TEST(Reconciler, TableOfOwnerListsGivesOrderedEvents) {
  for (const auto& test : cases()) {
    SCOPED_TRACE(test.name);
    Reconciler reconciler;
    // Setting owners directly leaves released empty, so no event in this table can refer to an
    // earlier release.
    reconciler.owners = test.previous;
    const auto events = reconciler.reconcile(test.current, kNow, "session", test.baseline);
    // Has to stop the test on a mismatch, because the loop below uses one index for both lists.
    ASSERT_EQ(events.size(), test.expected.size());
    for (std::size_t index = 0; index < events.size(); ++index) {
      SCOPED_TRACE(index);
      const auto& event = events[index];
      const auto& expected = test.expected[index];
      EXPECT_EQ(event.eventType, expected.type);
      EXPECT_EQ(pid_of(event.process), expected.pid);
      EXPECT_EQ(pid_of(event.previousProcess), expected.previous);
      EXPECT_EQ(event.endpointAvailable, expected.endpointAvailable);
      EXPECT_EQ(event.correlationId.has_value(), expected.correlated);
      // What a baseline scan finds may have happened at any time before it, so its events are
      // marked uncertain; those of other scans are not.
      EXPECT_EQ(event.uncertain, test.baseline);
      EXPECT_EQ(event.sessionId, "session");
      EXPECT_EQ(event.timestamp, kNow);
      EXPECT_EQ(event.sequence, 0);
      EXPECT_EQ(event.id.size(), 36u);
      // A release has no current process, so its endpoint is taken from the previous one.
      const auto& subject = event.process ? event.process->process : event.previousProcess->process;
      EXPECT_EQ(event.port, subject.port);
      EXPECT_EQ(event.address, subject.address);
      EXPECT_EQ(event.protocol, subject.protocol);
    }
    // The new list is taken over exactly, ready to be the previous list of the next scan.
    EXPECT_EQ(reconciler.owners, test.current);
    if (test.baseline) {
      EXPECT_TRUE(reconciler.released.empty());
    }
  }
}

// A release in one scan, the same endpoint taken again `delay` seconds later.
struct Reclaim {
  std::uint64_t delay;
  Observation later;
  std::optional<EventType> type;  // none: a plain claim
};

TEST(Reconciler, ReclaimWithinTheWindowRefersToTheRelease) {
  // Both limits are inclusive. Up to 60 seconds after the release the same service counts as a
  // restart, and from 61 to 600 as a reclaim; at 601 the release is forgotten and the owner is a
  // plain claim. Another command is a reclaim even at 40 seconds.
  const std::vector<Reclaim> reclaims = {
      {40, kRestarted, EventType::ProcessRestarted},
      {60, kRestarted, EventType::ProcessRestarted},
      {61, kRestarted, EventType::PortReclaimed},
      {90, kRestarted, EventType::PortReclaimed},
      {40, kOtherCommand, EventType::PortReclaimed},
      {600, kRestarted, EventType::PortReclaimed},
      {601, kRestarted, std::nullopt},
      {700, kRestarted, std::nullopt},
  };
  for (const auto& reclaim : reclaims) {
    SCOPED_TRACE(reclaim.delay);
    Reconciler reconciler;
    reconciler.owners = {kP, kA};
    const auto release = reconciler.reconcile({kA}, kNow, "s", false);
    ASSERT_EQ(release.size(), 1u);
    ASSERT_EQ(release[0].eventType, EventType::PortReleased);
    // The key is made of protocol, address and port, joined by colons.
    ASSERT_TRUE(reconciler.released.contains("TCP:127.0.0.1:5173"));

    // Quiet scans in between change nothing.
    EXPECT_TRUE(reconciler.reconcile({kA}, kNow + 5, "s", false).empty());

    // The age counts from the release, not from the quiet scan. With a delay of 601 the quiet scan
    // is only 596 seconds back, which would still be within the limit, yet a plain claim is
    // expected.
    const auto events = reconciler.reconcile({kA, reclaim.later}, kNow + reclaim.delay, "s", false);
    ASSERT_EQ(events.size(), 1u);
    if (reclaim.type) {
      EXPECT_EQ(events[0].eventType, *reclaim.type);
      EXPECT_EQ(events[0].correlationId, release[0].id);
      EXPECT_EQ(pid_of(events[0].previousProcess), 100u);
    } else {
      EXPECT_EQ(events[0].eventType, EventType::PortClaimed);
      EXPECT_FALSE(events[0].correlationId);
      EXPECT_FALSE(events[0].previousProcess);
    }
    // Nothing is left in either case: a release that was referred to is used up, and one that is
    // too old is dropped.
    EXPECT_TRUE(reconciler.released.empty());
  }
}

TEST(Reconciler, ReleasedEndpointsAreRememberedOnlyWhenFreeAndOutsideBaseline) {
  Reconciler baseline;
  baseline.owners = {kP};
  baseline.reconcile({}, kNow, "s", true);
  EXPECT_TRUE(baseline.released.empty());

  Reconciler twin;
  const auto other = owner({.port = 5173, .pid = 200});
  twin.owners = {kP, other};
  // P goes, but the other owner still holds the endpoint. It never became free, so there is no
  // release to remember.
  twin.reconcile({other}, kNow, "s", false);
  EXPECT_TRUE(twin.released.empty());
  // A later owner next to the twin is a plain claim, not a reclaim of P's release.
  const auto events = twin.reconcile({other, kRestarted}, kNow + 10, "s", false);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].eventType, EventType::PortClaimed);
  EXPECT_FALSE(events[0].correlationId);
}

TEST(Reconciler, SecondNewOwnerAfterAReleaseIsClaimedAndLatestReleaseWins) {
  Reconciler reconciler;
  reconciler.owners = {kP};
  reconciler.reconcile({}, kNow, "s", false);
  // This restart uses up the first release, so the one that follows is the only one on record for
  // the endpoint.
  reconciler.reconcile({kRestarted}, kNow + 1, "s", false);
  const auto second_release = reconciler.reconcile({}, kNow + 2, "s", false);
  ASSERT_EQ(second_release.size(), 1u);
  EXPECT_EQ(reconciler.released.at("TCP:127.0.0.1:5173").releaseEventId, second_release[0].id);

  // One second after the second release two owners appear together. The first listed runs the same
  // service and takes the release as a restart; it can be used only once, so the python process is
  // a plain claim.
  const auto events = reconciler.reconcile(
      {kP, owner({.port = 5173, .pid = 300, .command = {"python"}})}, kNow + 3, "s", false);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].eventType, EventType::ProcessRestarted);
  EXPECT_EQ(events[0].correlationId, second_release[0].id);
  EXPECT_EQ(events[1].eventType, EventType::PortClaimed);
}

// Released sockets keep one copy of what their owners have in common, and each gives back exactly
// the owner it was released by: its own endpoint, and any field in which it differed.
TEST(Reconciler, ReleasedEndpointsShareTheirOwnersAndGiveBackEachOwnerExactly) {
  const models::Ancestor shell{
      {.pid = 7, .startedAt = 1'690'000'000}, "bash", {"bash", "-c", std::string(2000, 'x')}, "/", 1};
  // Builds an owner below the common shell. The service name is set apart from the fixture so that
  // one socket can differ from the others of its process in more than the endpoint.
  const auto under_shell = [&](testing::OwnerFixture fixture, std::optional<std::string> service = std::nullopt) {
    auto observation = owner(fixture);
    observation.ancestors = {shell};
    observation.process.serviceName = std::move(service);
    return observation;
  };
  const std::vector<Observation> sockets = {
      under_shell({.port = 5173, .pid = 100}),
      under_shell({.port = 5173, .pid = 100, .address = "::1"}),
      under_shell({.port = 5174, .pid = 100, .protocol = "UDP"}),
      under_shell({.port = 5175, .pid = 100}, "web"),  // differs beyond its endpoint
      under_shell({.port = 6000, .pid = 200, .command = {"python", "-m", "http.server"}}),
      owner({.port = 7000, .pid = 300}),  // no ancestors known
  };
  Reconciler reconciler;
  reconciler.owners = sockets;
  // An empty scan releases all the sockets at once, which is when their owners can be stored with
  // shared parts.
  const auto releases = reconciler.reconcile({}, kNow, "s", false);
  ASSERT_EQ(releases.size(), sockets.size());
  ASSERT_EQ(reconciler.released.size(), sockets.size());

  std::vector<ReleasedOwner> kept;
  for (const auto& socket : sockets) {
    const auto found = reconciler.released.find(endpoint_key(socket.process));
    ASSERT_NE(found, reconciler.released.end()) << socket.process.id;
    // Sharing must not show from outside: the rebuilt observation equals the released one in every
    // compared field.
    EXPECT_EQ(found->second.owner.observation(), socket) << socket.process.id;
    kept.push_back(found->second.owner);
  }
  // Sharing a process ignores address, port and protocol, so the first three sockets of pid 100
  // share one. The fourth has a service name and the fifth another pid, so neither shares the
  // process, but both still share the ancestry. The last has no ancestors and shares neither.
  EXPECT_TRUE(kept[0].shares_process_with(kept[1]));
  EXPECT_TRUE(kept[0].shares_process_with(kept[2]));
  EXPECT_FALSE(kept[0].shares_process_with(kept[3]));
  EXPECT_FALSE(kept[0].shares_process_with(kept[4]));
  for (std::size_t index = 1; index < 5; ++index) EXPECT_TRUE(kept[0].shares_ancestry_with(kept[index])) << index;
  EXPECT_FALSE(kept[0].shares_ancestry_with(kept[5]));

  // A reclaim reports the owner the endpoint itself had, not the one it shared a copy with.
  const auto events =
      reconciler.reconcile({owner({.port = 5173, .pid = 400, .address = "::1"})}, kNow + 100, "s", false);
  // The new owner of ::1 comes 100 seconds after the release, past the 60 for a restart but within
  // the 600 for a reclaim. It has to refer to the second socket, not to the first one, which had
  // the same process on another address.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].eventType, EventType::PortReclaimed);
  EXPECT_EQ(events[0].previousProcess, sockets[1]);
  EXPECT_EQ(events[0].correlationId, releases[1].id);
}

TEST(Reconciler, FutureReleaseTimeCountsAsAgeZero) {
  Reconciler reconciler;
  reconciler.owners = {kP};
  reconciler.reconcile({}, kNow, "s", false);
  // The clock has gone back 100 seconds since the release. Plain unsigned subtraction would wrap
  // to a huge age and lose the release; counted as 0, the age is within the restart limit.
  const auto events = reconciler.reconcile({kRestarted}, kNow - 100, "s", false);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].eventType, EventType::ProcessRestarted);
}

TEST(Reconciler, SameOwnerIgnoresParentAndDetails) {
  // Only the working directory and the parent pid differ from kP, and neither is part of an
  // owner's identity.
  auto moved = owner({.port = 5173, .pid = 100, .cwd = "/elsewhere", .parentPid = 77});
  EXPECT_TRUE(reconciler::same_owner(kP, moved));
  EXPECT_FALSE(reconciler::same_owner(kP, owner({.port = 5174, .pid = 100})));
  // Unlike an unknown start second, a missing pid does not match a known one, whichever side it is
  // on.
  EXPECT_FALSE(reconciler::same_owner(kP, owner({.port = 5173, .pid = std::nullopt})));
  EXPECT_FALSE(reconciler::same_owner(owner({.port = 5173, .pid = std::nullopt}), kP));
}

}  // namespace
}  // namespace kelvane::timeline
