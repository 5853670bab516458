#include "base/path_name.hpp"

#include <string>

namespace kelvane::base {

std::optional<std::string_view> file_name(std::string_view path) {
  std::optional<std::string_view> last;
  bool first = true;
  std::size_t position = 0;
  while (position <= path.size()) {
    std::size_t slash = path.find('/', position);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(position, slash - position);
    if (!part.empty()) {
      // A "." is only a component of its own at the start of a relative path.
      if (part != "." || (first && !path.starts_with('/'))) last = part;
      first = false;
    }
    position = slash + 1;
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
