// The scanner over a fake platform: filters, owners, marks, CPU shares, order and state.
#include "ports/scanner.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "support/fake_platform.hpp"

namespace kelvane::ports::scanner {
namespace {

using platform::IpAddress;
using testing::FakePlatform;
using testing::ipv6;
using testing::tcp_socket;
using testing::udp_socket;

const IpAddress kLoopback = IpAddress::v4(127, 0, 0, 1);
const IpAddress kAny = IpAddress::v4(0, 0, 0, 0);
constexpr std::uint64_t kSecond = 1'000'000'000;

// Builds the facts of one process. By default it belongs to uid 1000, the fixture's effective
// user, and so is one of our own. Passing nullopt for cpu leaves out the memory as well, like a
// process whose usage cannot be read.
platform::ProcessFacts facts(std::string name, std::uint32_t uid = 1000, std::uint64_t start = 1'700'000'000,
                             std::optional<std::uint64_t> cpu = 0, std::uint32_t parent = 1) {
  platform::ProcessFacts f;
  f.name = std::move(name);
  f.parentPid = parent;
  f.uid = uid;
  f.startSecond = start;
  if (cpu) {
    f.residentBytes = 8192;
    f.cpuNanoseconds = *cpu;
  }
  return f;
}

// Holds the fake platform that the scanners read from. Each test makes its own Scanner after
// setting the accounts it needs, because a scanner reads them once, when it is created.
class ScannerTest : public ::testing::Test {
 protected:
  ScannerTest() {
    fake.euid = 1000;
    fake.accounts = {{0, "root", "/bin/bash"}, {1000, "ann", "/bin/zsh"}};
  }
  // A failed scan is reported and then reads as an empty list, so a test that indexes the result
  // should check the size first. Tests that expect a failure call scanner.scan() themselves.
  std::vector<records::PortEntry> scan(Scanner& scanner) {
    auto entries = scanner.scan();
    EXPECT_TRUE(entries) << entries.error();
    return entries ? *entries : std::vector<records::PortEntry>{};
  }
  std::vector<std::string> ids(const std::vector<records::PortEntry>& entries) {
    std::vector<std::string> result;
    for (const auto& entry : entries) result.push_back(entry.id);
    return result;
  }
  FakePlatform fake;
};

TEST_F(ScannerTest, KeepsListeningTcpAndBoundUdpOnRealPorts) {
  // TCP sockets stay only while they listen, whereas UDP sockets stay in either state: 6000 is a
  // connected one and is kept next to 5353. Port 0 is dropped for both protocols.
  fake.socket_table = std::vector<platform::Socket>{
      tcp_socket(kLoopback, 3000, {}, platform::kTcpEstablished),
      tcp_socket(kLoopback, 3001, {}, platform::kTcpClose),  // bound, not listening
      tcp_socket(kLoopback, 0, {}),
      udp_socket(kAny, 0, {}),
      udp_socket(kAny, 5353, {}),
      tcp_socket(kLoopback, 3002, {}),
      [] { auto s = udp_socket(kAny, 6000, {}); s.state = platform::kTcpEstablished; return s; }(),
  };
  Scanner scanner;
  EXPECT_EQ(ids(scan(scanner)), (std::vector<std::string>{"TCP:127.0.0.1:3002:", "UDP:0.0.0.0:5353:", "UDP:0.0.0.0:6000:"}));
}

TEST_F(ScannerTest, EntriesWithoutReadableOwnerAreUnknownSystemAndProtected) {
  // Three ways to end without a readable owner: no holder at all, a holder without facts, and a
  // holder whose facts are refused.
  fake.socket_table = std::vector<platform::Socket>{tcp_socket(kLoopback, 80, {}), tcp_socket(kLoopback, 81, {77}),
                                                    tcp_socket(kLoopback, 82, {78})};
  fake.fail_process(78, EACCES);  // 77 has no facts at all: it ended after the socket read
  Scanner scanner;
  const auto entries = scan(scanner);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].id, "TCP:127.0.0.1:80:");
  EXPECT_FALSE(entries[0].pid);
  EXPECT_EQ(entries[1].id, "TCP:127.0.0.1:81:77");
  // The pid is known from the socket table even when the process behind it cannot be read, so it
  // stays in the entry and in the id.
  EXPECT_EQ(entries[1].pid, 77u);
  EXPECT_EQ(entries[2].pid, 78u);
  for (const records::PortEntry& entry : entries) {
    EXPECT_EQ(entry.process, "Unknown process");
    EXPECT_TRUE(entry.system && entry.isProtected && entry.permissionLimited) << entry.id;
    // Values that were not read stay absent instead of turning into zeros, which would look like
    // real readings.
    EXPECT_FALSE(entry.user || entry.startedAt || entry.parentPid || entry.memory || entry.cpu) << entry.id;
    EXPECT_FALSE(entry.restartable);
    EXPECT_EQ(entry.restartReason, records::kDefaultRestartReason);
    EXPECT_TRUE(entry.command.empty());
  }
}

