/*
 * Checks how port entries are filled with the command, executable and working directory of their
 * process, and how the cache behind this behaves. Records are keyed by pid and start second, and
 * enrich(), inspect_uncached(), apply_cached() and refresh_for_action() differ in whether they
 * read the process, use the cache or wait for its lock. The cache is shared by the whole program,
 * so the fixtures reset it around each test. Most tests change a FakePlatform between two passes
 * and see which values the entries show; the last ones inspect real children.
 */
#include "process/inspector.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <csignal>
#include <stdexcept>

#include "process/facts.hpp"
#include "support/fake_platform.hpp"
#include "support/sleeper.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::process::inspector {
namespace {

using testing::FakePlatform;
using platform::SystemError;

// Matches the start second of fake_facts(), so an entry built with it refers to the fake process
// of the same pid.
constexpr std::uint64_t kStart = testing::kFakeStart;

// Pid and start second together form the identity that the cache is keyed by; the port and address
// are fixed filler. Passing nullopt or 0 as the start second makes an entry that is not inspected.
records::PortEntry entry_for(std::uint32_t pid, std::optional<std::uint64_t> started_at = kStart) {
  records::PortEntry entry;
  entry.id = records::entry_id("TCP", "127.0.0.1", 3000, pid);
  entry.port = 3000;
  entry.protocol = "TCP";
  entry.address = "127.0.0.1";
  entry.pid = pid;
  entry.startedAt = started_at;
  return entry;
}

// The states stand in the order cwd, executable, command, as in the tables below.
records::MetadataAccess all(records::AccessState state) { return {state, state, state}; }

class InspectorFakeTest : public ::testing::Test {
 protected:
  // Clears what an earlier test cached. Many tests reuse pid 812 with the same start second and
  // would otherwise be served the old record.
  void SetUp() override { explicit_retry(); }
  void TearDown() override { explicit_retry(); }

  // A process the fake describes completely.
  void add_node(std::uint32_t pid, std::string cwd = "/home/dev/site") {
    fake.add_process(pid, testing::fake_facts("node", 1000));
    fake.command_lines[pid] = std::vector<std::string>{"node", "server.js"};
    fake.executables[pid] = std::string("/usr/bin/node");
    fake.working_directories[pid] = std::move(cwd);
  }

  // Runs `body` while another thread holds the cache lock; answers how long it took.
  static std::chrono::steady_clock::duration while_cache_busy(const std::function<void()>& body) {
    // Two signals are needed: "locked" tells this thread that the holder has the lock, and
    // "release" tells the holder to give it up.
    std::promise<void> locked;
    std::promise<void> release;
    std::thread holder([&] {
      std::lock_guard lock(cache().mutex);
      locked.set_value();
      release.get_future().wait();
    });
    locked.get_future().wait();
    // The clock starts once the lock is known to be taken, so starting the thread is not counted.
    const auto started = std::chrono::steady_clock::now();
    body();
    const auto took = std::chrono::steady_clock::now() - started;
    // The lock is given up only after body() returns, so a body that waited for the lock would
    // hang here.
    release.set_value();
    holder.join();
    return took;
  }

