#include "base/path_name.hpp"

#include <string>

#include "base/split.hpp"

namespace kelvane::base {

std::optional<std::string_view> file_name(std::string_view path) {
  std::optional<std::string_view> last;
  bool first = true;
  for (const std::string_view part : split(path, "/")) {
    if (part.empty()) continue;
    // A "." is only a component of its own at the start of a relative path.
    if (part != "." || (first && !path.starts_with('/'))) last = part;
    first = false;
  }
  if (!last || *last == "." || *last == "..") return std::nullopt;
  return last;
}

std::string join_path(std::string_view base, std::string_view part) {
  if (part.starts_with('/')) return std::string(part);
  std::string joined(base);
  if (!joined.empty() && !joined.ends_with('/')) joined += '/';
  joined += part;
  return joined;
}

}  // namespace kelvane::base
