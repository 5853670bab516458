// The conflict engine over the fake platform: registration (owner, safety, alternative,
// duplicates, limits), expiry on an injected clock, switching on and off, and the actions'
// refusals and stopping path up to the retried command. The real road, with real processes as an
// unprivileged user, is in bridge_conflict_test.cpp.
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "autopilot/actions.hpp"
#include "autopilot/classifier.hpp"
#include "autopilot/engine.hpp"
#include "autopilot/ipc_protocol.hpp"
#include "capture/port_free.hpp"
#include "process/inspector.hpp"
#include "support/fake_platform.hpp"
#include "support/process_probe.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::autopilot {
namespace {

namespace fs = std::filesystem;
using testing::FakePlatform;
using namespace std::chrono_literals;

// Further processes get pids at an offset from this one, such as kOwner + 1, so that they stay
// distinct within a test.
constexpr std::uint32_t kOwner = 812;
// The start time that the fake processes are given, so that pid and start together name one of
// them.
constexpr std::uint64_t kStart = testing::kFakeStart;

// A loopback TCP port nothing holds at this moment (the fake's sockets are not real, the bind
// tests of free ports are).
std::uint16_t real_free_port() {
  // Tries again until the port and the one after it are both free and the port is below 65,000.
  // The 100 ports searched for an alternative then end at 65,099 at the latest, well inside the
  // valid range.
  for (;;) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, which makes bind pick a free one; getsockname then
    // reads back which it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t length = sizeof address;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    ::close(fd);
    // The socket is closed by now, so the port_free checks below do not trip over this function's
    // own binding.
    const std::uint16_t port = ntohs(address.sin_port);
    // Room above it for alternatives.
    if (bound && port < 65'000 && capture::port_free(port, {}) && capture::port_free(port + 1, {})) return port;
  }
}

// Gives each test a fake platform, a project directory on disk and a fresh engine that is switched
// on. Owners, sockets and signals exist only in the fake, while the captured command is a real
// script that a retry really starts. Tests shape the fake with own(), register a clash() and then
// read the record back through conflict() or listed().
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.accounts = {{0, "root", "/bin/sh"}, {1000, "dev", "/bin/bash"}};
    project.write("package.json", R"({"name":"site","scripts":{"dev":"vite"}})");
    script = project.write("vite", "#!/bin/sh\nfor i in 1 2 3 4 5 6 7 8 9 10; do echo \"line $i\"; done\nexit 3\n");
    fs::permissions(script, fs::perms(0755));
    port = real_free_port();
    scanner = std::make_shared<SharedScanner>();
    process::inspector::explicit_retry();
    // The clock function reads the field at each call, so a test moves time by adding to clock.
    // The null pointer stands where a recovery service could be given; without one, launch notices
    // are refused with kNoRecovery.
    engine = Autopilot::create(scanner, "export KELVANE_BIN='/k'", nullptr, [this] { return clock; });
    // A new engine has to be switched on first, because registration is refused while it is off.
    ASSERT_TRUE(engine->enable(true));
  }
  void TearDown() override {
    process::inspector::explicit_retry();
    // Runs started by a test are real processes and would outlive it. Only pids that the test put
    // into started are killed here.
    for (const auto pid : started) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }

  // A development server of the project holding `on` over TCP.
  void own(std::uint16_t on, std::uint32_t pid = kOwner, std::uint32_t uid = 1000) {
    fake.add_process(pid, testing::fake_facts("node", uid, kStart, 400));
    fake.command_lines[pid] = std::vector<std::string>{"node", (project.path() / "vite").string(), "--port",
                                                       std::to_string(on)};
    fake.executables[pid] = std::string("/usr/bin/node");
    fake.working_directories[pid] = project.path().string();
    // Adds to the sockets already there, so a second call puts another owner beside the first. A
    // test that wants the port to change hands clears sockets beforehand.
    sockets.push_back(testing::tcp_socket(platform::IpAddress::v4(127, 0, 0, 1), on, {pid}));
    // The fake works on its own table, so a change to sockets counts only after this assignment;
    // tests that edit the list repeat it.
    fake.socket_table = sockets;
  }
  // Scans through the scanner that the engine shares, so a later registration finds the owner
  // already known. It has to come after own(), or there is no owner to see.
  void seen_before() { ASSERT_TRUE((*scanner->lock())->scan()); }

  // The capture of a failed start: argv has the bare command name, executable the full path of the
  // script. Tests append arguments or change cwd to make it a different command.
  capture::Capture clash(std::uint16_t on, const fs::path& cwd) const {
    capture::Capture capture;
    capture.argv = {"vite", "--port", std::to_string(on)};
    capture.executable = script.string();
    capture.cwd = cwd.string();
    capture.env = {{"PATH", "/usr/bin:/bin"}};
    // The engine takes the port from this text and not from argv: with another text and the same
    // argv, registration ends in kNoPort.
    capture.error = fmt::format("Error: listen EADDRINUSE: address already in use 127.0.0.1:{}\n", on);
    capture.exitCode = 1;
    return capture;
  }
  capture::Capture clash() const { return clash(port, project.path()); }

  // Reads the record straight from the store under its lock and returns a copy, so no expiry is
  // applied on the way. An unknown id makes at() throw.
  Conflict conflict(const std::string& id) {
    auto store = engine->store().lock();
    return (*store)->records.at(id).conflict;
  }
  // Goes through a snapshot, which applies the expiry rules for the current clock, and so can
  // differ from conflict(). Empty means that the conflict is no longer listed.
  std::optional<Conflict> listed(const std::string& id) {
    const auto snapshot = engine->snapshot().value();
    for (const auto& item : snapshot.conflicts)
      if (item.id == id) return item;
    return std::nullopt;
  }

  // Declared first and therefore destroyed last, after the engine and the scanner that work on it.
  FakePlatform fake;
  testing::TempDir project;
  fs::path script;
  std::uint16_t port = 0;
  // The working list behind the fake's socket table, kept here so that tests can add to it or
  // clear it.
  std::vector<platform::Socket> sockets;
  // The engine's time in seconds. It stands still unless a test moves it, so nothing expires by
  // itself.
  std::uint64_t clock = 1'800'000'000;
  std::shared_ptr<SharedScanner> scanner;
  std::shared_ptr<Autopilot> engine;
  // Pids of real processes that TearDown has to kill.
  std::vector<std::uint32_t> started;
};

