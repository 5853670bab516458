#pragma once
// The system's own platform and desktop. The build compiles exactly one folder of
// `src/platform/` per operating system (`linux/` now), and that folder defines these two.
#include "platform/desktop.hpp"
#include "platform/platform.hpp"

namespace kelvane::platform {

Platform& system_platform();
Desktop& system_desktop();

}  // namespace kelvane::platform
