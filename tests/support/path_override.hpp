#pragma once
// Puts a directory in front of PATH for the life of the object, then restores PATH.
#include <optional>
#include <string>

namespace kelvane::testing {

class PathPrefix {
 public:
  explicit PathPrefix(const std::string& directory);
  ~PathPrefix();
  PathPrefix(const PathPrefix&) = delete;
  PathPrefix& operator=(const PathPrefix&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace kelvane::testing
