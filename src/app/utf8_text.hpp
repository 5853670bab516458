#pragma once
// UTF-8 checks for text that arrives as raw bytes (arguments, paths).
#include <string>
#include <string_view>

namespace kelvane::app {

bool is_valid_utf8(std::string_view text);

// Each maximal invalid sequence becomes one U+FFFD; valid text is returned unchanged.
std::string utf8_lossy(std::string_view bytes);

}  // namespace kelvane::app