TEST_F(EngineTest, ACaptureBecomesAConflictWithItsOwnerSafetyAndAlternative) {
  own(port);
  // This earlier scan is what makes the owner previously observed and the risk Low; the second
  // half of the test leaves it out and gets Medium.
  seen_before();
  const auto id = engine->register_capture(clash());
  ASSERT_TRUE(id) << id.error();
  const Conflict recorded = conflict(*id);
  EXPECT_EQ(recorded.port, port);
  EXPECT_EQ(recorded.status, Status::Detected);
  EXPECT_EQ(recorded.message, kDetectedMessage);
  EXPECT_EQ(recorded.project, project.path().filename().string());
  ASSERT_TRUE(recorded.owner);
  EXPECT_EQ(recorded.owner->pid, kOwner);
  EXPECT_EQ(recorded.safety.category, Category::DevServer);
  EXPECT_EQ(recorded.safety.risk, ConflictRisk::Low);
  EXPECT_TRUE(recorded.safety.previouslyObserved);
  ASSERT_TRUE(recorded.alternative);
  // The suggestion comes from the 100 ports above the clash: for port 40,000 that is 40,001 to
  // 40,100.
  EXPECT_GT(*recorded.alternative, port);
  EXPECT_LE(*recorded.alternative, port + 100);
  EXPECT_EQ(recorded.alternateReason, kAlternateReason);
  // Without a recovery service or a managed run of its own, the owner cannot be restarted.
  EXPECT_FALSE(recorded.restartOwnerAvailable);
  EXPECT_EQ(recorded.restartOwnerReason, kNoRestartOwnerReason);
  EXPECT_EQ(recorded.createdAt, clock);
  // A conflict lives for 900 seconds: recorded at 1,800,000,000, it expires at 1,800,000,900.
  EXPECT_EQ(recorded.expiresAt, clock + 900);
  EXPECT_NE(recorded.evidence.find("EADDRINUSE"), std::string::npos);

  // An owner first seen by the registration's own scan was not observed before.
  own(port + 1, kOwner + 1);
  auto fresh = clash(port + 1, project.path());
  const auto second = engine->register_capture(fresh);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(conflict(*second).safety.previouslyObserved);
  EXPECT_EQ(conflict(*second).safety.risk, ConflictRisk::Medium);
}

