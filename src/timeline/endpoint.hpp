#pragma once
// The two values by which the timeline tells port owners apart.
#include <optional>
#include <string>

#include "ports/models.hpp"
#include "process/identity.hpp"

namespace kelvane::timeline {

// protocol:address:port, e.g. TCP:127.0.0.1:5173.
std::string endpoint_key(const ports::PortEntry& entry);

// (pid, startedAt), present only with a pid and a start second other than 0.
std::optional<process::ProcessIdentity> entry_identity(const ports::PortEntry& entry);

}  // namespace kelvane::timeline
