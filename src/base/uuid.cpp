#include "base/uuid.hpp"

#include <uuid/uuid.h>

namespace kelvane::base {

std::string new_uuid() {
  uuid_t value;
  uuid_generate_random(value);
  char text[37];
  uuid_unparse_lower(value, text);
  return std::string(text, 36);
}

}  // namespace kelvane::base
