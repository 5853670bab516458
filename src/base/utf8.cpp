/*
 * Walks byte strings one UTF-8 character at a time. The decoder classifies the lead byte, narrows
 * the range allowed for the second byte and reports either a length or how far to skip. The lossy
 * conversion and the validity test are loops over it that differ in what they do when it reports
 * 0.
 */
#include "base/utf8.hpp"

#include <cstddef>
#include <cstdint>

namespace kelvane::base {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

std::size_t utf8_sequence_length(std::string_view bytes, std::size_t at, std::size_t& invalid_length) {
  // Where char is signed, bytes from 0x80 up would compare as negative without this cast.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::uint8_t lead = byte(at);
  invalid_length = 1;
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  std::uint8_t second_low = 0x80;
  std::uint8_t second_high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) second_low = 0xA0;   // no overlong forms
    if (lead == 0xED) second_high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) second_low = 0x90;   // no overlong forms
    if (lead == 0xF4) second_high = 0x8F;  // nothing above U+10FFFF
  } else {
    // Continuation bytes (0x80 to 0xBF), 0xC0, 0xC1 and 0xF5 upwards start no character, so one
    // byte is skipped.
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (at + i >= bytes.size()) {
      invalid_length = i;
      return 0;
    }
    const std::uint8_t low = i == 1 ? second_low : std::uint8_t{0x80};
    const std::uint8_t high = i == 1 ? second_high : std::uint8_t{0xBF};
    if (byte(at + i) < low || byte(at + i) > high) {
      // The offending byte is not counted, as it may start a character itself: for E2 82 41 this
      // gives 2, and 41 is decoded next.
      invalid_length = i;
      return 0;
    }
  }
  return length;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t invalid_length = 0;
    const std::size_t length = utf8_sequence_length(bytes, at, invalid_length);
    if (length > 0) {
      text.append(bytes.substr(at, length));
      at += length;
    } else {
      text.append(kReplacement);
      // This is at least 1 on failure, so the loop always advances.
      at += invalid_length;
    }
  }
  return text;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t invalid_length = 0;
    const std::size_t length = utf8_sequence_length(bytes, at, invalid_length);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

}  // namespace kelvane::base
