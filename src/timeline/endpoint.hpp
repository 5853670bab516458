#pragma once
// The two values by which the timeline tells port owners apart.
#include <optional>
#include <string>

#include "records/port_entry.hpp"
#include "records/process_identity.hpp"

namespace kelvane::timeline {

// protocol:address:port, e.g. TCP:127.0.0.1:5173.
std::string endpoint_key(const records::PortEntry& entry);

// (pid, startedAt), present only with a pid and a start second other than 0.
std::optional<records::ProcessIdentity> entry_identity(const records::PortEntry& entry);

}  // namespace kelvane::timeline
