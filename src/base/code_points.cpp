/*
 * Walks UTF-8 with ICU's U8_NEXT and U8_PREV, which move a byte position over one sequence and
 * give a negative value for an ill-formed one. The functions that return a code point turn that
 * negative value into U+FFFD, while the splitter keeps the bytes as part of a word. Nothing is
 * held between calls, and positions are byte offsets into the caller's view.
 */
#include "base/code_points.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace kelvane::base::code_points {

std::optional<char32_t> code_point_at(std::string_view text, std::size_t offset) {
  if (offset >= text.size()) return std::nullopt;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  auto position = static_cast<std::int32_t>(offset);
  UChar32 c;
  U8_NEXT(bytes, position, static_cast<std::int32_t>(text.size()), c);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

std::optional<char32_t> code_point_before(std::string_view text, std::size_t offset) {
  if (offset == 0 || offset > text.size()) return std::nullopt;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  auto position = static_cast<std::int32_t>(offset);
  UChar32 c;
  U8_PREV(bytes, 0, position, c);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

Decoded decode(std::string_view text, std::size_t offset) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  auto position = static_cast<std::int32_t>(offset);
  UChar32 c;
  U8_NEXT(bytes, position, static_cast<std::int32_t>(text.size()), c);
  // U8_NEXT has moved the position past the sequence, so the difference is the bytes taken: 3 for
  // "€", and at least 1 for an ill-formed byte, so a walk that adds it moves on.
  const auto length = static_cast<std::size_t>(position) - offset;
  if (c < 0) return {U'\uFFFD', length, false};
  return {static_cast<char32_t>(c), length, true};
}

std::vector<std::string> split_whitespace(std::string_view text) {
  std::vector<std::string> words;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t offset = 0;
  // -1 while no word is open, else the offset of the open word's first byte. In "a  b" a word
  // opens at 0 and closes at 1, the second space finds nothing to close, and the next word opens
  // at 3.
  std::int32_t word_start = -1;
  while (offset < length) {
    const std::int32_t start = offset;
    UChar32 c;
    U8_NEXT(bytes, offset, length, c);
    // The sign is tested first because an ill-formed sequence has no code point to look up; its
    // bytes stay in the word unchanged.
    const bool space = c >= 0 && u_isUWhiteSpace(c);
    if (space) {
      if (word_start >= 0) words.emplace_back(text.substr(word_start, start - word_start));
      word_start = -1;
    } else if (word_start < 0) {
      word_start = start;
    }
  }
  // Text that doesn't end in white space leaves its last word open here.
  if (word_start >= 0) words.emplace_back(text.substr(word_start));
  return words;
}

}  // namespace kelvane::base::code_points
