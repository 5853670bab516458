#include "platform/desktop.hpp"

#include <atomic>

#include "platform/system.hpp"

namespace kelvane::platform {
namespace {

std::atomic<Desktop*> installed{nullptr};

}  // namespace

Desktop& desktop() {
  Desktop* replacement = installed.load(std::memory_order_acquire);
  return replacement ? *replacement : system_desktop();
}

ScopedDesktopOverride::ScopedDesktopOverride(Desktop& replacement)
    : previous_(installed.exchange(&replacement, std::memory_order_acq_rel)) {}

ScopedDesktopOverride::~ScopedDesktopOverride() { installed.store(previous_, std::memory_order_release); }

}  // namespace kelvane::platform