TEST_F(ScannerTest, FactsOfAReadableOwner) {
  fake.socket_table = std::vector<platform::Socket>{tcp_socket(ipv6("::1"), 5173, {812})};
  fake.add_process(812, facts("node", 1000, 1'700'000'000, 5 * kSecond, 640));
  Scanner scanner;
  const auto entries = scan(scanner);
  ASSERT_EQ(entries.size(), 1u);
  const records::PortEntry& e = entries[0];
  EXPECT_EQ(e.id, "TCP:::1:5173:812");
  EXPECT_EQ(e.address, "::1");
  EXPECT_EQ(e.protocol, "TCP");
  EXPECT_EQ(e.process, "node");
  EXPECT_EQ(e.parentPid, 640u);
  EXPECT_EQ(e.user, "ann");
  EXPECT_EQ(e.startedAt, 1'700'000'000u);
  EXPECT_EQ(e.memory, 8192u);
  EXPECT_EQ(e.cpu, 0.0f);  // first sighting
  EXPECT_FALSE(e.system);
  EXPECT_FALSE(e.isProtected);
  EXPECT_FALSE(e.permissionLimited);
  // Absent because nothing has inspected the process yet; the scan itself does not look it up.
  EXPECT_FALSE(e.metadataAccess);
}

TEST_F(ScannerTest, SystemAndProtectedMarks) {
  struct Case {
    std::uint32_t pid;
    platform::ProcessFacts facts;
    bool system;
    bool is_protected;
  };
  fake.pid = 4242;
  // The two marks are separate. Another user's process gets both, while a protected name, a low
  // pid or our own pid gives only the protected mark.
  const Case cases[] = {
      {100, facts("node"), false, false},
      {101, facts("node", 0), true, true},               // another user, whatever the name
      {102, facts("WindowServer"), false, true},
      {103, facts("SYSTEMD"), false, true},
      {3, facts("node"), false, true},
      {4242, facts("kelvane"), false, true},              // the application itself
      {104, facts("systemd-resolve"), false, false},
  };
  std::vector<platform::Socket> sockets;
  // Ports rise with the table, so the entries, which come sorted by port, line up with the cases
  // by index.
  std::uint16_t port = 1000;
  for (const Case& c : cases) {
    fake.add_process(c.pid, c.facts);
    sockets.push_back(tcp_socket(kLoopback, port++, {c.pid}));
  }
  fake.socket_table = sockets;
  Scanner scanner;
  const auto entries = scan(scanner);
  // Has to hold before the loop, which uses one index for both lists.
  ASSERT_EQ(entries.size(), std::size(cases));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].system, cases[i].system) << cases[i].pid;
    EXPECT_EQ(entries[i].isProtected, cases[i].is_protected) << cases[i].pid;
  }
}

TEST_F(ScannerTest, ZeroParentAndStartReadAsAbsent) {
  fake.socket_table = std::vector<platform::Socket>{udp_socket(kAny, 68, {9})};
  fake.add_process(9, facts("dhclient", 1000, 0, 5 * kSecond, 0));
  Scanner scanner;
  // The first scan would leave a sample behind if the process had an identity. With the clock
  // moved on by a second, the next scan would then give a share, so the missing value below proves
  // that no sample was taken.
  scan(scanner);
  fake.clock_nanoseconds += kSecond;
  const auto entries = scan(scanner);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_FALSE(entries[0].parentPid);
  EXPECT_FALSE(entries[0].startedAt);
  EXPECT_FALSE(entries[0].cpu);  // no start second: no identity, no sample, no share
  // Memory needs no earlier sample, so it is reported even without a start second.
  EXPECT_EQ(entries[0].memory, 8192u);
  EXPECT_TRUE(scanner.seen_identities().empty());
}

