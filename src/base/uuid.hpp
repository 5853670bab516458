#pragma once
// Random version-4 UUIDs in their 36-character lower-case form.
#include <string>

namespace kelvane::base {

std::string new_uuid();

}  // namespace kelvane::base
