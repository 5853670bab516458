#pragma once
// The shared services as the application state holds them.
#include "base/guarded.hpp"
#include "ports/scanner.hpp"
#include "timeline/timeline.hpp"

namespace kelvane::app {

// The socket scanner, behind its one mutex.
using SharedScanner = base::Guarded<ports::scanner::Scanner>;

// The port timeline, behind its one mutex.
using SharedTimeline = base::Guarded<timeline::Timeline>;

}  // namespace kelvane::app
