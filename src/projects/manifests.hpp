#pragma once
// What a project's own files say about it: its marker files, ecosystem, frameworks and declared name,
// and readable names made from package or directory names.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "projects/guard.hpp"

namespace kelvane::projects::manifests {

inline constexpr std::size_t kManifestLimit = 262'144;

struct Manifest {
  std::vector<std::string> frameworks;      // in the order they were detected
  std::optional<std::string> name;          // as written in the manifest
  std::optional<std::string> project_type;  // "Node.js", "Rust", "Python", "Go", "Java", "PHP", ...
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// A regular file of at most `limit` bytes that is valid UTF-8, read without following a symbolic
// link and without blocking; nothing otherwise.
std::optional<std::string> read_bounded(const std::filesystem::path& path, std::size_t limit);

// The marker file names present in a directory, in their fixed order.
std::vector<std::string> markers(const std::filesystem::path& directory);
// The same within a walk that checks several neighbouring directories.
std::vector<std::string> markers(const std::filesystem::path& directory, guard::Walk& walk);

// The manifest facts of a root whose marker names came from `markers`.
Manifest resolve(const std::filesystem::path& root, const std::vector<std::string>& marker_names);

// A package or directory name made readable: "@acme/my-cool_app" -> "My Cool App".
std::string display_name(std::string_view text);

}  // namespace kelvane::projects::manifests
