#pragma once
// Walking UTF-8 by code points: the code point before or after a byte offset, decoding, and
// splitting at runs of Unicode white space.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::base::code_points {

// The code point that starts at `offset` / ends just before `offset`; none at the text's edge.
// A byte that does not form a valid sequence is returned as U+FFFD.
std::optional<char32_t> code_point_at(std::string_view text, std::size_t offset);
std::optional<char32_t> code_point_before(std::string_view text, std::size_t offset);

struct Decoded {
  char32_t code_point = 0;  // U+FFFD for an ill-formed sequence
  std::size_t length = 0;   // bytes taken
  bool valid = true;
};
// Decodes the sequence starting at `offset` (below text.size()).
Decoded decode(std::string_view text, std::size_t offset);

// The words of `text` between runs of Unicode white space; no empty words.
std::vector<std::string> split_whitespace(std::string_view text);

}  // namespace kelvane::base::code_points
