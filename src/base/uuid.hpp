#pragma once
// Random version-4 UUIDs in their 36-character lower-case form.
#include <string>
#include <string_view>

namespace kelvane::base {

std::string new_uuid();

// Whether `text` is a UUID in one of its usual text forms, hexadecimal digits of either case:
// hyphenated (8-4-4-4-12), 32 digits without hyphens, hyphenated in braces, or "urn:uuid:" and
// the hyphenated form.
bool is_uuid(std::string_view text);

}  // namespace kelvane::base
