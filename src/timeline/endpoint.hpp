#pragma once
// The endpoint by which the timeline tells port owners apart (the owner itself by
// `records::PortEntry::identity()`).
#include <optional>
#include <string>

#include "records/port_entry.hpp"
#include "records/process_identity.hpp"

namespace kelvane::timeline {

// protocol:address:port, e.g. TCP:127.0.0.1:5173.
std::string endpoint_key(const records::PortEntry& entry);

}  // namespace kelvane::timeline
