/*
 * Checks the rule that decides after which rounds of a repeated listing memory is handed back. It
 * answers yes for the round in which a large list falls below half and for the round after, and
 * again after a full count of steady rounds. The first test feeds entry counts to after_shrink,
 * the others go through after_round, where nullopt stands for a failed scan. Answers depend on the
 * counts seen before, so the order of calls matters and each sequence starts with a new rule.
 */
#include "platform/memory.hpp"

#include <cstddef>
#include <vector>

#include <gtest/gtest.h>

namespace kelvane::platform::memory {
namespace {

TEST(ReturnRule, AShrinkOfALargeListBelowHalfReturnsMemoryThisRoundAndTheNext) {
  struct Case {
    const char* what;
    std::vector<std::size_t> rounds;  // entries listed by each round in turn
    std::vector<bool> due;            // whether the shrink makes that round return memory
  };
  // In the row 1000, 300, 200, 140 the second round is due as 300 is below 500, the third as the
  // round after it, and the fourth because 140 is below half of 300.
  const Case cases[] = {
      {"a steady large list", {400, 400, 400}, {false, false, false}},
      {"a large list that halves exactly", {400, 200}, {false, false}},
      {"a large list that falls below half", {400, 199, 199, 199}, {false, true, true, false}},
      {"a small list that falls to nothing", {255, 0, 0}, {false, false, false}},
      {"a second fall below half of what the first fell to", {1000, 300, 200, 140}, {false, true, true, true}},
      {"a further fall of a list that is no longer large", {1000, 200, 200, 90}, {false, true, true, false}},
      {"a list that grows again and falls again", {600, 100, 100, 100, 700, 300}, {false, true, true, false, false, true}},
  };
  for (const auto& test : cases) {
    ReturnRule rule;
    std::vector<bool> due;
    for (const std::size_t entries : test.rounds) due.push_back(rule.after_shrink(entries));
    EXPECT_EQ(due, test.due) << test.what;
  }
}

TEST(ReturnRule, OnlyARoundAfterAShrinkReturnsMemoryAndAFailedScanChangesNothing) {
  ReturnRule rule;
  EXPECT_FALSE(rule.after_round(400));
  EXPECT_FALSE(rule.after_round(400));
  EXPECT_FALSE(rule.after_round(std::nullopt)) << "a failed scan";
  EXPECT_TRUE(rule.after_round(10)) << "the list fell below half of 400";
  EXPECT_FALSE(rule.after_round(std::nullopt)) << "a failed scan between is no round";
  EXPECT_TRUE(rule.after_round(10)) << "and the round after the shrink";
  EXPECT_FALSE(rule.after_round(10));
}

TEST(ReturnRule, ASteadyListHandsPagesBackOnceEverySteadyRoundsAndAShrinkStartsTheCountAgain) {
  ReturnRule rule;
  std::vector<int> returned;  // the rounds (from 1) that hand pages back
  int round = 0;
  const auto run = [&](std::optional<std::size_t> entries) {
    if (entries) ++round;
    if (rule.after_round(entries)) returned.push_back(round);
  };
  for (int step = 0; step < 2 * ReturnRule::kSteadyRounds; ++step) {
    run(400);
    run(std::nullopt);  // failed scans between are no rounds
  }
  EXPECT_EQ(returned, (std::vector<int>{ReturnRule::kSteadyRounds, 2 * ReturnRule::kSteadyRounds}));

  returned.clear();
  run(10);  // the list falls below half: this round and the next, then a full count again
  run(10);
  for (int step = 0; step < ReturnRule::kSteadyRounds; ++step) run(10);
  // The first round of 400 already counts as steady, so the loop above ends exactly on a return.
  // The shrink is the next round, and the new count begins after the round that follows it.
  const int shrink = 2 * ReturnRule::kSteadyRounds + 1;
  EXPECT_EQ(returned, (std::vector<int>{shrink, shrink + 1, shrink + 1 + ReturnRule::kSteadyRounds}));
}

}  // namespace
}  // namespace kelvane::platform::memory
