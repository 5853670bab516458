/*
 * Puts a directory first on PATH while the object lives, then restores the earlier value, or
 * removes the variable if none was set.
 */
#include "support/path_override.hpp"

#include <cstdlib>

namespace kelvane::testing {

PathPrefix::PathPrefix(const std::string& directory) {
  if (const char* value = std::getenv("PATH")) previous_ = value;
  const std::string path = previous_ ? directory + ":" + *previous_ : directory;
  ::setenv("PATH", path.c_str(), 1);
}

PathPrefix::~PathPrefix() {
  if (previous_) {
    ::setenv("PATH", previous_->c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
}

}  // namespace kelvane::testing