  FakePlatform fake;
};

TEST_F(InspectorFakeTest, EnrichFillsEntriesAndCachesOnce) {
  add_node(812);
  std::vector<records::PortEntry> entries = {entry_for(812)};
  enrich(entries);

  const auto& entry = entries[0];
  EXPECT_EQ(entry.command, (std::vector<std::string>{"node", "server.js"}));
  EXPECT_EQ(entry.executable, "/usr/bin/node");
  EXPECT_EQ(entry.cwd, "/home/dev/site");
  EXPECT_EQ(entry.metadataAccess, all(records::AccessState::Available));
  EXPECT_FALSE(entry.permissionLimited);

  // A cached identity is never inspected again: a changed command line stays unseen.
  fake.command_lines[812] = std::vector<std::string>{"other"};
  std::vector<records::PortEntry> again = {entry_for(812)};
  enrich(again);
  EXPECT_EQ(again[0].command, (std::vector<std::string>{"node", "server.js"}));
}

TEST_F(InspectorFakeTest, EntriesThatDoNotTakePartAreNeverInspected) {
  add_node(812);
  auto shell = entry_for(812);
  shell.launch = records::DisplayLaunchContext{};
  shell.launch->source = records::Source::ShellObserved;
  // Each entry is left out for its own reason: no start second, a start second of 0, or a launch
  // already observed by the shell.
  std::vector<records::PortEntry> entries = {entry_for(812, std::nullopt), entry_for(812, 0), shell};
  // The later comparison covers whole entries, so even a changed access state or flag would be
  // noticed.
  const auto before = entries;
  enrich(entries);
  EXPECT_EQ(entries, before);
  EXPECT_TRUE(cache().map.empty());

  // Once the identity is cached by a taking-part entry, they still get nothing.
  std::vector<records::PortEntry> mixed = {entry_for(812), entry_for(812, 0), shell};
  enrich(mixed);
  EXPECT_FALSE(mixed[0].command.empty());
  EXPECT_TRUE(mixed[1].command.empty());
  EXPECT_TRUE(mixed[2].command.empty());
}

TEST_F(InspectorFakeTest, DetailStatesAndPermissionLimited) {
  struct Case {
    const char* name;
    std::function<void(FakePlatform&)> change;
    records::MetadataAccess access;
    bool limited;
  };
  // Each row spoils one detail of a complete process, and the other two must stay Available. An
  // unreadable executable is the exception in two ways: its state is Unknown although the error
  // was EACCES, and it does not set permissionLimited.
  const std::vector<Case> cases = {
      {"cwd in a protected folder", [](FakePlatform& f) { f.working_directories[812] = std::string("/home/dev/Documents/site"); },
       {records::AccessState::ProtectedResource, records::AccessState::Available, records::AccessState::Available}, true},
      {"cwd refused", [](FakePlatform& f) { f.working_directories[812] = std::unexpected(SystemError::from_errno(EACCES)); },
       {records::AccessState::PermissionDenied, records::AccessState::Available, records::AccessState::Available}, true},
      {"cwd not UTF-8", [](FakePlatform& f) { f.working_directories[812] = std::string("/home/dev/\xff"); },
       {records::AccessState::Unsupported, records::AccessState::Available, records::AccessState::Available}, true},
      {"empty argument list", [](FakePlatform& f) { f.command_lines[812] = std::vector<std::string>{}; },
       {records::AccessState::Available, records::AccessState::Available, records::AccessState::Unknown}, true},
      {"executable unreadable", [](FakePlatform& f) { f.executables[812] = std::unexpected(SystemError::from_errno(EACCES)); },
       {records::AccessState::Available, records::AccessState::Unknown, records::AccessState::Available}, false},
  };
  for (const auto& c : cases) {
    // Each row uses the same identity, so without this the first row's cached record would answer
    // for the rest.
    explicit_retry();
    // Also puts back the details that the previous row changed.
    add_node(812);
    c.change(fake);
    std::vector<records::PortEntry> entries = {entry_for(812)};
    enrich(entries);
    EXPECT_EQ(entries[0].metadataAccess, c.access) << c.name;
    EXPECT_EQ(entries[0].permissionLimited, c.limited) << c.name;
    // A value is present exactly when its state is Available, so an entry cannot carry a path
    // together with a refusal.
    EXPECT_EQ(entries[0].cwd.has_value(), c.access.cwd == records::AccessState::Available) << c.name;
    EXPECT_EQ(entries[0].executable.has_value(), c.access.executable == records::AccessState::Available) << c.name;
  }
}

TEST_F(InspectorFakeTest, RefusedAndVanishedProcessesAreCachedDifferently) {
  // Facts refused outright: a denial record with every state permissionDenied.
  fake.fail_process(900, EACCES);
  // Facts readable, cwd gone with an I/O error: nothing is cached.
  add_node(901);
  fake.working_directories[901] = std::unexpected(SystemError::from_errno(EIO));
  // Gone: nothing is cached.
  std::vector<records::PortEntry> entries = {entry_for(900), entry_for(901), entry_for(902)};
  enrich(entries);

  // Only the refusal for 900 is stored. An I/O error may pass, so 901 stays uncached and can be
  // read again in a later pass.
  ASSERT_EQ(cache().map.size(), 1u);
  EXPECT_EQ(entries[0].metadataAccess, all(records::AccessState::PermissionDenied));
  EXPECT_TRUE(entries[0].permissionLimited);
  EXPECT_TRUE(entries[0].command.empty());
  // No access record at all, as opposed to one full of Unknown states: the entry was left as it
  // came.
  EXPECT_FALSE(entries[1].metadataAccess);
  EXPECT_FALSE(entries[2].metadataAccess);
}

TEST_F(InspectorFakeTest, LookupTellsAReusedPidFromAnUndescribableProcess) {
  add_node(812);
  // The process exists but began at kStart, so a request for kStart + 5 means an earlier or later
  // owner of the pid and gives NotFound.
  auto reused = lookup(kStart + 5, 812);
  ASSERT_FALSE(reused);
  EXPECT_EQ(reused.error().kind, InspectionError::Kind::NotFound);
  auto directory = working_directory(kStart + 5, 812);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().kind, InspectionError::Kind::NotFound);
  // The executable has no error channel here: a reused pid simply yields no value.
  EXPECT_EQ(executable(kStart + 5, 812), std::nullopt);
  EXPECT_EQ(executable(kStart, 812), "/usr/bin/node");