// The engine names an owner only if a single process holds the port and holds it over TCP alone.
// IPv4 and IPv6 sockets of one pid count as one owner, but a UDP socket rules the owner out even
// when it has the same pid.
TEST_F(EngineTest, TheOwnerIsOneTcpProcessOrNone) {
  struct Case {
    const char* name;
    std::vector<platform::Socket> sockets;
    bool owned;
  };
  // Both processes exist in all cases; the socket table alone decides who the owner is.
  fake.add_process(kOwner, testing::fake_facts("node", 1000, kStart, 400));
  fake.add_process(kOwner + 1, testing::fake_facts("node", 1000, kStart, 400));
  const auto v4 = platform::IpAddress::v4(127, 0, 0, 1);
  const std::vector<Case> cases = {
      {"IPv4 and IPv6 of one process", {testing::tcp_socket(v4, port, {kOwner}), testing::tcp_socket(testing::ipv6("::1"), port, {kOwner})}, true},
      {"TCP and UDP", {testing::tcp_socket(v4, port, {kOwner}), testing::udp_socket(v4, port, {kOwner})}, false},
      {"two processes", {testing::tcp_socket(v4, port, {kOwner}), testing::tcp_socket(testing::ipv6("::1"), port, {kOwner + 1})}, false},
      {"nobody", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.socket_table = c.sockets;
    // Switching off drops the conflicts. Without this the same command would only refresh the
    // record of the case before.
    ASSERT_TRUE(engine->enable(false));
    ASSERT_TRUE(engine->enable(true));
    const auto id = engine->register_capture(clash());
    ASSERT_TRUE(id) << id.error();
    const Conflict recorded = conflict(*id);
    EXPECT_EQ(recorded.owner.has_value(), c.owned);
    // With no single owner there is nothing that could be stopped, so the risk must be Blocked.
    if (!c.owned) EXPECT_EQ(recorded.safety.risk, ConflictRisk::Blocked);
  }
}

TEST_F(EngineTest, RegistrationRefusesWhatItCannotRecord) {
  own(port);
  auto no_port = clash();
  no_port.error = "something went wrong\n";
  auto succeeded = clash();
  succeeded.exitCode = 0;
  EXPECT_EQ(engine->register_capture(no_port).error(), kNoPort);
  EXPECT_EQ(engine->register_capture(succeeded).error(), capture::kSucceededRefused);
  ASSERT_TRUE(engine->enable(false));
  // Counted before the call, so that an unchanged number afterwards shows that the refusal came
  // ahead of any look at processes.
  const std::size_t queries = fake.facts_queries.size();
  EXPECT_EQ(engine->register_capture(clash()).error(), kCaptureWhileOff);
  EXPECT_EQ(fake.facts_queries.size(), queries) << "refused before any scan";
  EXPECT_EQ(engine->observe_launch(clash(), {kOwner, kStart}).error(), kLaunchWhileOff);
  ASSERT_TRUE(engine->enable(true));
  // The switch is checked before the recovery service: the same notice was refused as off a moment
  // ago and now, switched on, fails for want of the service.
  EXPECT_EQ(engine->observe_launch(clash(), {kOwner, kStart}).error(), kNoRecovery);
  EXPECT_TRUE(engine->snapshot().value().conflicts.empty());
}

// A repeated command gets the same id back while its conflict is still Detected. The creation time
// stays, but the evidence is replaced and the expiry starts anew: created at 1,800,000,000 and
// repeated 100 seconds later, it expires at 1,800,001,000.
TEST_F(EngineTest, TheSameCommandAgainRefreshesItsDetectedConflict) {
  own(port);
  const auto first = engine->register_capture(clash());
  ASSERT_TRUE(first);
  clock += 100;
  auto again = clash();
  again.error = fmt::format("again: EADDRINUSE 127.0.0.1:{}\n", port);
  EXPECT_EQ(engine->register_capture(again), first);
  EXPECT_EQ(conflict(*first).createdAt, clock - 100);
  EXPECT_EQ(conflict(*first).expiresAt, clock + 900);
  EXPECT_TRUE(conflict(*first).evidence.starts_with("again:"));

  // From another directory it is another conflict; so it is once the first has moved on.
  const fs::path other = project.make_dir("packages/web");
  // Command and port are the same as before, so the working directory alone makes this a new
  // conflict.
  const auto elsewhere = engine->register_capture(clash(port, other));
  ASSERT_TRUE(elsewhere);
  EXPECT_NE(*elsewhere, *first);
  (*engine->store().lock())->records.at(*first).conflict.status = Status::Failed;
  // The first record is now Failed and the second belongs to another directory, so no Detected
  // record matches and a third one is made.
  const auto after = engine->register_capture(clash());
  ASSERT_TRUE(after);
  EXPECT_NE(*after, *first);
}

TEST_F(EngineTest, ThirtyTwoConflictsAreTheMostAndADuplicateStillRefreshes) {
  own(port);
  std::string first;
  for (int i = 0; i < 32; ++i) {
    auto capture = clash();
    // The extra argument makes each command different; without it all 32 registrations would
    // refresh one record.
    capture.argv.push_back(fmt::format("--mode=m{}", i));
    auto id = engine->register_capture(capture);
    ASSERT_TRUE(id) << i << ": " << id.error();
    if (i == 0) first = *id;
  }
  auto another = clash();
  another.argv.push_back("--mode=other");
  EXPECT_EQ(engine->register_capture(another).error(), kTooMany);
  // The same command as the loop's first. A refresh adds no record, so the full store does not
  // stand in its way.
  auto duplicate = clash();
  duplicate.argv.push_back("--mode=m0");
  EXPECT_EQ(engine->register_capture(duplicate), first);
}

TEST_F(EngineTest, NextPortLooksAtTheHundredPortsAboveAndNoFurther) {
  // Above the highest port the range is empty; the search must not wrap round to low numbers.
  EXPECT_EQ(next_port(65'535, {}), std::nullopt);
  // The scan's entries count as taken whatever the bind test says.
  std::vector<records::PortEntry> taken;
  // The counter is wider than a port on purpose: a 16-bit one would go from 65,535 back to 0 and
  // the loop would not end.
  for (unsigned p = 65'501; p <= 65'535; ++p) {
    records::PortEntry entry;
    entry.port = static_cast<std::uint16_t>(p);
    entry.protocol = "TCP";
    taken.push_back(entry);
  }
  EXPECT_EQ(next_port(65'500, taken), std::nullopt) << "65,501 to 65,535 only";
  // Frees 65,501 in the table, the one candidate left.
  taken.erase(taken.begin(), taken.begin() + 1);
  const auto found = next_port(65'500, taken);
  // No result is accepted too, since a real process on this machine may hold 65,501 and fail the
  // bind test.
  if (found) EXPECT_EQ(*found, 65'501);
  std::vector<records::PortEntry> one(1);
  one[0].port = static_cast<std::uint16_t>(port + 1);
  // A UDP entry blocks the number as well: port + 1 passed the bind test in SetUp, yet the
  // suggestion has to lie above it.
  one[0].protocol = "UDP";
  const auto above = next_port(port, one);
  ASSERT_TRUE(above);
  EXPECT_GT(*above, port + 1);
}

TEST_F(EngineTest, ADetectedConflictExpiresAndGoesWhileAnActiveOneNeverExpires) {
  own(port);
  const auto waiting = engine->register_capture(clash());
  auto other = clash();
  // The extra argument keeps this from being a refresh of the first conflict.
  other.argv.push_back("--open");
  const auto busy = engine->register_capture(other);
  ASSERT_TRUE(waiting && busy);
  (*engine->store().lock())->records.at(*busy).conflict.status = Status::Resolving;

  // The expiry is the start plus 900, and the boundary belongs to it: at 899 seconds the conflict
  // is still Detected, at exactly 900 it is Expired.
  clock += 899;
  EXPECT_EQ(listed(*waiting)->status, Status::Detected);
  clock += 1;
  EXPECT_EQ(listed(*waiting)->status, Status::Expired);
  EXPECT_EQ(listed(*waiting)->message, kExpiredMessage);
  // An expired record stays listed for a while but takes no more actions.
  EXPECT_EQ(engine->act(*waiting, Action::Retry, false, std::nullopt).error(), actions::kNotAwaiting);
  // Now 960 seconds after the start, the last second at which the record is kept; at 961 it is
  // gone.
  clock += 60;
  EXPECT_TRUE(listed(*waiting)) << "kept until 60 s past its expiry";
  clock += 1;
  EXPECT_FALSE(listed(*waiting));

  // Far beyond expiry and the extra minute. The status Resolving protects the record, because an
  // action at work still needs it and its capture.
  clock += 100'000;
  ASSERT_TRUE(listed(*busy));
  EXPECT_EQ(listed(*busy)->status, Status::Resolving);
  EXPECT_TRUE((*engine->store().lock())->records.at(*busy).capture) << "its capture stays too";
}

TEST_F(EngineTest, SwitchingOffDropsTheConflictsAndOnNeedsTheCaptureSocket) {
  own(port);
  ASSERT_TRUE(engine->register_capture(clash()));
  ASSERT_TRUE(engine->enable(false));
  const auto snapshot = engine->snapshot().value();
  EXPECT_FALSE(snapshot.enabled);
  EXPECT_TRUE(snapshot.conflicts.empty());
  EXPECT_EQ(snapshot.setupCommand, "export KELVANE_BIN='/k'");
  EXPECT_EQ(snapshot.connectionError, std::nullopt);

  // An engine without its capture socket. Switching on fails, for no wrapper could reach it, while
  // switching off still works and the connection error shows in the snapshot.
  auto unconnected = Autopilot::create(scanner, "", nullptr);
  unconnected->set_connection_error(ipc::kRootRefused);
  EXPECT_EQ(unconnected->enable(true).error(), kShellUnavailable);
  EXPECT_TRUE(unconnected->enable(false));
  EXPECT_EQ(unconnected->snapshot().value().connectionError, ipc::kRootRefused);

  // While an action holds the operation lock nothing switches and nothing else acts.
  std::unique_lock operation(engine->operation_lock());
  EXPECT_EQ(engine->enable(true).error(), kEnableBusy);
  // Not even Ignore passes, though it succeeds for an unknown id when the lock is free, so the
  // lock is tested first.
  EXPECT_EQ(engine->act("any", Action::Ignore, false, std::nullopt).error(), actions::kAnotherAction);
}

TEST_F(EngineTest, SnapshotsListTheNewestFirst) {
  own(port);
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto capture = clash();
    capture.argv.push_back(fmt::format("--mode=m{}", i));
    ids.push_back(engine->register_capture(capture).value());
    // Distinct creation times give the order something to go by: the conflicts are made at 0, 5
    // and 10 seconds, and the one from second 10 comes first.
    clock += 5;
  }
  const auto conflicts = engine->snapshot().value().conflicts;
  ASSERT_EQ(conflicts.size(), 3u);
  EXPECT_EQ(conflicts[0].id, ids[2]);
  EXPECT_EQ(conflicts[2].id, ids[0]);
}

// These refusals come before the engine has begun to act, so the record stays Detected and no
// signal goes out. Failures on the stopping path are different: they are written into the record.
TEST_F(EngineTest, ActionsAreRefusedInTheirOrderBeforeAnythingIsTouched) {
  own(port);
  const std::string id = engine->register_capture(clash()).value();
  struct Case {
    const char* name;
    Action action;
    bool approved;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"force before a graceful attempt, even approved", Action::ForceRetry, true, actions::kForceNotOffered},
      {"restart owner without confirmation", Action::RestartOwner, false, actions::kConfirmationRequired},
      {"an unknown conflict", Action::KillRetry, true, actions::kNoConflict},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the case about an unknown conflict uses a made-up id; the others must fail although the
    // conflict exists.
    const std::string target = c.refusal == actions::kNoConflict ? "missing" : id;
    EXPECT_EQ(engine->act(target, c.action, c.approved, std::nullopt).error(), c.refusal);
    EXPECT_EQ(conflict(id).status, Status::Detected);
    EXPECT_TRUE(fake.signals_sent.empty());
  }

  // "ignore" asks nothing of the engine's state: an unknown id, or switched off, both succeed.
  EXPECT_TRUE(engine->act("missing", Action::Ignore, false, std::nullopt));
  ASSERT_TRUE(engine->enable(false));
  // Switching off has also dropped the record, so kDisabled rather than kNoConflict shows that the
  // switch is looked at before the id.
  EXPECT_EQ(engine->act(id, Action::KillRetry, true, std::nullopt).error(), actions::kDisabled);
  EXPECT_TRUE(engine->act(id, Action::Ignore, false, std::nullopt));
}

TEST_F(EngineTest, EightRunningRetriesRefuseEverythingButIgnore) {
  own(port);
  const std::string id = engine->register_capture(clash()).value();
  {
    // The lock is held for this block only, since the calls to act and snapshot after it need the
    // store too.
    auto store = engine->store().lock();
    for (int i = 0; i < 8; ++i) {
      capture::Capture sleeper = clash();
      // A sleep of 30 seconds keeps all eight running while the refusals are checked.
      sleeper.argv = {"sleep", "30"};
      sleeper.executable = "/bin/sleep";
      auto run = ManagedRun::spawn(sleeper);
      ASSERT_TRUE(run) << run.error();
      // Noted at once, so that TearDown kills this run even if a later step of the test fails.
      started.push_back((*run)->pid());
      (*store)->runs.push_back(*run);
    }
  }
  // Approval is given throughout, so a missing confirmation cannot be the reason for a refusal.
  for (const Action action : {Action::KillRetry, Action::Retry, Action::Alternate, Action::RestartOwner})
    EXPECT_EQ(engine->act(id, action, true, std::nullopt).error(), actions::kEightRunning);
  EXPECT_TRUE(engine->act(id, Action::Ignore, false, std::nullopt));
  // Ignore took away the conflict itself; the running retries are not tied to it.
  EXPECT_TRUE(engine->snapshot().value().conflicts.empty());
  EXPECT_EQ((*engine->store().lock())->runs.size(), 8u) << "the runs go on";
}

TEST_F(EngineTest, ARecoveryOperationInProgressRefusesEveryActionButRestartOwner) {
  testing::TempDir data;
  auto recovery = recovery::Recovery::create(data.path() / "port-timeline.sqlite", scanner, nullptr);
  auto attached = Autopilot::create(scanner, "", recovery, [this] { return clock; });
  ASSERT_TRUE(attached->enable(true));
  // Holds the recovery service's operation lock until the test ends, as a recovery at work would.
  const auto busy = recovery->try_operation();
  ASSERT_TRUE(busy.owns_lock());
  // The id is unknown and Ignore would normally accept that, so the answer shows that the recovery
  // lock is checked ahead of the lookup.
  for (const Action action : {Action::Ignore, Action::KillRetry, Action::Retry})
    EXPECT_EQ(attached->act("missing", action, true, std::nullopt).error(), actions::kAnotherRecovery);
  // The owner restart leaves that lock to the restart itself and goes on to its own checks.
  EXPECT_EQ(attached->act("missing", Action::RestartOwner, true, std::nullopt).error(), actions::kNoConflict);
}

// Between capture and action the port may change hands, so the engine must look again before it
// sends a signal. Each case changes the situation after registration, or withholds the approval,
// and expects the reason in the record, the status Failed and no signal sent.
TEST_F(EngineTest, TheStoppingPathChecksTheOwnerAfreshAndFailsTheRecord) {
  struct Case {
    const char* name;
    std::function<void()> change;  // made after the conflict was recorded
    bool approved;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"a UDP socket joined the port", [&] {
         // The pid is that of this case's own owner, the first that ++owner yields. The process
         // holding the port is thus unchanged and the UDP socket alone causes the refusal.
         sockets.push_back(testing::udp_socket(platform::IpAddress::v4(127, 0, 0, 1), port, {kOwner + 101}));
         fake.socket_table = sockets;
       }, true, actions::kUdpShared},
      {"another process holds the port", [&] {
         // The old owner still runs but no longer holds the port. Stopping it would hit a process
         // that has nothing to do with the clash any more.
         sockets.clear();
         own(port, kOwner + 7);
       }, true, actions::kOwnerChanged},
      {"not seen before and not confirmed", [] {}, false,
       std::string(actions::kConfirmationPrefix) + classifier::kDevServer + " " + classifier::kNotObserved},
  };
  // Raised before each use, so the cases get kOwner + 101, + 102 and + 103.
  std::uint32_t owner = kOwner + 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sockets.clear();
    fake.processes.clear();
    // A pid of its own: the scans of earlier cases saw theirs.
    own(port, ++owner);
    // Off and on again drops the record of the case before, so this registration makes a new one.
    ASSERT_TRUE(engine->enable(false));
    ASSERT_TRUE(engine->enable(true));
    const std::string id = engine->register_capture(clash()).value();
    c.change();
    const auto acted = engine->act(id, Action::KillRetry, c.approved, std::nullopt);
    ASSERT_FALSE(acted);
    EXPECT_EQ(acted.error(), c.failure);
    EXPECT_EQ(conflict(id).status, Status::Failed);
    EXPECT_EQ(conflict(id).message, c.failure);
    // The record also keeps which action failed, not just why.
    EXPECT_EQ(conflict(id).recoveryAction, Action::KillRetry);
    EXPECT_TRUE(fake.signals_sent.empty());
  }
}

// Every action that runs the captured command again refuses one whose directory was replaced
// since it was captured, before anything is stopped or started, as for a directory that is gone;
// the replacement holds the same command.
TEST_F(EngineTest, ACommandWhoseDirectoryWasReplacedIsNotRunAgain) {
  own(port);
  seen_before();
  // Puts a working copy of the command into a directory. The path exists and can be run after the
  // replacement too, so a mere check for existence would let it through.
  const auto place_command = [&](const fs::path& directory) {
    fs::create_directories(directory);
    fs::copy_file(script, directory / "vite");
  };
  const struct Case {
    const char* name;
    std::function<void(const fs::path&)> replace;
  } cases[] = {
      {"moved away, a link to another directory in its place",
       [&](const fs::path& app) {
         const fs::path other = app.string() + "-other";
         place_command(other);
         // The original has to leave its path first, as the link takes that same name.
         fs::rename(app, app.string() + "-before");
         fs::create_directory_symlink(other, app);
       }},
      {"deleted and made again under its path",
       [&](const fs::path& app) {
         // Made while the first still stands, so it cannot be given the same inode.
         const fs::path again = app.string() + "-again";
         place_command(again);
         fs::remove_all(app);
         fs::rename(again, app);
       }},
  };
  testing::TempDir places;
  int index = 0;
  for (const auto& c : cases) {
    // Two replacements with three actions make six rounds. Each has a directory of its own, app-0
    // to app-5, because a round leaves its directory replaced.
    for (const Action action : {Action::KillRetry, Action::Retry, Action::Alternate}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, json::enum_text(action)));
      const fs::path app = places.path() / fmt::format("app-{}", index++);
      place_command(app);
      capture::Capture captured = clash();
      captured.cwd = app.string();
      captured.executable = (app / "vite").string();
      const std::string id = engine->register_capture(captured).value();
      c.replace(app);
      // Approval and the current suggestion are both given, so that the replaced directory is the
      // only ground left for a refusal.
      const auto refused = engine->act(id, action, true, conflict(id).alternative);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error(), capture::kPathsMissing);
      const Conflict after = conflict(id);
      // Still Detected and without steps: the directory is checked before the action changes
      // anything in the record.
      EXPECT_EQ(after.status, Status::Detected);
      EXPECT_TRUE(after.steps.empty());
      EXPECT_FALSE(after.launchedPid);
      EXPECT_TRUE(fake.signals_sent.empty());
      EXPECT_TRUE((*engine->store().lock())->runs.empty());
    }
  }
}