TEST_F(ScannerTest, UserNamesFollowTheDatabaseFilter) {
  // Besides plain accounts the table holds ones that must not give a name: two by their shell, one
  // by its high uid, one whose name is already taken by uid 5, and a second name for uid 7, where
  // the first stays.
  fake.accounts = {
      {0, "root", "/bin/bash"},       {1, "daemon", "/usr/sbin/nologin"}, {2, "bin", "/bin/false"},
      {3, "uucp", "/usr/lib/uucp/uucico"}, {70000, "big", "/bin/sh"},   {5, "first", "/bin/sh"},
      {6, "first", "/bin/sh"},        {7, "seven", "/bin/sh"},            {7, "alias", "/bin/sh"},
  };
  // A uid without a usable name reads as its number. 1234 is not in the accounts at all.
  const std::pair<std::uint32_t, const char*> cases[] = {
      {0, "root"}, {1, "daemon"}, {2, "2"}, {3, "3"}, {70000, "70000"}, {5, "first"}, {6, "6"}, {7, "seven"}, {1234, "1234"},
  };
  std::vector<platform::Socket> sockets;
  // The pid serves as the port too, which keeps the sorted entries in the order of the cases.
  std::uint32_t pid = 100;
  for (const auto& [uid, name] : cases) {
    fake.add_process(pid, facts("x", uid));
    sockets.push_back(tcp_socket(kLoopback, static_cast<std::uint16_t>(pid), {pid}));
    ++pid;
  }
  fake.socket_table = sockets;
  Scanner scanner;
  fake.accounts.clear();  // read once, at creation
  const auto entries = scan(scanner);
  ASSERT_EQ(entries.size(), std::size(cases));
  for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].user, cases[i].second) << cases[i].first;
}

TEST_F(ScannerTest, OneEntryPerIdOnePerHolder) {
  // An entry is known by protocol, address, port and pid. The three mentions of pid 7 on port 8080
  // therefore become one entry, while the one UDP socket becomes three, one for each holder.
  fake.socket_table = std::vector<platform::Socket>{
      tcp_socket(kLoopback, 8080, {7, 7}),      // two descriptors of one process
      udp_socket(kAny, 9000, {1, 2, 3}),        // one socket, three holders
      tcp_socket(kLoopback, 8080, {7}),         // SO_REUSEPORT twin of the first
  };
  for (std::uint32_t pid : {1u, 2u, 3u, 7u}) fake.add_process(pid, facts("p" + std::to_string(pid)));
  Scanner scanner;
  EXPECT_EQ(ids(scan(scanner)), (std::vector<std::string>{"TCP:127.0.0.1:8080:7", "UDP:0.0.0.0:9000:1",
                                                          "UDP:0.0.0.0:9000:2", "UDP:0.0.0.0:9000:3"}));
}

TEST_F(ScannerTest, SortedByPortThenIdBytes) {
  fake.socket_table = std::vector<platform::Socket>{
      udp_socket(kAny, 443, {}),
      tcp_socket(ipv6("::"), 443, {}),
      tcp_socket(kAny, 443, {999}),
      tcp_socket(kAny, 443, {1234}),
      tcp_socket(kAny, 80, {}),
      tcp_socket(kAny, 443, {}),
  };
  Scanner scanner;
  // Ports compare as numbers, so 80 comes before 443. Ids compare byte by byte: the id without a
  // pid is the beginning of the others and comes first, 1234 precedes 999 because '1' is below
  // '9', and "TCP::::443:" follows the IPv4 ids because ':' is above '0'.
  EXPECT_EQ(ids(scan(scanner)), (std::vector<std::string>{"TCP:0.0.0.0:80:", "TCP:0.0.0.0:443:", "TCP:0.0.0.0:443:1234",
                                                          "TCP:0.0.0.0:443:999", "TCP::::443:", "UDP:0.0.0.0:443:"}));
}

