#include "timeline/endpoint.hpp"

#include <fmt/format.h>

namespace kelvane::timeline {

std::string endpoint_key(const ports::PortEntry& entry) {
  return fmt::format("{}:{}:{}", entry.protocol, entry.address, entry.port);
}

std::optional<process::ProcessIdentity> entry_identity(const ports::PortEntry& entry) {
  if (!entry.pid || !entry.startedAt || *entry.startedAt == 0) return std::nullopt;
  return process::ProcessIdentity{*entry.pid, *entry.startedAt};
}

}  // namespace kelvane::timeline
