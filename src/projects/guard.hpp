#pragma once
// The privacy guard of process inspection in the form project identification uses it: every
// file-system step of the resolver, the manifest reader and the git queries goes through these.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>

namespace kelvane::projects::guard {

// The path in the form the privacy guard accepts (it exists, it is not protected and no prefix of it
// is a symbolic link), or nothing.
std::optional<std::filesystem::path> accessible(const std::filesystem::path& path);
// True for a relative path, a ".." component or a protected folder name.
bool blocked(const std::filesystem::path& path);
// Tells the privacy guard about a failed open, so that a permission denial is remembered.
void observe_open_error(const std::filesystem::path& path, int error);

// The same checks for one short walk over neighbouring paths (a root search, the marker names of a
// directory): each prefix is examined once per walk instead of once per path. The guard's own rules,
// remembered refusals included, still decide every path.
class Walk {
 public:
  std::optional<std::filesystem::path> accessible(const std::filesystem::path& path);

 private:
  std::unordered_map<std::string, std::expected<bool, std::error_code>> probed_;
};

}  // namespace kelvane::projects::guard
