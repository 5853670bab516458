/*
 * Wraps ICU so that callers can keep working on UTF-8 bytes. Case mapping converts to UTF-16 and
 * back, while the walking functions go through next_code_point(), which advances a byte offset and
 * reports ill-formed bytes as no value. Each caller decides what that means: trim() treats it as
 * visible text, the counting functions as one character. ICU indexes with int32_t, so text sizes
 * must fit that type.
 */
#include "base/unicode.hpp"

#include <algorithm>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace kelvane::base::unicode {
namespace {

std::string to_utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

icu::UnicodeString from_utf8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

}  // namespace

std::string to_lower(std::string_view text) {
  // Plain ASCII, as most command lines are, maps byte for byte, without the round trip through UTF-16.
  if (std::all_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x80; })) {
    std::string lowered(text);
    for (char& c : lowered)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lowered;
  }
  auto converted = from_utf8(text);
  // The root locale keeps the result independent of the machine's settings; under a Turkish locale
  // "I" would become a dotless i.
  converted.toLower(icu::Locale::getRoot());
  return to_utf8(converted);
}

std::string to_upper(std::string_view text) {
  auto converted = from_utf8(text);
  converted.toUpper(icu::Locale::getRoot());
  return to_utf8(converted);
}

std::string uppercase_first(std::string_view text) {
  if (text.empty()) return {};
  std::size_t offset = 0;
  const auto first = next_code_point(text, offset);
  std::string head;
  append_utf8(head, first.value_or(kReplacement));
  // Upper-casing runs on a string, not a single code point, because the result may grow: a leading
  // U+00DF turns into "SS".
  std::string out = to_upper(head);
  out.append(text.substr(offset));
  return out;
}

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

bool is_numeric(char32_t c) {
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) != 0;
}

bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

bool is_word(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  const auto mask = U_GET_GC_MASK(cp);
  // Narrower than is_alphanumeric() on numbers: U+00BD (one half, category No) is numeric but not
  // a word character.
  return is_alphabetic(c) || (mask & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0 ||
         u_hasBinaryProperty(cp, UCHAR_JOIN_CONTROL);
}

bool is_control(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_CONTROL_CHAR; }

std::optional<char32_t> next_code_point(std::string_view text, std::size_t& offset) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  auto position = static_cast<int32_t>(offset);
  const auto length = static_cast<int32_t>(text.size());
  UChar32 c = 0;
  U8_NEXT(bytes, position, length, c);
  offset = static_cast<std::size_t>(position);
  if (c < 0) return std::nullopt;
  return static_cast<char32_t>(c);
}

void append_utf8(std::string& out, char32_t c) {
  uint8_t buffer[U8_MAX_LENGTH];
  int32_t length = 0;
  UBool failed = false;
  U8_APPEND(buffer, length, U8_MAX_LENGTH, static_cast<UChar32>(c), failed);
  // Surrogates and values above U+10FFFF cannot be encoded. The recursion ends after one level,
  // since U+FFFD itself always can.
  if (failed) {
    append_utf8(out, kReplacement);
    return;
  }
  out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    const auto c = next_code_point(text, next);
    if (!c || !is_white_space(*c)) break;
    begin = next;
  }
  std::size_t end = begin;
  std::size_t offset = begin;
  while (offset < text.size()) {
    const auto c = next_code_point(text, offset);
    // Moves the end past each visible character, so inner spaces stay: "  a b " gives begin 2 and
    // end 5. All-blank text leaves both at its size.
    if (!c || !is_white_space(*c)) end = offset;
  }
  return text.substr(begin, end - begin);
}

std::string_view first_code_points(std::string_view text, std::size_t count) {
  std::size_t offset = 0;
  // Whole sequences are stepped over, so the cut never splits a character.
  for (std::size_t taken = 0; taken < count && offset < text.size(); ++taken) next_code_point(text, offset);
  return text.substr(0, offset);
}

std::size_t code_point_count(std::string_view text) {
  std::size_t offset = 0;
  std::size_t count = 0;
  for (; offset < text.size(); ++count) next_code_point(text, offset);
  return count;
}

}  // namespace kelvane::base::unicode