TEST_F(EngineTest, ABlockedOwnerIsNeverStoppedEvenApproved) {
  own(port, 3, 0);  // root's, and a pid below 5
  const std::string id = engine->register_capture(clash()).value();
  EXPECT_EQ(conflict(id).safety.risk, ConflictRisk::Blocked);
  // Approval can stand in for a missing earlier sighting, but it does not lift the Blocked rating.
  EXPECT_EQ(engine->act(id, Action::KillRetry, true, std::nullopt).error(), classifier::kProtected);
  EXPECT_EQ(conflict(id).status, Status::Failed);
  EXPECT_TRUE(fake.signals_sent.empty());
}

TEST_F(EngineTest, AlternateNeedsTheCurrentSuggestionAndARewritableCommand) {
  own(port);
  const std::string id = engine->register_capture(clash()).value();
  const auto suggested = conflict(id).alternative.value();
  // The caller must name the port it was shown. Leaving it out is treated like naming a different
  // one, so a stale choice is not carried out.
  EXPECT_EQ(engine->act(id, Action::Alternate, false, std::nullopt).error(), actions::kSuggestionChanged);
  EXPECT_EQ(engine->act(id, Action::Alternate, false, static_cast<std::uint16_t>(suggested + 1)).error(),
            actions::kSuggestionChanged);
  // Failed is not final here: the same record takes the next attempt below.
  EXPECT_EQ(conflict(id).status, Status::Failed);

  // The suggestion taken meanwhile: a new one above it, nothing stopped.
  fake.add_process(kOwner + 2, testing::fake_facts("python3", 1000, kStart, 400));
  // The suggested port now has another holder in the fake's table, although a bind test on the
  // real machine could still succeed.
  sockets.push_back(testing::tcp_socket(platform::IpAddress::v4(127, 0, 0, 1), suggested, {kOwner + 2}));
  fake.socket_table = sockets;
  EXPECT_EQ(engine->act(id, Action::Alternate, false, suggested).error(),
            fmt::format(fmt::runtime(actions::kAlternateTaken), suggested));
  ASSERT_TRUE(conflict(id).alternative);
  // The refusal leaves a replacement in the record, so the caller can try again with the new port.
  EXPECT_GT(*conflict(id).alternative, suggested);
  EXPECT_TRUE(fake.signals_sent.empty());
}

