// Process trees against the fake platform: which trees are refused, the order of the
// members, and what a stop does when members exit or refuse on the way.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>

#include "support/error_text.hpp"
#include "support/fake_platform.hpp"
#include "timeline/process_tree.hpp"
#include "timeline/process_tree_json.hpp"

namespace kelvane::timeline::process_tree {
namespace {

using records::ProcessIdentity;
using testing::FakePlatform;
using Signals = std::vector<std::pair<std::uint32_t, int>>;

constexpr std::uint64_t kStart = testing::kFakeStart;
constexpr const char* kUntouchable = "Tree includes protected, unknown, or different-user processes";
constexpr const char* kChanged = "The process tree changed. Inspect it again before stopping.";

// A tree in the fake: root 100 with children 101 and 102, and 103 under 102. The table
// also holds processes outside the tree.
class FakeTree : public ::testing::Test {
 protected:
  // Pid 50 is the root's parent and 200 is the root's sibling, so both are in the table without
  // belonging to the tree.
  void SetUp() override {
    add(50, 1, "init-ish");
    add(100, 50, "sh");
    add(101, 100, "sleep");
    add(102, 100, "sh");
    add(103, 102, "sleep");
    add(200, 50, "unrelated");
  }
  // Without a uid the process belongs to the fake's own effective user, so ownership alone does
  // not get it refused. A start of 0 stands for an unknown start second.
  void add(std::uint32_t pid, std::uint32_t parent, std::string name, std::optional<std::uint32_t> uid = {},
           std::uint64_t start = kStart) {
    const auto facts = testing::fake_facts(std::move(name), uid.value_or(fake.euid), start, parent);
    fake.add_process(pid, facts);
    fake.command_lines[pid] = std::vector<std::string>{facts.name, "--token=secret"};
  }
  // Gives each pid the default start, so a process added with another start does not match its
  // entry here.
  std::vector<records::ProcessIdentity> ids(std::initializer_list<std::uint32_t> pids) const {
    std::vector<records::ProcessIdentity> out;
    for (const auto pid : pids) out.push_back({pid, kStart});
    return out;
  }
  static std::vector<std::uint32_t> pids_of(const std::vector<TreeMember>& members) {
    std::vector<std::uint32_t> pids;
    for (const auto& member : members) pids.push_back(member.identity.pid);
    return pids;
  }
  FakePlatform fake;
};

TEST_F(FakeTree, MembersComeRootFirstThenGenerationByGeneration) {
  // 104 is listed before its parent 103 is found: it joins in the next pass.
  add(99, 103, "late-listed-grandchild");
  auto members = inspect_tree({100, kStart});
  ASSERT_TRUE(members) << members.error();
  // Depth decides the order: 99 has the lowest pid of the tree but is three levels below the root
  // (100, 102, 103, 99), so it comes last.
  EXPECT_EQ(pids_of(*members), (std::vector<std::uint32_t>{100, 101, 102, 103, 99}));
  EXPECT_EQ((*members)[0].parentPid, 50u);
  EXPECT_EQ((*members)[3].command, (std::vector<std::string>{"sleep", "--token=secret"}));

  auto single = inspect_tree({101, kStart});
  ASSERT_TRUE(single);
  EXPECT_EQ(pids_of(*single), (std::vector<std::uint32_t>{101}));
}

TEST_F(FakeTree, NamesAndArgumentsAreMadeUtf8) {
  add(104, 101, "sle\xFFp");
  auto members = inspect_tree({101, kStart});
  ASSERT_TRUE(members) << members.error();
  ASSERT_EQ(members->size(), 2u);
  // The byte FF cannot occur in UTF-8, so it is replaced by U+FFFD, whose three bytes are EF BF
  // BD. The letters around it stay.
  EXPECT_EQ((*members)[1].name, "sle\xEF\xBF\xBDp");
  EXPECT_EQ((*members)[1].command.front(), "sle\xEF\xBF\xBDp");
}

// The three refusals have different causes: a start of 0 identifies nothing, a start one second
// off means that the pid now belongs to another process, and 777 is not in the table.
TEST_F(FakeTree, TheRootMustBeTheVerifiedProcess) {
  EXPECT_EQ(testing::error_text(inspect_tree({100, 0})),
            "Process identity is unavailable. Refresh ports before trying again.");
  EXPECT_EQ(testing::error_text(inspect_tree({100, kStart + 1})),
            "PID 100 has been reused by a different process. Refresh before trying again.");
  EXPECT_EQ(testing::error_text(inspect_tree({777, kStart})), "PID 777 is no longer running. Refresh the port list.");
}

TEST_F(FakeTree, AProtectedForeignOrUnknownMemberRefusesTheWholeTree) {
  struct Case {
    const char* what;
    std::uint32_t pid;
    std::string name;
    std::optional<std::uint32_t> uid;
    std::uint64_t start = kStart;
  };
  const std::vector<Case> cases = {
      {"protected name", 110, "systemd", {}},
      {"protected name in other case", 110, "DBus-Daemon", {}},
      {"our own process", 4242, "kelvane", {}},
      {"low pid", 3, "node", {}},
      {"another user", 110, "node", 1001u},
      {"root's process", 110, "node", 0u},
      {"unknown start", 110, "node", {}, 0},
  };
  // Each case hangs one more process under 103, the deepest member, so a single bad process far
  // from the root has to be enough to refuse the tree.
  for (const auto& c : cases) {
    add(c.pid, 103, c.name, c.uid, c.start);
    EXPECT_EQ(testing::error_text(inspect_tree({100, kStart})), kUntouchable) << c.what;
    // The bad member is approved with its exact pid and start. The approved set therefore matches
    // the tree, and the refusal can only come from the member itself, not from a changed tree.
    auto approved = ids({100, 101, 102, 103});
    approved.push_back({c.pid, c.start});
    EXPECT_EQ(testing::error_text(stop_tree({100, kStart}, approved)), kUntouchable) << c.what;
    // Removed again so that the next case starts from the plain four-member tree.
    fake.processes.erase(c.pid);
  }
  EXPECT_TRUE(fake.signals_sent.empty());

  // Replaces 102 with a process of the same name, parent and start but another uid. It is then
  // refused both as a member below root 100 and as the root of its own tree.
  fake.processes[102] = [] {
    platform::ProcessFacts facts;
    facts.name = "sh";
    facts.parentPid = 100;
    facts.uid = 1001;
    facts.startSecond = kStart;
    return facts;
  }();
  EXPECT_EQ(testing::error_text(inspect_tree({100, kStart})), kUntouchable) << "foreign middle member";
  EXPECT_EQ(testing::error_text(inspect_tree({102, kStart})), kUntouchable) << "foreign root";
}

TEST_F(FakeTree, FiveHundredTwelveMembersAreAcceptedNotMore) {
  // Root 100 already has 3 descendants; 508 more make 512 in all.
  for (std::uint32_t pid = 1000; pid < 1508; ++pid) add(pid, 101, "worker");
  auto members = inspect_tree({100, kStart});
  ASSERT_TRUE(members) << members.error();
  EXPECT_EQ(members->size(), kMaxTreeMembers);
  // This is member 513, one past kMaxTreeMembers, and it hangs under 103 while the workers hang
  // under 101: the limit counts the whole tree, not the children of one parent.
  add(1508, 103, "worker");
  EXPECT_EQ(testing::error_text(inspect_tree({100, kStart})), "Process tree is too large to safely control");
}

TEST_F(FakeTree, StopSignalsExactlyTheApprovedSetRootFirst) {
  auto approved = ids({103, 101, 100, 102, 101});  // order and repeats do not matter
  ASSERT_TRUE(stop_tree({100, kStart}, approved));
  // The order is that of the inspection, not of the approved list, and 101 gets one signal
  // although it was approved twice.
  EXPECT_EQ(fake.signals_sent, (Signals{{100, SIGTERM}, {101, SIGTERM}, {102, SIGTERM}, {103, SIGTERM}}));
}

TEST_F(FakeTree, AChangedTreeIsRefusedBeforeAnySignal) {
  // The approved set has to equal the tree both ways, with pid and start compared together. A
  // missing member, an extra one, a start five seconds off and an empty set are all refused.
  const std::vector<std::vector<records::ProcessIdentity>> approved_sets = {
      ids({100, 101, 102}),                // 103 is missing
      ids({100, 101, 102, 103, 200}),      // 200 is not in the tree
      {{100, kStart}, {101, kStart}, {102, kStart}, {103, kStart + 5}},  // 103 was another process
      {},
  };
  for (const auto& approved : approved_sets) EXPECT_EQ(testing::error_text(stop_tree({100, kStart}, approved)), kChanged);

  add(104, 101, "new-child");  // started since the inspection
  EXPECT_EQ(testing::error_text(stop_tree({100, kStart}, ids({100, 101, 102, 103}))), kChanged);
  EXPECT_TRUE(fake.signals_sent.empty());
}

TEST_F(FakeTree, MembersThatExitOrAreReusedMidStopAreSkipped) {
  // The root takes its children with it: 101 is gone by its turn, and 103's pid has been
  // taken by a later process.
  fake.on_signal = [this](std::uint32_t pid, int) {
    if (pid == 100) {
      fake.processes.erase(101);
      add(103, 102, "sleep", {}, kStart + 9);
    }
    return 0;
  };
  ASSERT_TRUE(stop_tree({100, kStart}, ids({100, 101, 102, 103})));
  EXPECT_EQ(fake.signals_sent, (Signals{{100, SIGTERM}, {102, SIGTERM}}));
}

TEST_F(FakeTree, AMemberThatExitsAtItsSignalIsSkipped) {
  // The hook's return value is the errno of the signal, with 0 for success. ESRCH means that the
  // process is already gone, which is what the stop wanted, so it does not count as a failure.
  fake.on_signal = [](std::uint32_t pid, int) { return pid == 101 ? ESRCH : 0; };
  ASSERT_TRUE(stop_tree({100, kStart}, ids({100, 101, 102, 103})));
  // The fake lists only signals that were accepted, so 101 is absent here although it was tried.
  EXPECT_EQ(fake.signals_sent, (Signals{{100, SIGTERM}, {102, SIGTERM}, {103, SIGTERM}}));
}

TEST_F(FakeTree, ALiveMemberThatRefusesFailsTheStopAfterTheOthersWereTried) {
  // Two members refuse, and the error names the first of them, 101. The stop still goes on to 103,
  // which is signalled after both refusals.
  fake.on_signal = [](std::uint32_t pid, int) { return pid == 101 || pid == 102 ? EPERM : 0; };
  EXPECT_EQ(testing::error_text(stop_tree({100, kStart}, ids({100, 101, 102, 103}))),
            "Unable to terminate PID 101. Permission denied, or the process has exited.");
  EXPECT_EQ(fake.signals_sent, (Signals{{100, SIGTERM}, {103, SIGTERM}}));
}

TEST_F(FakeTree, MembersAreWrittenWithTheirArgumentsMasked) {
  fake.command_lines[101] = std::vector<std::string>{"node", "server.js", "--token=hunter2-very-secret", "--port", "5173"};
  auto members = inspect_tree({101, kStart});
  ASSERT_TRUE(members);
  EXPECT_EQ((*members)[0].command[2], "--token=hunter2-very-secret") << "kept unmasked in memory";
  const auto text = json::write(to_json(*members));
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  // Searching backwards from position 0 can only match at the very start, so a result of 0 means
  // that the text begins with this prefix. The prefix ends at the equals sign, which leaves the
  // form of the mask open.
  EXPECT_EQ(text.rfind("[{\"identity\":{\"pid\":101,\"startedAt\":1700000000},\"name\":\"sleep\",\"parentPid\":100,"
                       "\"command\":[\"node\",\"server.js\",\"--token=",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("\"--port\",\"5173\"]"), std::string::npos) << text;

  // An unknown parent is written as null and an empty command as an empty list, so both keys are
  // present in either case.
  TreeMember orphan{{7, kStart}, "x", std::nullopt, {}};
  EXPECT_EQ(json::write(to_json(orphan)),
            "{\"identity\":{\"pid\":7,\"startedAt\":1700000000},\"name\":\"x\",\"parentPid\":null,\"command\":[]}");
}

}  // namespace
}  // namespace kelvane::timeline::process_tree
