/*
 * Hands callers an installed replacement if there is one, otherwise system_desktop's.
 */
#include "platform/desktop.hpp"

#include "platform/system.hpp"

namespace kelvane::platform {

Desktop& desktop() { return ScopedDesktopOverride::installed_or(system_desktop); }

}  // namespace kelvane::platform
