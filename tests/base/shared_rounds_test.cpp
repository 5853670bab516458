#include "base/shared_rounds.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kelvane::base {
namespace {

using namespace std::chrono_literals;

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
  std::latch arrived(kWaiting);
  std::vector<std::future<std::shared_ptr<const int>>> waiting;
  for (int i = 0; i < kWaiting; ++i)
    waiting.push_back(std::async(std::launch::async, [&] {
      arrived.count_down();
      return rounds.run(work);
    }));
  arrived.wait();
  std::this_thread::sleep_for(50ms);  // well inside run() by now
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
