#pragma once
// The last component of a path, taken the way path libraries do: trailing slashes and "."
// components ignored, none for "/", "." or a path ending in "..".
#include <optional>
#include <string_view>

namespace kelvane::base {

std::optional<std::string_view> file_name(std::string_view path);

// `base` joined with `part`: an absolute `part` replaces `base`, an empty one adds a slash.
// No normalisation ("./x" stays as written).
std::string join_path(std::string_view base, std::string_view part);

}  // namespace kelvane::base
