/*
 * Makes random UUIDs with libuuid and recognises UUID text. Recognition picks the form by length,
 * braces or prefix, strips the wrapping and leaves the 36-character core to one shared check.
 */
#include "base/uuid.hpp"

#include <uuid/uuid.h>

#include <cctype>

namespace kelvane::base {

std::string new_uuid() {
  uuid_t value;
  uuid_generate_random(value);
  // Holds 36 characters and the terminating NUL that libuuid writes.
  char text[37];
  uuid_unparse_lower(value, text);
  return std::string(text, 36);
}

namespace {

// Empty text passes, so callers settle the length first.
bool all_hex(std::string_view text) {
  for (const char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

bool hyphenated(std::string_view text) {
  if (text.size() != 36) return false;
  for (const std::size_t dash : {8u, 13u, 18u, 23u})
    if (text[dash] != '-') return false;
  // The length check above keeps these offsets in range; the last group is the remaining 12
  // digits.
  return all_hex(text.substr(0, 8)) && all_hex(text.substr(9, 4)) && all_hex(text.substr(14, 4)) &&
         all_hex(text.substr(19, 4)) && all_hex(text.substr(24));
}

}  // namespace

bool is_uuid(std::string_view text) {
  if (text.size() == 32) return all_hex(text);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') return hyphenated(text.substr(1, 36));
  if (text.starts_with("urn:uuid:")) return hyphenated(text.substr(9));
  return hyphenated(text);
}

}  // namespace kelvane::base
