#include "base/shared_rounds.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kelvane::base {
namespace {

using namespace std::chrono_literals;

// Whether the thread `tid` of this process waits in a futex (a lock or a condition variable).
bool waits_in_futex(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string first;
  return (in >> first) && first == std::to_string(SYS_futex);
}

// Waits until every thread of `tids` waits in a futex in three looks in a row. A caller inside
// run() that waits for its round sits in the condition variable; one that only waits for the
// lock is woken by whoever holds it, and the holder is not in a futex while it holds it, so a
// look where all wait, taken again, leaves none still outside.
bool all_wait(const std::vector<std::atomic<pid_t>>& tids) {
  int in_a_row = 0;
  const auto patience = std::chrono::steady_clock::now() + 60s;
  while (in_a_row < 3 && std::chrono::steady_clock::now() < patience) {
    bool all = true;
    for (const auto& tid : tids) all = all && tid.load() != 0 && waits_in_futex(tid.load());
    in_a_row = all ? in_a_row + 1 : 0;
    std::this_thread::sleep_for(1ms);
  }
  return in_a_row == 3;
}

// Callers that arrive while a round runs all get the one next round, which starts after them;
// the caller that found nothing running gets its own.
TEST(SharedRounds, CallersDuringARoundShareTheNextOne) {
  SharedRounds<int> rounds;
  std::atomic<int> started{0};
  std::promise<void> release;
  const auto released = release.get_future().share();
  const auto work = [&] {
    const int round = ++started;
    if (round == 1) released.wait();
    return round;
  };

  auto first = std::async(std::launch::async, [&] { return rounds.run(work); });
  while (started.load() == 0) std::this_thread::yield();
  constexpr int kWaiting = 20;
  std::vector<std::atomic<pid_t>> tids(kWaiting);
  std::vector<std::future<std::shared_ptr<const int>>> waiting;
  for (int i = 0; i < kWaiting; ++i)
    waiting.push_back(std::async(std::launch::async, [&, i] {
      tids[i] = ::gettid();
      return rounds.run(work);
    }));
  // Every caller waits inside run() (the first round holds no lock while it works).
  EXPECT_TRUE(all_wait(tids)) << "the callers never all waited";
  EXPECT_EQ(started.load(), 1) << "nothing else runs while a round runs";
  release.set_value();

  EXPECT_EQ(*first.get(), 1);
  const auto shared = waiting.front().get();
  EXPECT_EQ(*shared, 2);
  for (std::size_t i = 1; i < waiting.size(); ++i) EXPECT_EQ(waiting[i].get(), shared) << "one result, shared";
  EXPECT_EQ(started.load(), 2);
  EXPECT_EQ(*rounds.run(work), 3) << "a later call starts a round of its own";
}

TEST(SharedRounds, AFailureReachesTheRoundsCallersAndTheNextRoundRunsAfresh) {
  SharedRounds<int> rounds;
  EXPECT_THROW(rounds.run([]() -> int { throw std::runtime_error("scan broke"); }), std::runtime_error);
  EXPECT_EQ(*rounds.run([] { return 7; }), 7);
}

}  // namespace
}  // namespace kelvane::base