TEST_F(EngineTest, SlowAnOwnerThatKeepsThePortEndsForceRequiredAndAForcedStopRetries) {
  own(port);
  seen_before();
  const std::string id = engine->register_capture(clash()).value();
  ASSERT_EQ(conflict(id).safety.risk, ConflictRisk::Low);

  // SIGTERM is ignored; SIGKILL frees the port.
  fake.on_signal = [&](std::uint32_t pid, int signal) {
    // Both signals report success with 0, but only SIGKILL changes the fake. After SIGTERM the
    // port stays held, and the engine has to wait in vain.
    if (signal == SIGKILL && pid == kOwner) {
      sockets.clear();
      fake.socket_table = sockets;
      fake.processes.erase(kOwner);
    }
    return 0;
  };
  // An observed owner of Low risk needs no approval. The call itself succeeds although the port is
  // still held; the outcome is in the record as ForceRequired.
  ASSERT_TRUE(engine->act(id, Action::KillRetry, false, std::nullopt));
  const Conflict waited = conflict(id);
  EXPECT_EQ(waited.status, Status::ForceRequired);
  EXPECT_EQ(waited.message, actions::kForceRequired);
  EXPECT_EQ(waited.steps, std::vector<std::string>{fmt::format("Sent graceful termination to PID {}", kOwner)});
  EXPECT_EQ(fake.signals_sent, (std::vector<std::pair<std::uint32_t, int>>{{kOwner, SIGTERM}}));

  // The graceful attempt has made the forced one available, so the refusal is now about the
  // missing approval and no longer kForceNotOffered.
  EXPECT_EQ(engine->act(id, Action::ForceRetry, false, std::nullopt).error(), actions::kConfirmationRequired);
  // The forced stop frees the port and the command runs again; it exits at once here, so the
  // action fails with its exit and the last 8 lines of its output.
  const auto forced = engine->act(id, Action::ForceRetry, true, std::nullopt);
  ASSERT_FALSE(forced);
  EXPECT_EQ(forced.error(), "Command exited with exit status: 3. line 3\nline 4\nline 5\nline 6\nline 7\nline 8\nline 9\nline 10");
  const Conflict after = conflict(id);
  EXPECT_EQ(after.status, Status::Failed);
  // The steps of both actions add up in one record: the first is left from the graceful attempt,
  // the other three belong to the forced one.
  EXPECT_EQ(after.steps,
            (std::vector<std::string>{fmt::format("Sent graceful termination to PID {}", kOwner),
                                      fmt::format("Sent force termination to PID {}", kOwner),
                                      fmt::format("Confirmed port {} is free", port),
                                      "Retried the confirmed command with its captured working directory and environment"}));
  // The pid of the started command stays in the record although that command has already ended.
  EXPECT_TRUE(after.launchedPid);
  EXPECT_EQ(after.recoveryPort, port);
  EXPECT_EQ(after.retryCommand, (std::vector<std::string>{"vite", "--port", std::to_string(port)}));
  EXPECT_EQ(after.recoveryAction, Action::ForceRetry);
}

