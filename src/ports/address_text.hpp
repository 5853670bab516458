#pragma once
// The text of a local address as port entries show it.
#include <string>

#include "platform/types.hpp"

namespace kelvane::ports {

// Dotted decimal for IPv4; RFC 5952 for IPv6 (lower-case groups without leading zeros, the first
// longest run of two or more zero groups as "::"), except IPv4-mapped addresses, which read
// "::ffff:" followed by the dotted IPv4 address. Embedded IPv4 is never used otherwise, so
// ::1.2.3.4 reads ::102:304.
std::string address_text(const platform::IpAddress& address);

}  // namespace kelvane::ports
