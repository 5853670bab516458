/*
 * Checks the walk from a port's owner up through its parent processes, and the test for a user's
 * service manager that ends it. Each walk test fills a fake process table with add, builds the
 * owner as a port entry and compares the pids that ancestors returns, nearest first. The owner is
 * pid 500 throughout, and its start second in the entry has to agree with the table for the walk
 * to begin. The fake stays in scope around the call, since ancestors is given nothing but the
 * entry.
 */
#include "timeline/ancestry.hpp"

#include <gtest/gtest.h>

#include "support/fake_platform.hpp"
#include "support/timeline_fixtures.hpp"

namespace kelvane::timeline::ancestry {
namespace {

// The user the fake runs as, and the owner of a process unless add is told otherwise.
constexpr std::uint32_t kUid = 1000;
constexpr std::uint64_t kOwnerStart = 1'700'000'500;

// A process of the fake table, its parent and start second.
void add(testing::FakePlatform& fake, std::uint32_t pid, std::uint32_t parent, std::uint64_t started,
         std::string name = "sh", std::uint32_t uid = kUid, std::vector<std::string> command = {}) {
  platform::ProcessFacts facts;
  facts.name = name;
  facts.parentPid = parent;
  facts.uid = uid;
  facts.startSecond = started;
  fake.add_process(pid, facts);
  // Without a command line of its own a process gets its name as the only argument.
  fake.command_lines[pid] = command.empty() ? std::vector<std::string>{name} : command;
  fake.working_directories[pid] = "/home/dev";
}

// The defaults match the row for pid 500 in most tables; passing another start second, or none,
// makes the owner doubtful.
records::PortEntry owner_entry(std::uint32_t pid = 500, std::optional<std::uint64_t> started = kOwnerStart) {
  return testing::port_entry({.pid = pid, .startedAt = started});
}

std::vector<std::uint32_t> pids(const std::vector<models::Ancestor>& chain) {
  std::vector<std::uint32_t> result;
  for (const auto& ancestor : chain) result.push_back(ancestor.identity.pid);
  return result;
}

TEST(Ancestry, NearestFirstUntilPidOne) {
  testing::FakePlatform fake;
  fake.euid = kUid;
  add(fake, 500, 400, kOwnerStart, "node");
  add(fake, 400, 300, kOwnerStart, "npm", kUid, {"npm", "run", "dev"});  // same second continues
  add(fake, 300, 1, kOwnerStart - 10, "zsh");
  const auto chain = ancestors(owner_entry());
  EXPECT_EQ(pids(chain), (std::vector<std::uint32_t>{400, 300}));
  // Stops the test here on a wrong length, because the lines below index the chain.
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0].name, "npm");
  EXPECT_EQ(chain[0].command, (std::vector<std::string>{"npm", "run", "dev"}));
  EXPECT_EQ(chain[0].cwd, "/home/dev");
  EXPECT_EQ(chain[0].parentPid, 300u);
  EXPECT_EQ(chain[1].identity.startedAt, kOwnerStart - 10);
}

