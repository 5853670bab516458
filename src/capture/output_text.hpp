#pragma once
// Turning terminal output into plain text.
#include <string>
#include <string_view>

namespace kelvane::capture {

// The text without terminal control sequences (ESC [ ... final) and without control characters
// other than tab and line feed (carriage return, escape, DEL and the C1 controls are dropped).
std::string clean_output(std::string_view text);

}  // namespace kelvane::capture
