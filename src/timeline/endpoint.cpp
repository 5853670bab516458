#include "timeline/endpoint.hpp"

#include <fmt/format.h>

namespace kelvane::timeline {

std::string endpoint_key(const records::PortEntry& entry) {
  return fmt::format("{}:{}:{}", entry.protocol, entry.address, entry.port);
}

std::optional<records::ProcessIdentity> entry_identity(const records::PortEntry& entry) {
  if (!entry.pid || !entry.startedAt || *entry.startedAt == 0) return std::nullopt;
  return records::ProcessIdentity{*entry.pid, *entry.startedAt};
}

}  // namespace kelvane::timeline
