#pragma once
// Whether a failed command's output says that a TCP port was already in use, and which one.
// The shell wrapper decides with it whether to send a conflict at all, and registration asks it
// again on the same text for the port to record, so both always agree.
#include <cstdint>
#include <optional>
#include <string_view>

namespace kelvane::autopilot::detector {

// How many lines, from the first conflict report on, are searched for the port.
inline constexpr std::size_t kWindowLines = 12;

// The one port (never 0) the output reports as taken; nothing when the command did not fail, the
// output speaks of UDP or of a bind EADDRINUSE, no conflict is reported, or the lines from the
// report on name no port or more than one.
std::optional<std::uint16_t> detect(std::string_view output, bool failed);

}  // namespace kelvane::autopilot::detector