TEST(Ancestry, EveryDoubtEndsTheChain) {
  struct Case {
    std::string name;
    std::function<void(testing::FakePlatform&)> table;
    records::PortEntry owner;
    std::vector<std::uint32_t> expected;
  };
  const std::vector<Case> cases = {
      {"parent is pid 1", [](auto& fake) { add(fake, 500, 1, kOwnerStart); }, owner_entry(), {}},
      {"no pid", [](auto& fake) { add(fake, 500, 400, kOwnerStart); }, owner_entry(500, std::nullopt), {}},
      {"start second 0", [](auto& fake) { add(fake, 500, 400, kOwnerStart); }, owner_entry(500, 0), {}},
      {"owner reused its pid",
       [](auto& fake) {
         // The table's process started a second later than the entry says, so pid 500 now belongs
         // to someone else. Its parent 400 would pass by itself, yet the chain must stay empty.
         add(fake, 500, 400, kOwnerStart + 1);
         add(fake, 400, 1, 1);
       },
       owner_entry(), {}},
      {"other user's parent",
       [](auto& fake) {
         add(fake, 500, 400, kOwnerStart);
         add(fake, 400, 300, 10);
         // Uid 0 is not the fake's user, so the chain ends before 300 and keeps 400.
         add(fake, 300, 1, 5, "sudo", 0);
       },
       owner_entry(), {400}},
      {"parent started after its child",
       [](auto& fake) {
         add(fake, 500, 400, kOwnerStart);
         // A real parent cannot be younger than its child, so 400 must be a reused pid. An equal
         // second is still accepted, as the first test shows.
         add(fake, 400, 300, kOwnerStart + 1);
       },
       owner_entry(), {}},
      {"vanished parent",
       [](auto& fake) {
         add(fake, 500, 400, kOwnerStart);
         // Parent 300 has no row, so the walk ends with what it has found so far.
         add(fake, 400, 300, 10);
       },
       owner_entry(), {400}},
      {"user's service manager ends it like pid 1",
       [](auto& fake) {
         add(fake, 500, 400, kOwnerStart);
         add(fake, 400, 300, 10, "zsh");
         // The user and the start second are both acceptable here, so it is the name and command
         // line that end the chain.
         add(fake, 300, 1, 5, "systemd", kUid, {"/lib/systemd/systemd", "--user"});
       },
       owner_entry(), {400}},
      {"a cycle stops at the repeat",
       [](auto& fake) {
         add(fake, 500, 400, kOwnerStart);
         add(fake, 400, 300, 10);
         // 300 names 400 as its parent again, and both started in second 10, so the start check
         // cannot break the loop; the repeated pid has to.
         add(fake, 300, 400, 10);
       },
       owner_entry(), {400, 300}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // A fresh table for each case, so that no process is left over from the one before.
    testing::FakePlatform fake;
    fake.euid = kUid;
    test.table(fake);
    EXPECT_EQ(pids(ancestors(test.owner)), test.expected);
  }
}

TEST(Ancestry, KeepsTheTwelveNearest) {
  testing::FakePlatform fake;
  fake.euid = kUid;
  add(fake, 500, 100, kOwnerStart);
  // Pids 100 to 119 each have the next pid as parent and start one second before their child, from
  // kOwnerStart down to kOwnerStart - 19. With 120 on top that makes 21 valid ancestors, more than
  // the limit.
  for (std::uint32_t pid = 100; pid < 120; ++pid) add(fake, pid, pid + 1, kOwnerStart - (pid - 100));
  add(fake, 120, 1, 1);
  const auto chain = ancestors(owner_entry());
  ASSERT_EQ(chain.size(), kMaxAncestors);
  EXPECT_EQ(chain.front().identity.pid, 100u);
  // Twelve entries counted from 100 end at 111, so it is the far end of the chain that is cut.
  EXPECT_EQ(chain.back().identity.pid, 111u);
}

TEST(Ancestry, UserServiceManagerIsOnlyTheSameUsersSystemdUser) {
  EXPECT_TRUE(user_service_manager("systemd", {"/usr/lib/systemd/systemd", "--user"}, kUid, kUid));
  // Further arguments after --user do not matter.
  EXPECT_TRUE(user_service_manager("systemd", {"/lib/systemd/systemd", "--user", "--deserialize=3"}, kUid, kUid));
  // Both uids are 0 here, so the refusal comes from the command line and not from a difference of
  // users.
  EXPECT_FALSE(user_service_manager("systemd", {"/sbin/init", "splash"}, 0, 0)) << "the system manager";
  EXPECT_FALSE(user_service_manager("systemd", {"/lib/systemd/systemd", "--user"}, 1001, kUid));
  // An unknown uid counts as another user.
  EXPECT_FALSE(user_service_manager("systemd", {"/lib/systemd/systemd", "--user"}, std::nullopt, kUid));
  // The --user argument is not enough without the systemd name and program.
  EXPECT_FALSE(user_service_manager("node", {"node", "--user"}, kUid, kUid));
}

}  // namespace
}  // namespace kelvane::timeline::ancestry
