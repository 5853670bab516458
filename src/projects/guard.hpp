#pragma once
// The privacy checks that project identification makes before it touches a path. Every file-system
// step of the resolver, the manifest reader and the git queries goes through these three functions.
#include <filesystem>
#include <optional>

namespace kelvane::projects::guard {

// The path in the form the privacy guard accepts (it exists, it is not protected and no prefix of it
// is a symbolic link), or nothing.
std::optional<std::filesystem::path> accessible(const std::filesystem::path& path);
// True for a relative path, a ".." component or a protected folder name.
bool blocked(const std::filesystem::path& path);
// Tells the privacy guard about a failed open, so that a permission denial is remembered.
void observe_open_error(const std::filesystem::path& path, int error);

}  // namespace kelvane::projects::guard
