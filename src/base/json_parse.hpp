#pragma once
// The two readings behind `json::parse`. The quick one reads well-formed text straight into a
// `Value`; for anything it does not take (malformed text, a byte-order mark, nesting past the
// limit, a number out of range) `parse` reads the text again through the checked reading, whose
// messages say what is wrong and where. Both give the same value and the same positions for every
// text the quick one takes.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace kelvane::json::reading {

// Numbers as both readings give them: the kind by sign, the text in its shortest decimal form.
Value integer_value(std::int64_t number);
Value unsigned_value(std::uint64_t number);

// Well-formed JSON as a Value, or nothing.
std::optional<Value> quick(std::string_view text);
// Any text through the JSON library's lexer: the value, or the message of the first fault.
std::expected<Value, std::string> checked(std::string_view text);

}  // namespace kelvane::json::reading
