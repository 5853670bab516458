/*
 * Checks that a guarded value becomes poisoned when an exception leaves a scope holding its lock,
 * and that try_lock reports a held lock as Busy.
 */
#include "base/guarded.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace kelvane::base {
namespace {

TEST(Guarded, AnExceptionInsideTheLockPoisonsIt) {
  Guarded<int> value(1);
  {
    auto lock = value.lock();
    ASSERT_TRUE(lock.has_value());
    **lock = 2;
  }
  EXPECT_THROW(
      {
        auto lock = value.lock();
        **lock = 3;
        throw std::runtime_error("half-way");
      },
      std::runtime_error);
  EXPECT_TRUE(value.poisoned());
  EXPECT_EQ(value.lock().error(), LockFailure::Poisoned);
  EXPECT_EQ(value.try_lock().error(), LockFailure::Poisoned);
}

TEST(Guarded, TryLockNeverWaits) {
  Guarded<int> value(0);
  auto held = value.lock();
  ASSERT_TRUE(held.has_value());
  // The lock is held until after join, so a try_lock that waited would hang here.
  std::thread other([&] { EXPECT_EQ(value.try_lock().error(), LockFailure::Busy); });
  other.join();
}

}  // namespace
}  // namespace kelvane::base
