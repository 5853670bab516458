#pragma once
// A process-wide service that a test may replace (the platform, the desktop): one slot per
// service type, and the scoped installation of a replacement in it.
#include <atomic>

namespace kelvane::platform {

// Installs `replacement` as the process-wide `T` for the lifetime of this object, then puts back
// whatever was installed before. Meant for tests; not for use while other threads call in.
template <class T>
class ScopedReplacement {
 public:
  explicit ScopedReplacement(T& replacement) : previous_(slot_.exchange(&replacement, std::memory_order_acq_rel)) {}
  ~ScopedReplacement() { slot_.store(previous_, std::memory_order_release); }
  ScopedReplacement(const ScopedReplacement&) = delete;
  ScopedReplacement& operator=(const ScopedReplacement&) = delete;

  // The process-wide `T`: the replacement installed last, else what `system` answers (asked only
  // then).
  template <class System>
  static T& installed_or(System system) {
    T* replacement = slot_.load(std::memory_order_acquire);
    return replacement ? *replacement : system();
  }

 private:
  inline static std::atomic<T*> slot_{nullptr};
  T* previous_;
};

}  // namespace kelvane::platform
