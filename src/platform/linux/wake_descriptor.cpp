/*
 * Wakes a poll loop through an eventfd counter: a write adds one, and a full counter, already
 * readable, refuses it harmlessly.
 */
#include "platform/wake_descriptor.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace kelvane::platform {

base::UniqueFd open_wake_descriptor() { return base::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)); }

void wake(int descriptor) {
  const std::uint64_t one = 1;
  (void)!::write(descriptor, &one, sizeof one);
}

}  // namespace kelvane::platform
