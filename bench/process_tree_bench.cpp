// process_tree_bench: inspecting and stopping a 200-process tree.
//
//   process_tree_bench [--compare]   starts a shell with 199 `sleep` children (200 members in all,
//                                    its own process group, killed and reaped at the end), then
//                                    measures `inspect_tree` on it against `ps -e -o pid=,ppid=,args=`
//                                    (what a user would run to see the same tree), and one `stop_tree`.
//                                    Target: inspection under 50 ms.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.hpp"
#include "process/facts.hpp"
#include "support/stats.hpp"
#include "timeline/process_tree.hpp"

namespace {

using kelvane::bench::Clock;
using kelvane::bench::milliseconds;
using kelvane::bench::percentile;
using kelvane::records::ProcessIdentity;
namespace process_tree = kelvane::timeline::process_tree;

// Counts the shell as well as its children. The loop in start_tree, the size checks and the
// printed figures all use it, so they change together.
constexpr std::size_t kMembers = 200;
constexpr int kRounds = 40;
constexpr double kTargetMs = 50.0;

kelvane::platform::ChildProcess start_tree() {
  kelvane::platform::SpawnRequest request;
  request.program = "/bin/sh";
  // With i starting at 1, the loop launches a sleep for i = 1 to 199, and the shell itself makes
  // 200. The closing `wait` keeps the shell alive as the root while its children sleep.
  request.argv = {"sh", "-c",
                  "i=1; while [ $i -lt " + std::to_string(kMembers) + " ]; do sleep 600 & i=$((i+1)); done; wait"};
  request.environment = {"PATH=/usr/bin:/bin"};
  request.grouping = kelvane::platform::Grouping::OwnGroup;
  auto child = kelvane::platform::ChildProcess::spawn(request);
  if (!child) throw std::runtime_error(child.error());
  return std::move(*child);
}

// Waits until every child has become `sleep`.
std::vector<process_tree::TreeMember> formed_tree(const kelvane::records::ProcessIdentity& root) {
  // The deadline is tested only after an inspection, so at least one is made, and a complete tree
  // is returned even if it is found late.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  for (;;) {
    auto members = process_tree::inspect_tree(root);
    if (!members) throw std::runtime_error(members.error());
    // A forked child still carries the shell's name until it executes sleep, so the count alone
    // would accept a tree that is still changing. The size is compared first, which also
    // guarantees that begin() + 1 exists; that step skips the root shell.
    const bool all_sleep = members->size() == kMembers &&
                           std::all_of(members->begin() + 1, members->end(), [](const auto& m) { return m.name == "sleep"; });
    if (all_sleep) return *members;
    if (Clock::now() > deadline) throw std::runtime_error("the tree never formed");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    ::signal(SIGPIPE, SIG_IGN);
    const bool compare = argc > 1 && std::strcmp(argv[1], "--compare") == 0;
    auto tree = start_tree();
    const auto pid = static_cast<std::uint32_t>(tree.pid());
    const auto facts = kelvane::process::facts::basic(pid);
    if (!facts) throw std::runtime_error("the root is not readable");
    // The start second is paired with the pid because the kernel reuses pids: a later process with
    // the same number would not match this identity.
    const kelvane::records::ProcessIdentity root{pid, facts->startSecond};
    const auto members = formed_tree(root);

    std::vector<double> inspect;
    for (int round = 0; round < kRounds; ++round) {
      const auto start = Clock::now();
      auto again = process_tree::inspect_tree(root);
      // The clock is read before the result is checked, so validation stays out of the figure. A
      // failed inspection or a different member count aborts the run instead of skewing the
      // median.
      inspect.push_back(milliseconds(Clock::now() - start));
      if (!again || again->size() != kMembers) throw std::runtime_error("the tree changed while measured");
    }
    const double median = percentile(inspect, 0.5);
    std::printf("inspect_tree, %zu members: median %.2f ms, p95 %.2f ms (target < %.0f ms) %s\n", kMembers, median,
                percentile(inspect, 0.95), kTargetMs, median < kTargetMs ? "ok" : "OVER TARGET");

    if (compare) {
      std::vector<double> ps;
      // A quarter of the rounds: 40 / 4 = 10 runs of ps. Each time covers starting the process and
      // capturing its output.
      for (int round = 0; round < kRounds / 4; ++round) {
        kelvane::platform::SpawnRequest request;
        request.program = "/bin/ps";
        request.argv = {"ps", "-e", "-o", "pid=,ppid=,args="};
        request.environment = {"PATH=/usr/bin:/bin"};
        request.stdout_mode = kelvane::platform::Stdio::Pipe;
        const auto start = Clock::now();
        auto run = kelvane::platform::run_captured(request, 4 << 20, Clock::now() + std::chrono::seconds(10));
        ps.push_back(milliseconds(Clock::now() - start));
        if (!run || !run->status.success()) throw std::runtime_error("ps did not run");
      }
      std::printf("ps -e -o pid=,ppid=,args=: median %.2f ms; inspect_tree / ps: %.2fx\n", percentile(ps, 0.5),
                  median / percentile(ps, 0.5));
    }

    // The approved list comes from the snapshot taken before the measurements and holds full
    // identities, root included, not bare pids.
    std::vector<kelvane::records::ProcessIdentity> approved;
    for (const auto& member : members) approved.push_back(member.identity);
    const auto start = Clock::now();
    auto stopped = process_tree::stop_tree(root, approved);
    const double stop = milliseconds(Clock::now() - start);
    if (!stopped) throw std::runtime_error(stopped.error());
    std::printf("stop_tree, %zu members (inspect again, then one checked SIGTERM each): %.2f ms\n", kMembers, stop);
    // The clock has already stopped, so waiting for the shell to exit does not count towards the
    // stop_tree figure.
    tree.wait_until(Clock::now() + std::chrono::seconds(10));
    // Only the inspection median decides between 0 and 1; a median of exactly 50 ms misses the
    // target. Errors leave through the handler with 2.
    return median < kTargetMs ? 0 : 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "process_tree_bench: %s\n", error.what());
    return 2;
  }
}