TEST_F(EngineTest, TheMaintenanceThreadLetsTheEngineGo) {
  auto alone = Autopilot::create(scanner, "", nullptr);
  Autopilot::start_maintenance(alone, 20ms);
  std::weak_ptr<Autopilot> weak = alone;
  // Drops the last reference outside the thread. A pass in progress may hold one for a moment,
  // hence the wait of up to 5 seconds instead of a check at once.
  alone.reset();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!weak.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(weak.expired());
}

// What the thread `tid` of this process is doing: "gone", "sleeping" (in a timed sleep) or "busy".
std::string thread_state(pid_t tid) {
  // The kernel removes the thread's directory when the thread ends, so a failed read counts as
  // gone.
  std::ifstream in(fmt::format("/proc/self/task/{}/syscall", tid));
  std::string first;
  if (!(in >> first)) return "gone";
  // A number while the thread waits in a system call, "running" otherwise.
  const bool in_sleep = first == std::to_string(SYS_clock_nanosleep) || first == std::to_string(SYS_nanosleep);
  // Waiting in any other system call, such as one for a lock, also counts as busy.
  return in_sleep ? "sleeping" : "busy";
}

// A pass that throws (here the clock, in the middle of the expiry pass) poisons the store; the
// thread goes on to its next period instead of ending.
TEST_F(EngineTest, AFailedMaintenancePassIsNotTheThreadsEnd) {
  own(port);
  // Stays 0 until the failing pass, then holds the id of the thread that ran it.
  std::atomic<pid_t> maintenance{0};
  // Atomic because the maintenance thread reads the time as well.
  std::atomic<std::uint64_t> now{clock};
  const pid_t test_thread = ::gettid();
  auto throwing = Autopilot::create(scanner, "", nullptr, [&]() -> std::uint64_t {
    // Throws once, and only off the test's own thread: exchange returns 0 the first time alone, so
    // the calls after it get the time as usual.
    if (::gettid() != test_thread && maintenance.exchange(::gettid()) == 0) throw std::runtime_error("clock failed");
    return now.load();
  });
  ASSERT_TRUE(throwing->enable(true));
  ASSERT_TRUE(throwing->register_capture(clash()));
  Autopilot::start_maintenance(throwing, 10ms);
  ASSERT_TRUE(kelvane::testing::eventually([&] { return maintenance.load() != 0; }, 60s));
  // Waits for either a sleep or the end of the thread, and the next expectation tells which it
  // was. Asking right after the throw could catch the thread still handling the failure.
  ASSERT_TRUE(kelvane::testing::eventually([&] { return thread_state(maintenance.load()) != "busy"; }, 60s));
  EXPECT_EQ(thread_state(maintenance.load()), "sleeping");
  EXPECT_FALSE(throwing->store().lock()) << "the failed pass poisoned the store";
}

}  // namespace
}  // namespace kelvane::autopilot