  // Succeeds first, then the directory is changed and the same call fails, so the directory is
  // read anew and not remembered.
  ASSERT_TRUE(working_directory(kStart, 812));
  fake.working_directories[812] = std::string("");
  EXPECT_EQ(working_directory(kStart, 812).error().kind, InspectionError::Kind::Unsupported);
}

TEST_F(InspectorFakeTest, PruningDropsEndedAndReusedIdentities) {
  add_node(812);
  add_node(813);
  add_node(814);
  std::vector<records::PortEntry> entries = {entry_for(812), entry_for(813), entry_for(814)};
  enrich(entries);
  ASSERT_EQ(cache().map.size(), 3u);

  fake.processes.erase(812);                                   // ended
  fake.processes[813]->startSecond = kStart + 60;              // pid taken by a later process
  fake.processes[814] = std::unexpected(SystemError::from_errno(EACCES));  // unreadable: kept
  std::vector<records::PortEntry> none;
  // An empty list still prunes. Of the three records only 814 survives, because a refused read
  // does not prove that the process ended or changed.
  enrich(none);
  EXPECT_EQ(cache().map.size(), 1u);
  EXPECT_TRUE(cache().map.contains(records::ProcessIdentity{814, kStart}));
}

TEST_F(InspectorFakeTest, FullCacheInspectsNoNewProcess) {
  // Fills the cache to its exact capacity without inspecting anything. The processes are also
  // added to the fake, with matching start seconds, so pruning finds them alive and keeps them.
  for (std::uint32_t pid = 10'000; pid < 10'000 + kCacheCapacity; ++pid) {
    fake.add_process(pid, testing::fake_facts("w", 1000));
    cache().map.emplace(records::ProcessIdentity{pid, kStart}, Metadata{});
  }
  add_node(812);
  std::vector<records::PortEntry> entries = {entry_for(812)};
  enrich(entries);
  EXPECT_TRUE(entries[0].command.empty());
  EXPECT_FALSE(cache().map.contains(records::ProcessIdentity{812, kStart}));

  // Pruning makes room; the next pass inspects it.
  fake.processes.erase(10'000);
  enrich(entries);  // prunes 10'000 after the pass
  // One slot is free now that 10'000 is gone, so this pass can read 812 and store it.
  enrich(entries);
  EXPECT_FALSE(entries[0].command.empty());
}

TEST_F(InspectorFakeTest, ApplyCachedNeverWaitsForABusyCache) {
  add_node(812);
  std::vector<records::PortEntry> seed = {entry_for(812)};
  // Puts the record in the cache, so that an unfilled entry later on can only be due to the held
  // lock.
  enrich(seed);

  std::vector<records::PortEntry> entries = {entry_for(812)};
  const auto before = entries;
  const auto waited = while_cache_busy([&] { apply_cached(entries); });
  // When the lock is taken the entries stay exactly as they were; the same call below, with the
  // lock free, fills them.
  EXPECT_EQ(entries, before);
  EXPECT_LT(waited, std::chrono::milliseconds(100));

  apply_cached(entries);
  EXPECT_EQ(entries[0].command, (std::vector<std::string>{"node", "server.js"}));
}

TEST_F(InspectorFakeTest, InspectUncachedReadsNewProcessesAtOnceAndKnownOnesFromTheCache) {
  add_node(812);
  fake.fail_process(900, EACCES);
  auto shell = entry_for(812);
  shell.launch = records::DisplayLaunchContext{};
  shell.launch->source = records::Source::ShellObserved;
  // Covers a readable process, a refused one, a pid unknown to the fake and a shell-observed entry
  // that shares its identity with the first.
  std::vector<records::PortEntry> entries = {entry_for(812), entry_for(900), entry_for(901), shell};
  inspect_uncached(entries);
  EXPECT_EQ(entries[0].command, (std::vector<std::string>{"node", "server.js"}));
  EXPECT_EQ(entries[0].cwd, "/home/dev/site");
  EXPECT_EQ(entries[0].metadataAccess, all(records::AccessState::Available));
  EXPECT_FALSE(entries[0].permissionLimited);
  EXPECT_EQ(entries[1].metadataAccess, all(records::AccessState::PermissionDenied));  // refused: a denial record
  EXPECT_FALSE(entries[2].metadataAccess);  // gone: nothing
  EXPECT_TRUE(entries[3].command.empty());  // reported by the shell wrapper
  // The two records are the details of 812 and the denial for 900. The pid that is gone leaves
  // none.
  EXPECT_EQ(cache().map.size(), 2u);

  // Known identities are not read again.
  fake.command_lines[812] = std::vector<std::string>{"other"};
  std::vector<records::PortEntry> again = {entry_for(812)};
  inspect_uncached(again);
  EXPECT_EQ(again[0].command, (std::vector<std::string>{"node", "server.js"}));
}

TEST_F(InspectorFakeTest, InspectUncachedNeverWaitsForABusyCache) {
  add_node(812);
  std::vector<records::PortEntry> entries = {entry_for(812)};
  const auto waited = while_cache_busy([&] { inspect_uncached(entries); });
  EXPECT_LT(waited, std::chrono::milliseconds(100));
  // Unlike apply_cached(), a busy cache does not leave the entry empty: the process is read
  // directly and just the storing is skipped.
  EXPECT_EQ(entries[0].command, (std::vector<std::string>{"node", "server.js"}));
  EXPECT_TRUE(cache().map.empty());  // left for the next full pass
}

TEST_F(InspectorFakeTest, RefreshForActionRereadsButKeepsACachedCwdRefusal) {
  // The "Documents" folder in the path makes the working directory a protected resource.
  add_node(812, "/home/dev/Documents/site");
  std::vector<records::PortEntry> entries = {entry_for(812)};
  enrich(entries);
  ASSERT_EQ(entries[0].metadataAccess->cwd, records::AccessState::ProtectedResource);

  // The directory changed to an allowed one, but the refusal is not probed again,
  // while command and executable are read afresh.
  fake.working_directories[812] = std::string("/home/dev/site");
  fake.command_lines[812] = std::vector<std::string>{"node", "other.js"};
  // The identity is cached, so enrich() would return the old arguments; this call reads the
  // process again.
  refresh_for_action(entries);
  EXPECT_EQ(entries[0].metadataAccess->cwd, records::AccessState::ProtectedResource);
  EXPECT_FALSE(entries[0].cwd);
  EXPECT_EQ(entries[0].command, (std::vector<std::string>{"node", "other.js"}));
}

TEST_F(InspectorFakeTest, RefreshForActionClearsEntriesOfEndedProcesses) {
  add_node(812);
  auto shell = entry_for(812);
  shell.launch = records::DisplayLaunchContext{};
  shell.launch->source = records::Source::ShellObserved;
  shell.command = {"npm", "run", "dev"};
  shell.cwd = "/home/dev/site";
  // Both entries carry the same identity and so share one cache record, while the shell entry has
  // a command and directory of its own.
  std::vector<records::PortEntry> entries = {entry_for(812), shell};
  enrich(entries);

  // Alive: the shell-observed entry's cache record is refreshed, its values kept.
  fake.command_lines[812] = std::vector<std::string>{"node", "v2.js"};
  refresh_for_action(entries);
  EXPECT_EQ(entries[0].command, (std::vector<std::string>{"node", "v2.js"}));
  EXPECT_EQ(entries[1].command, (std::vector<std::string>{"npm", "run", "dev"}));
  // The record holds what the process itself reports, "node v2.js", even though the shell entry
  // goes on showing "npm run dev".
  EXPECT_EQ(cache().map.at(records::ProcessIdentity{812, kStart}).command, (std::vector<std::string>{"node", "v2.js"}));

  // Ended: both entries are cleared and nothing is cached.
  fake.processes.erase(812);
  refresh_for_action(entries);
  // Once the process has ended, the shell-observed command and directory are wiped as well, so an
  // action cannot be based on them.
  for (const auto& entry : entries) {
    EXPECT_TRUE(entry.command.empty());
    EXPECT_FALSE(entry.cwd);
    EXPECT_FALSE(entry.executable);
    EXPECT_TRUE(entry.permissionLimited);
    EXPECT_EQ(entry.metadataAccess, all(records::AccessState::Unknown));
  }
  EXPECT_TRUE(cache().map.empty());
}

TEST_F(InspectorFakeTest, RefreshForActionStoresARefusalAsADenialRecord) {
  // EPERM here and EACCES in the earlier tests lead to the same denial record.
  fake.fail_process(812, EPERM);
  std::vector<records::PortEntry> entries = {entry_for(812)};
  refresh_for_action(entries);
  EXPECT_EQ(entries[0].metadataAccess, all(records::AccessState::PermissionDenied));
  ASSERT_TRUE(cache().map.contains(records::ProcessIdentity{812, kStart}));
  EXPECT_EQ(cache().map.at(records::ProcessIdentity{812, kStart}).access, all(records::AccessState::PermissionDenied));
}

// Has no FakePlatform member, so these tests inspect processes of the running system.
class InspectorRealTest : public ::testing::Test {
 protected:
  void SetUp() override { explicit_retry(); }
  void TearDown() override { explicit_retry(); }
};

records::PortEntry entry_for_child(const platform::ChildProcess& child) {
  const auto pid = static_cast<std::uint32_t>(child.pid());
  // The start second must come from the real process. With kStart the identity would not match and
  // the child would count as a reused pid.
  auto facts = facts::basic(pid);
  if (!facts) throw std::runtime_error("child not readable");
  return entry_for(pid, facts->startSecond);
}

TEST_F(InspectorRealTest, EnrichReadsARealChild) {
  testing::TempDir dir;
  // The second argument becomes the child's argv[0]; its last byte is not valid UTF-8.
  auto child = testing::start_sleeper(dir.path().string(), "sleep\xff");
  std::vector<records::PortEntry> entries = {entry_for_child(child)};
  enrich(entries);

  const auto& entry = entries[0];
  // An invalid byte in an argument is replaced by U+FFFD and the command stays Available, whereas
  // a working directory that is not UTF-8 is reported as Unsupported.
  EXPECT_EQ(entry.command, (std::vector<std::string>{"sleep\xef\xbf\xbd", "30"}));
  EXPECT_EQ(entry.cwd, dir.path().string());
  EXPECT_EQ(entry.executable, testing::sleep_program());
  EXPECT_EQ(entry.metadataAccess, all(records::AccessState::Available));
  EXPECT_FALSE(entry.permissionLimited);
}

TEST_F(InspectorRealTest, ProtectedWorkingDirectoryKeepsTheOtherDetails) {
  testing::TempDir dir;
  // A real folder named "Documents" above the working directory is enough for the path to be
  // withheld, while command and executable are still read.
  auto child = testing::start_sleeper(dir.make_dir("Documents/site").string());
  std::vector<records::PortEntry> entries = {entry_for_child(child)};
  enrich(entries);
  EXPECT_FALSE(entries[0].cwd);
  EXPECT_EQ(entries[0].metadataAccess,
            (records::MetadataAccess{records::AccessState::ProtectedResource, records::AccessState::Available, records::AccessState::Available}));
  EXPECT_EQ(entries[0].command, (std::vector<std::string>{"sleep", "30"}));
  EXPECT_TRUE(entries[0].permissionLimited);
}

TEST_F(InspectorRealTest, EndedAndReusedProcessesLeaveTheCache) {
  auto child = testing::start_sleeper();
  auto entry = entry_for_child(child);
  std::vector<records::PortEntry> entries = {entry};
  enrich(entries);
  // identity() is optional and can be dereferenced here because the entry has both a pid and a
  // nonzero start second.
  ASSERT_TRUE(cache().map.contains(*entry.identity()));

  // Another start second for the same pid is another process: never inspected.
  auto later = entry;
  later.startedAt = *entry.startedAt + 1;
  EXPECT_EQ(lookup(*later.startedAt, *later.pid).error().kind, InspectionError::Kind::NotFound);

  child.kill(SIGKILL);
  // Reaping removes the child from the process table, so the pass below finds no process under
  // this pid and drops its record.
  child.wait();
  std::vector<records::PortEntry> none;
  enrich(none);
  EXPECT_FALSE(cache().map.contains(*entry.identity()));

  // The entry still shows the details from the first pass, and this call must clear them without
  // caching anything for the ended process.
  refresh_for_action(entries);
  EXPECT_TRUE(entries[0].command.empty());
  EXPECT_EQ(entries[0].metadataAccess, all(records::AccessState::Unknown));
  EXPECT_TRUE(cache().map.empty());
}

}  // namespace
}  // namespace kelvane::process::inspector
