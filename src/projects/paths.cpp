/*
 * Compares two paths as text, stepping through both one component at a time without copying them
 * or touching the file system. A ".." is compared like an ordinary name, not resolved.
 */
#include "projects/paths.hpp"

namespace kelvane::projects {

namespace {

// The next component after `offset`, skipping empty and "." components; empty at the end.
std::string_view next_component(std::string_view path, std::size_t& offset) {
  while (offset < path.size()) {
    const std::size_t end = std::min(path.find('/', offset), path.size());
    std::string_view component = path.substr(offset, end - offset);
    // This may land one past the end; the loop condition covers that, and later calls keep
    // returning empty.
    offset = end + 1;
    if (!component.empty() && component != ".") return component;
  }
  return {};
}

}  // namespace

bool same_path(std::string_view a, std::string_view b) {
  // Components alone would make "/a" and "a" equal.
  if (a.starts_with('/') != b.starts_with('/')) return false;
  std::size_t in_a = 0;
  std::size_t in_b = 0;
  for (;;) {
    const std::string_view left = next_component(a, in_a);
    const std::string_view right = next_component(b, in_b);
    if (left != right) return false;
    // Both sides ran out together, as for "/a//b/" and "/a/./b". With "/a" and "/a/b" the test
    // above has already seen empty against "b".
    if (left.empty()) return true;
  }
}

}  // namespace kelvane::projects
