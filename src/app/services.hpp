#pragma once
// The shared services as the application state holds them.
#include <expected>
#include <string>
#include <vector>

#include "base/guarded.hpp"
#include "ports/models.hpp"

#if __has_include("ports/scanner.hpp")
#include "ports/scanner.hpp"
#define KELVANE_HAVE_SCANNER 1
#else
namespace kelvane::ports {
// Stand-in until the socket scanner lands; every scan fails with a clear text.
struct Scanner {
  std::expected<std::vector<PortEntry>, std::string> scan() {
    return std::unexpected(std::string("Unable to inspect local sockets: the socket scanner is not built yet."));
  }
};
}  // namespace kelvane::ports
#endif

namespace kelvane::app {

// The socket scanner, behind its one mutex.
using SharedScanner = base::Guarded<ports::Scanner>;

}  // namespace kelvane::app
