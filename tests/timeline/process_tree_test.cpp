// Process trees of real processes: a shell with two children and a grandchild is
// inspected and stopped only with exactly its approved set.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/child_process.hpp"
#include "process/facts.hpp"
#include "support/error_text.hpp"
#include "timeline/process_tree.hpp"

namespace kelvane::timeline::process_tree {
namespace {

using namespace std::chrono_literals;
using records::ProcessIdentity;

// root sh -> sleep, sh -> sleep
constexpr const char* kTreeScript = "sleep 300 & sh -c 'sleep 300 & wait' & wait";

// Starts the four-process tree and returns without waiting for it to form. Both shells end in
// wait, which keeps them alive as parents; if a shell exited early, its sleep would get another
// parent and drop out of the tree.
platform::ChildProcess start_tree() {
  platform::SpawnRequest request;
  request.program = "/bin/sh";
  request.argv = {"sh", "-c", kTreeScript};
  request.environment = {"PATH=/usr/bin:/bin"};
  request.grouping = platform::Grouping::OwnGroup;  // so the fixture's cleanup reaches every member
  auto child = platform::ChildProcess::spawn(request);
  // Throws because the ASSERT macros of GoogleTest can only be used in functions that return void.
  // The exception fails the test that called.
  if (!child) throw std::runtime_error(child.error());
  return std::move(*child);
}

records::ProcessIdentity identity_of(const platform::ChildProcess& child) {
  auto facts = process::facts::basic(static_cast<std::uint32_t>(child.pid()));
  if (!facts) throw std::runtime_error("the tree's root is not readable");
  return {static_cast<std::uint32_t>(child.pid()), facts->startSecond};
}

// Whether the process still runs as itself: present, not a zombie, same start.
bool running(const records::ProcessIdentity& identity) {
  auto facts = process::facts::basic(identity.pid);
  if (!facts || facts->startSecond != identity.startedAt) return false;
  std::ifstream stat("/proc/" + std::to_string(identity.pid) + "/stat");
  std::stringstream text;
  text << stat.rdbuf();
  const auto contents = text.str();
  // The name in /proc stat stands in parentheses and may itself contain a closing one, so the last
  // one is searched for. The state letter follows after a space: in "12 (sleep) S 1" it is two
  // characters past the parenthesis. If the process has just gone, the text is empty and the
  // answer is false.
  const auto close = contents.rfind(')');
  return close != std::string::npos && close + 2 < contents.size() && contents[close + 2] != 'Z';
}

// Counting to four is not enough, because a forked child still has its shell's name until it
// executes sleep. Two orders are accepted, since either child of the root may be listed first; the
// grandchild is last in both.
bool complete(const std::vector<TreeMember>& members) {
  if (members.size() != 4) return false;
  std::vector<std::string> names;
  for (const auto& member : members) names.push_back(member.name);
  return names == std::vector<std::string>{"sh", "sleep", "sh", "sleep"} ||
         names == std::vector<std::string>{"sh", "sh", "sleep", "sleep"};
}

// Inspects until the shells have started all their children.
std::vector<TreeMember> inspect_complete(const records::ProcessIdentity& root) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    auto members = inspect_tree(root);
    if (!members) throw std::runtime_error(members.error());
    if (complete(*members)) return *members;
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the tree never formed");
    std::this_thread::sleep_for(10ms);
  }
}

std::vector<records::ProcessIdentity> identities(const std::vector<TreeMember>& members) {
  std::vector<records::ProcessIdentity> out;
  for (const auto& member : members) out.push_back(member.identity);
  return out;
}

TEST(ProcessTreeReal, AnApprovedTreeIsStoppedWhole) {
  auto root_process = start_tree();
  const auto root = identity_of(root_process);
  const auto members = inspect_complete(root);

  EXPECT_EQ(members[0].identity, root);
  EXPECT_EQ(members[0].command.front(), "sh");
  EXPECT_EQ(members[1].parentPid, root.pid);
  EXPECT_EQ(members[2].parentPid, root.pid);
  EXPECT_NE(members[3].parentPid, root.pid) << "the grandchild comes last";

  // Reversed, and with the grandchild's identity repeated at the end, the list still names exactly
  // the same set and has to be accepted.
  auto approved = identities(members);
  std::reverse(approved.begin(), approved.end());
  approved.push_back(approved.front());
  auto stopped = stop_tree(root, approved);
  ASSERT_TRUE(stopped) << stopped.error();

  // Waiting also reaps the root. Its status has to show death by SIGTERM, since a shell that
  // merely ended by itself would prove nothing about the stop.
  const auto status = root_process.wait_until(std::chrono::steady_clock::now() + 60s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->signaled() && status->signal() == SIGTERM) << status->text();
  // The other members are not children of this test and cannot be waited for, so they are polled.
  // The 60 seconds are shared by all members, not granted to each.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (const auto& member : members) {
    while (running(member.identity) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(running(member.identity)) << member.name << " " << member.identity.pid;
  }
}

TEST(ProcessTreeReal, AChangedSetIsRefusedAndNothingIsStopped) {
  auto root_process = start_tree();
  const auto root = identity_of(root_process);
  const auto members = inspect_complete(root);
  auto approved = identities(members);

  auto fewer = approved;
  // Drops the last member, the grandchild, so the set is short by just one process.
  fewer.pop_back();
  auto more = approved;
  more.push_back({static_cast<std::uint32_t>(::getpid()), root.startedAt});
  for (const auto& set : {fewer, more}) {
    EXPECT_EQ(testing::error_text(stop_tree(root, set)), "The process tree changed. Inspect it again before stopping.");
  }
  // Signals act with a delay, so a short pause gives one sent by mistake time to show before the
  // members are checked.
  std::this_thread::sleep_for(50ms);
  for (const auto& member : members) EXPECT_TRUE(running(member.identity)) << member.name;

  EXPECT_EQ(testing::error_text(inspect_tree({root.pid, root.startedAt + 1})),
            "PID " + std::to_string(root.pid) + " has been reused by a different process. Refresh before trying again.");
}

}  // namespace
}  // namespace kelvane::timeline::process_tree
