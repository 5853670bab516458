#pragma once
// Text from the operating system is bytes; everything past the platform boundary is UTF-8.
#include <cstddef>
#include <string>
#include <string_view>

namespace kelvane::base {

// The bytes as UTF-8, each maximal invalid subsequence replaced by one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The length of the well-formed character starting at `at` (1 for ASCII), or 0 when the bytes
// there are ill-formed; then `invalid_length` is how many bytes the maximal ill-formed prefix
// covers (at least 1).
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t at, std::size_t& invalid_length);

// True when the bytes are valid UTF-8 (no surrogates, no overlong forms, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

}  // namespace kelvane::base
