#pragma once
// The port commands: `scan_ports`, the port scan chain, and `open_port`.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/dispatch.hpp"

namespace kelvane::commands {

inline constexpr const char* kScannerUnavailable = "Socket scanner is unavailable. Restart Kelvane.";
inline constexpr const char* kBadOpenPortArgs = "Use a port from 1–65535 and HTTP or HTTPS.";

// The port scan chain: scan under the scanner lock, then the enrichment steps and the
// timeline, each with no other lock held. Answers the entries as a JSON array.
// `record_history` absent counts as true.
std::expected<std::string, std::string> scan_ports(app::Services& services, std::optional<bool> record_history);
// The same answer as shared with every call of the same scan.
app::SharedReply shared_scan_ports(app::Services& services, std::optional<bool> record_history);

// The check `open_port` makes before any blocking work: port 1-65535, protocol exactly
// "http" or "https".
std::expected<void, std::string> check_open_port(std::uint16_t port, std::string_view protocol);

// "{protocol}://localhost:{port}"
std::string local_port_url(std::uint16_t port, std::string_view protocol);

// Opens the port's address in the default browser: "Unable to open browser: {}" on failure.
std::expected<void, std::string> open_port(std::uint16_t port, std::string_view protocol);

void register_port_commands(app::CommandTable& table);

}  // namespace kelvane::commands
