#pragma once
// Guarded<T>: a value behind a mutex that becomes poisoned when an exception
// leaves a locked scope, so later users learn that the value may be half-updated
// instead of silently working on it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <expected>
#include <mutex>
#include <utility>

namespace kelvane::base {

enum class LockFailure { Poisoned, Busy };

template <class T>
class Guarded {
 public:
  class Lock {
   public:
    Lock(Lock&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_at_lock_(other.exceptions_at_lock_) {}
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    Lock& operator=(Lock&&) = delete;
    ~Lock() {
      if (!owner_) return;
      if (std::uncaught_exceptions() > exceptions_at_lock_) owner_->poisoned_.store(true);
      owner_->mutex_.unlock();
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

    // Marks the value unusable from now on, e.g. after a failure that left it inconsistent.
    void poison() const { owner_->poisoned_.store(true); }

    // Releases the lock while waiting on `condition` for at most `timeout` (or a wake-up)
    // and holds it again on return.
    template <class Rep, class Period>
    void wait_for(std::condition_variable& condition, const std::chrono::duration<Rep, Period>& timeout) const {
      std::unique_lock<std::mutex> relocked(owner_->mutex_, std::adopt_lock);
      condition.wait_for(relocked, timeout);
      relocked.release();
    }

   private:
    friend class Guarded;
    explicit Lock(Guarded* owner) : owner_(owner), exceptions_at_lock_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    int exceptions_at_lock_;
  };

  Guarded() = default;
  template <class... Args>
  explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Waits for the lock; fails only when the value is poisoned.
  std::expected<Lock, LockFailure> lock() {
    mutex_.lock();
    if (poisoned_.load()) {
      mutex_.unlock();
      return std::unexpected(LockFailure::Poisoned);
    }
    return Lock(this);
  }

  // Takes the lock only when it is free at this moment.
  std::expected<Lock, LockFailure> try_lock() {
    if (!mutex_.try_lock()) return std::unexpected(LockFailure::Busy);
    if (poisoned_.load()) {
      mutex_.unlock();
      return std::unexpected(LockFailure::Poisoned);
    }
    return Lock(this);
  }

  bool poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace kelvane::base
