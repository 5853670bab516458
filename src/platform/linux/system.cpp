/*
 * Each accessor builds its Linux object on the first call and returns that same instance from then
 * on.
 */
#include "platform/system.hpp"

#include "platform/linux/linux_desktop.hpp"
#include "platform/linux/linux_platform.hpp"

namespace kelvane::platform {

Platform& system_platform() {
  static LinuxPlatform instance;
  return instance;
}

Desktop& system_desktop() {
  static LinuxDesktop instance;
  return instance;
}

}  // namespace kelvane::platform
