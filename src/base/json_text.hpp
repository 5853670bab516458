#pragma once
// Compact JSON text appended straight to a string, without building a tree first. Each piece is
// written byte for byte as `json::write` writes the same value: strings escaped the same way
// (invalid UTF-8 replaced by U+FFFD), numbers in the same form.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::json::text {

void null(std::string& out);
void boolean(std::string& out, bool value);
void integer(std::string& out, std::uint64_t value);
void integer(std::string& out, std::int64_t value);
// A float number as the tree writer writes a double: NaN and the infinities as null.
void number(std::string& out, double value);
// A quoted string. The escapes are \" \\ \b \f \n \r \t and \u00xx for the other control
// characters; everything else is copied, except that each ill-formed UTF-8 sequence (a byte that
// cannot start a character, or the bytes of a character cut short) becomes one U+FFFD.
void string(std::string& out, std::string_view value);
// The array of `items`, each already JSON text, written into one block of its full size.
std::string array(const std::vector<std::string_view>& items);

}  // namespace kelvane::json::text
