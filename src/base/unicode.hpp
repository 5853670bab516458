#pragma once
// Unicode text helpers over ICU: full case mapping, character classes and code-point walking on UTF-8.
// Ill-formed UTF-8 is read as U+FFFD wherever text is transformed (validity checks and lossy
// conversion live in base/utf8.hpp).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane::base::unicode {

inline constexpr char32_t kReplacement = U'\uFFFD';

// Full lower- and upper-case mappings (one character may become several), independent of locale.
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);
// The first character upper-cased by the full mapping, the rest unchanged.
std::string uppercase_first(std::string_view text);

// Character classes.
bool is_white_space(char32_t c);  // the White_Space property
bool is_word(char32_t c);         // Unicode \w: alphabetic, marks, decimal digits, connectors, joiners
bool is_alphabetic(char32_t c);   // the Alphabetic property
bool is_numeric(char32_t c);      // general category N (Nd, Nl, No)
bool is_alphanumeric(char32_t c);
bool is_control(char32_t c);  // general category Cc: U+0000..U+001F and U+007F..U+009F

// Walking UTF-8: the code point at `offset`, moving `offset` past it; nothing for an ill-formed
// sequence (`offset` then moves past the bad bytes). `offset` must be below text.size().
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& offset);
void append_utf8(std::string& out, char32_t c);

// Text without leading and trailing White_Space characters.
std::string_view trim(std::string_view text);
// At most the first `count` code points.
std::string_view first_code_points(std::string_view text, std::size_t count);
std::size_t code_point_count(std::string_view text);

}  // namespace kelvane::base::unicode