TEST_F(ScannerTest, CpuShareOverTheIntervalBetweenScans) {
  // In port order, entries 0 and 1 belong to pid 10 and entry 2 to pid 20.
  fake.socket_table = std::vector<platform::Socket>{tcp_socket(kLoopback, 3000, {10}), tcp_socket(kLoopback, 3001, {10}),
                                                    tcp_socket(kLoopback, 4000, {20})};
  fake.add_process(10, facts("busy", 1000, 1'700'000'000, 10 * kSecond));
  fake.add_process(20, facts("calm", 1000, 1'700'000'000, 10 * kSecond));
  Scanner scanner;
  auto entries = scan(scanner);
  EXPECT_EQ(entries[0].cpu, 0.0f);
  EXPECT_EQ(entries[2].cpu, 0.0f);

  fake.clock_nanoseconds += 2 * kSecond;
  fake.add_process(10, facts("busy", 1000, 1'700'000'000, 14 * kSecond));  // two cores for two seconds
  fake.add_process(20, facts("calm", 1000, 1'700'000'000, 10 * kSecond + kSecond / 2));
  entries = scan(scanner);
  // The share is processor time used over time passed, in percent of one core: 14 - 10 is 4
  // seconds used in 2, so 200. It is not capped at 100. For pid 20 half a second in 2 gives 25.
  EXPECT_FLOAT_EQ(*entries[0].cpu, 200.0f);
  EXPECT_FLOAT_EQ(*entries[1].cpu, 200.0f);  // same identity, same sample
  EXPECT_FLOAT_EQ(*entries[2].cpu, 25.0f);

  fake.clock_nanoseconds += kSecond;
  // The counter falls from 14 seconds to 1. Subtracting unsigned values would wrap to a huge
  // share, so a fall has to read as 0.
  fake.add_process(10, facts("busy", 1000, 1'700'000'000, 1 * kSecond));  // went down
  EXPECT_EQ(scan(scanner)[0].cpu, 0.0f);

  // A new process on the same pid starts from no sample.
  fake.clock_nanoseconds += kSecond;
  // The start second differs, so this is another identity. Measured against the old sample of 10.5
  // seconds it would show 79.5 seconds used in one, a share of 7950.
  fake.add_process(20, facts("calm", 1000, 1'700'000'999, 90 * kSecond));
  EXPECT_EQ(scan(scanner)[2].cpu, 0.0f);
}

TEST_F(ScannerTest, SamplesOfVanishedOwnersArePruned) {
  fake.socket_table = std::vector<platform::Socket>{tcp_socket(kLoopback, 3000, {10})};
  fake.add_process(10, facts("p", 1000, 1'700'000'000, 1 * kSecond));
  Scanner scanner;
  scan(scanner);
  // A scan that succeeds and finds no sockets is what drops the sample; a failed scan does not, as
  // the next test shows.
  fake.socket_table = std::vector<platform::Socket>{};
  EXPECT_TRUE(scan(scanner).empty());
  // Back again: its old sample is gone, so this is a first sighting.
  fake.socket_table = std::vector<platform::Socket>{tcp_socket(kLoopback, 3000, {10})};
  fake.clock_nanoseconds += kSecond;
  fake.add_process(10, facts("p", 1000, 1'700'000'000, 2 * kSecond));
  // With the old sample still there this would be one second used in one second, so 100.
  EXPECT_EQ(scan(scanner)[0].cpu, 0.0f);
}

TEST_F(ScannerTest, FailedReadReportsAndLeavesStateAlone) {
  fake.socket_table = std::vector<platform::Socket>{tcp_socket(kLoopback, 3000, {10})};
  fake.add_process(10, facts("p", 1000, 1'700'000'000, 1 * kSecond));
  Scanner scanner;
  scan(scanner);
  // The error is set in place of the table, as if the platform could not read its sockets.
  fake.socket_table = std::unexpected(platform::SystemError::with_message(EACCES, "Failed to list processes"));
  const auto failed = scanner.scan();
  ASSERT_FALSE(failed);
  // The platform's own message stands in the middle of the scanner's text, so the cause reaches
  // the reader.
  EXPECT_EQ(failed.error(),
            "Unable to inspect local sockets: Failed to list processes. Some sockets may require permission from their owner.");
  EXPECT_EQ(scanner.seen_identities().size(), 1u);
  // The sample from before the failure still counts.
  fake.socket_table = std::vector<platform::Socket>{tcp_socket(kLoopback, 3000, {10})};
  fake.clock_nanoseconds += kSecond;
  fake.add_process(10, facts("p", 1000, 1'700'000'000, kSecond + kSecond / 10));
  // A tenth of a second used in one second gives 10. Had the failure cleared the samples, this
  // would be a first sighting with 0.
  EXPECT_FLOAT_EQ(*scan(scanner)[0].cpu, 10.0f);
}

TEST_F(ScannerTest, SeenIdentitiesStartAgainPastTheLimit) {
  std::vector<platform::Socket> sockets;
  // One process more than the limit. They carry no processor time, as only their identities matter
  // here.
  for (std::uint32_t pid = 100; pid < 100 + kSeenIdentityLimit + 1; ++pid) {
    fake.add_process(pid, facts("p", 1000, 1'700'000'000, std::nullopt));
    sockets.push_back(udp_socket(kLoopback, static_cast<std::uint16_t>(pid), {pid}));
  }
  fake.socket_table = sockets;
  Scanner scanner;
  scan(scanner);
  // The limit does not cut a scan short: identities found by one scan stay together, even if that
  // takes the set past it.
  EXPECT_EQ(scanner.seen_identities().size(), kSeenIdentityLimit + 1);  // grows past it first

  fake.socket_table = std::vector<platform::Socket>{udp_socket(kLoopback, 50, {50})};
  fake.add_process(50, facts("late", 1000, 1'700'000'050));
  scan(scanner);
  // The set was over the limit when this scan ran, so it started again and holds only what this
  // scan found, as a pid with its start second.
  EXPECT_EQ(scanner.seen_identities(), (IdentitySet{{50, 1'700'000'050}}));

  fake.socket_table = std::vector<platform::Socket>{udp_socket(kLoopback, 51, {51})};
  fake.add_process(51, facts("later", 1000, 1'700'000'051));
  scan(scanner);
  EXPECT_EQ(scanner.seen_identities().size(), 2u);  // below the limit: it only grows
}

// A pid taken again within the same second is told apart by the ticks the later scan keeps.
TEST_F(ScannerTest, SeenIdentitiesKeepTheirStartTicks) {
  auto first = facts("p", 1000, 1'700'000'000);
  first.startTicks = 4'200;
  fake.add_process(10, first);
  fake.socket_table = std::vector<platform::Socket>{tcp_socket(kLoopback, 3000, {10})};
  Scanner scanner;
  scan(scanner);
  // Both parts of the identity have to match. Another second or another pid gives nullopt, not the
  // ticks of a near match.
  EXPECT_EQ(scanner.seen_start_ticks({10, 1'700'000'000}), 4'200u);
  EXPECT_EQ(scanner.seen_start_ticks({10, 1'700'000'001}), std::nullopt);
  EXPECT_EQ(scanner.seen_start_ticks({11, 1'700'000'000}), std::nullopt);

  auto reused = first;
  reused.startTicks = 4'250;
  // Pid and start second are unchanged, so for the set this is the same identity. The ticks of the
  // later scan replace the earlier ones, 4250 for 4200.
  fake.add_process(10, reused);
  scan(scanner);
  EXPECT_EQ(scanner.seen_start_ticks({10, 1'700'000'000}), 4'250u);
}

TEST_F(ScannerTest, ScanFreshSharesTheState) {
  fake.socket_table = std::vector<platform::Socket>{tcp_socket(kLoopback, 3000, {10})};
  fake.add_process(10, facts("p", 1000, 1'700'000'000, 1 * kSecond));
  Scanner scanner;
  // Leaves the sample that the plain scan below measures against: half a second used in one second
  // gives 50. With separate states the result would be 0.
  ASSERT_TRUE(scanner.scan_fresh());
  fake.clock_nanoseconds += kSecond;
  fake.add_process(10, facts("p", 1000, 1'700'000'000, kSecond + kSecond / 2));
  EXPECT_FLOAT_EQ(*scan(scanner)[0].cpu, 50.0f);
  EXPECT_EQ(scanner.seen_identities().size(), 1u);
}


// What later steps set on an entry (metadata, launch, project, restart), all of it, so that a list
// handed back carries a value in every member.
void set_everything(records::PortEntry& entry) {
  entry.metadataAccess = records::MetadataAccess{records::AccessState::Available, records::AccessState::Available,
                                                 records::AccessState::PermissionDenied};
  records::DisplayLaunchContext launch;
  launch.id = "launch-1";
  launch.command = "npm run dev";
  launch.args = {"run", "dev"};
  entry.launch = launch;
  records::ProjectIdentity project;
  project.name = "shop";
  project.rootPath = "/home/ann/shop";
  entry.project = project;
  entry.serviceName = "web";
  // Lengthened, not replaced, so the string also has to grow past what the scan stored.
  entry.id += "-changed-with-a-longer-text-than-before";
  entry.port = 1;
  entry.protocol = "SCTP";
  entry.address = "fe80::1234:5678:9abc:def0";
  entry.pid = 424242;
  entry.process = "a process name longer than the small buffer";
  entry.command = {"node", "--inspect", "server.js"};
  entry.executable = "/usr/bin/node";
  entry.cwd = "/home/ann/shop";
  entry.parentPid = 99;
  entry.user = "someone";
  entry.startedAt = 5;
  entry.memory = 6;
  entry.cpu = 7.5f;
  // The marks are turned over instead of set to true, so that each differs from what the scan
  // gave, whichever that was.
  entry.system = !entry.system;
  entry.isProtected = !entry.isProtected;
  entry.restartable = !entry.restartable;
  entry.restartReason = "Recognised";
  entry.permissionLimited = !entry.permissionLimited;
}

// A scanner that is handed back every list, changed as the later steps change it, answers what one
// that never is answers: as the table grows, shrinks to a few and changes owners.
TEST_F(ScannerTest, AListHandedBackChangesNoLaterScan) {
  // Even pids belong to uid 1000, our own user, and odd ones to 1001, so the marks and user names
  // change from entry to entry.
  for (std::uint32_t pid = 10; pid < 20; ++pid) fake.add_process(pid, facts("p" + std::to_string(pid), 1000 + pid % 2));
  fake.fail_process(30, EACCES);
  // Builds sockets on consecutive ports that all share the same holders. Ports divisible by three
  // are UDP on ::1, the others TCP on the loopback: from 3000 on that is UDP, TCP, TCP and so on.
  const auto table = [](std::uint16_t first, std::uint16_t count, std::vector<std::uint32_t> pids) {
    std::vector<platform::Socket> sockets;
    for (std::uint16_t port = first; port < first + count; ++port) {
      sockets.push_back(port % 3 ? tcp_socket(kLoopback, port, pids) : udp_socket(ipv6("::1"), port, pids));
    }
    return sockets;
  };
  // Each holder gives an entry, so the lists go from 80 entries to 80, 200, 3, 3, 270, 2, none and
  // 150. Between them the owners change to one that cannot be read, to none, and back to readable
  // ones.
  const std::vector<std::vector<platform::Socket>> rounds = {
      table(3000, 40, {10, 11}), table(3000, 40, {10, 11}), table(3000, 200, {12}), table(4000, 3, {30}),
      table(4000, 3, {}),        table(5000, 90, {13, 14, 15}), table(5000, 2, {16}), {},
      table(6000, 50, {17, 18, 19}),
  };
  // Both scanners see the same sockets, facts and clock in each round, so a difference can only
  // come from the lists given back to the first.
  Scanner handed_back;
  Scanner fresh;
  for (std::size_t round = 0; round < rounds.size(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fake.socket_table = rounds[round];
    fake.clock_nanoseconds += kSecond;
    auto reused = scan(handed_back);
    const auto expected = scan(fresh);
    EXPECT_EQ(reused, expected);
    // Changed after the comparison and before the list goes back, so a value the scanner fails to
    // overwrite shows up in a later round.
    for (records::PortEntry& entry : reused) set_everything(entry);
    // The list is moved in, so the test gives it up here and takes a new one in the next round.
    handed_back.reuse(std::move(reused));
  }
}

}  // namespace
}  // namespace kelvane::ports::scanner
