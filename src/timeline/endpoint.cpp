/*
 * Builds the text key under which port entries at one endpoint compare equal.
 */
#include "timeline/endpoint.hpp"

#include <fmt/format.h>

namespace kelvane::timeline {

std::string endpoint_key(const records::PortEntry& entry) {
  return fmt::format("{}:{}:{}", entry.protocol, entry.address, entry.port);
}

}  // namespace kelvane::timeline
