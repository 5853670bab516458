/*
 * Checks that a retry request empties the metadata cache at once when its lock is free, and
 * otherwise returns without waiting and leaves the emptying to the next pass.
 */
#include <chrono>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "process/inspector.hpp"

namespace kelvane::process::inspector {
namespace {

using namespace std::chrono_literals;

TEST(InspectorRetryRequest, NeverWaitsForAPassAndThePassAppliesIt) {
  explicit_retry();
  auto& shared = cache();
  std::unique_lock held(shared.mutex);  // a full pass in progress
  shared.map.emplace(records::ProcessIdentity{4242, 1}, Metadata{});
  // Runs on another thread because this one owns the lock. Not being ready within 2 seconds would
  // mean the request waited for it.
  auto request = std::async(std::launch::async, [] { request_retry(); });
  ASSERT_EQ(request.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(shared.map.size(), 1u);
  held.unlock();

  std::vector<records::PortEntry> none;
  refresh_for_action(none);  // the pass that holds the lock next empties the cache
  std::lock_guard check(shared.mutex);
  EXPECT_TRUE(shared.map.empty());
}

TEST(InspectorRetryRequest, AFreeCacheIsEmptiedAtOnce) {
  explicit_retry();
  {
    // The inner scope gives the lock back before request_retry() needs it.
    std::lock_guard lock(cache().mutex);
    cache().map.emplace(records::ProcessIdentity{4242, 1}, Metadata{});
  }
  request_retry();
  std::lock_guard lock(cache().mutex);
  EXPECT_TRUE(cache().map.empty());
}

}  // namespace
}  // namespace kelvane::process::inspector
