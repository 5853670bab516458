#pragma once
// Whether a TCP port may be taken by a new listener.
#include <cstdint>
#include <vector>

#include "records/port_entry.hpp"

namespace kelvane::capture {

// True when the port is not 0, no entry of the scan uses it (any protocol), it can be bound and
// listened on at 0.0.0.0, and binding it on :: succeeds or fails only because IPv6 or that
// address is not available here.
bool port_free(std::uint16_t port, const std::vector<records::PortEntry>& entries);

}  // namespace kelvane::capture
