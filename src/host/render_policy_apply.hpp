#pragma once
// Sets the web view's hardware-acceleration policy from the system's GL (render_policy.hpp).
#include <webkit2/webkit2.h>

namespace kelvane::host {

// Never accelerated where GL would be software, always where it is not; answers whether GL is software.
bool choose_acceleration(WebKitSettings* settings, GdkDisplay* display);

}  // namespace kelvane::host
