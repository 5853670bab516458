#pragma once
// Text from the operating system is bytes; everything past the platform boundary is UTF-8.
#include <string>
#include <string_view>

namespace kelvane::base {

// The bytes as UTF-8, each maximal invalid subsequence replaced by one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// True when the bytes are valid UTF-8 (no surrogates, no overlong forms, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

}  // namespace kelvane::base
