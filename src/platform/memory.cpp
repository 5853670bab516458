/*
 * Decides after each scan round whether freed pages go back, from list sizes and round counts kept
 * under one lock; the pages are returned after it is released.
 */
#include "platform/memory.hpp"

#include <algorithm>

namespace kelvane::platform::memory {

bool ReturnRule::after_round(std::optional<std::size_t> entries) {
  if (!entries) return false;
  const bool due = after_shrink(*entries) || ++rounds_since_return_ >= kSteadyRounds;
  if (due) rounds_since_return_ = 0;
  return due;
}

bool ReturnRule::after_shrink(std::size_t entries) {
  largest_since_shrink_ = std::max(largest_since_shrink_, entries);
  // After a peak of 300, 149 entries trigger this and 150 do not. The smaller size becomes the new
  // peak.
  if (largest_since_shrink_ >= kLargeList && entries * 2 < largest_since_shrink_) {
    rounds_due_ = 2;
    largest_since_shrink_ = entries;
  }
  if (rounds_due_ == 0) return false;
  --rounds_due_;
  return true;
}

void after_scan_round(std::optional<std::size_t> entries) {
  static std::mutex mutex;
  static ReturnRule rule;
  bool due = false;
  {
    const std::lock_guard lock(mutex);
    due = rule.after_round(entries);
  }
  if (due) return_free_pages();
}

}  // namespace kelvane::platform::memory
