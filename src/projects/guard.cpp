#include "projects/guard.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <string>
#include <string_view>

#include "base/utf8.hpp"

// Until the shared privacy guard of process inspection is available here, these rules stand in for
// it: the protected folder names, the ".app" bundle rule, relative paths and "..", and a walk over
// every prefix that refuses symbolic links. Permission denials are not remembered.
namespace kelvane::projects::guard {
namespace {

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool protected_component(std::string_view raw) {
  static constexpr std::array<std::string_view, 10> kNames = {
      "music", "system", "movies", "library", "volumes", "desktop", "pictures", "documents", "downloads",
      "applications"};
  const std::string name = base::lossy_utf8(raw);
  for (auto protected_name : kNames)
    if (equals_ignoring_ascii_case(name, protected_name)) return true;
  // At least four characters ending in ".app" (counted in characters, not bytes).
  std::size_t characters = 0;
  for (unsigned char byte : name) characters += (byte & 0xC0) != 0x80;
  return characters >= 4 && name.size() >= 4 && equals_ignoring_ascii_case(name.substr(name.size() - 4), ".app");
}

}  // namespace

bool blocked(const std::filesystem::path& path) {
  if (path.is_relative()) return true;
  for (const auto& component : path) {
    const std::string& text = component.native();
    if (text == "..") return true;
    if (protected_component(text)) return true;
  }
  return false;
}

std::optional<std::filesystem::path> accessible(const std::filesystem::path& path) {
  if (blocked(path)) return std::nullopt;
  std::filesystem::path prefix;
  for (const auto& component : path) {
    prefix /= component;
    struct stat info {};
    if (::lstat(prefix.c_str(), &info) != 0) return std::nullopt;
    if (S_ISLNK(info.st_mode)) return std::nullopt;
  }
  return path;
}

void observe_open_error(const std::filesystem::path&, int) {}

}  // namespace kelvane::projects::guard
