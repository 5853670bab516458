#include "process/privacy.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <ranges>
#include <unordered_set>
#include <vector>

namespace kelvane::process::privacy {
namespace {

constexpr std::array<std::string_view, 10> kProtectedFolderNames = {
    "music",    "system",   "movies",    "library",   "volumes",
    "desktop",  "pictures", "documents", "downloads", "applications",
};

// The normal components of a path, without the root, empty steps or "." steps.
// ".." stays a component so that callers can refuse it.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  for (auto part : path | std::views::split('/')) {
    std::string_view name(part.begin(), part.end());
    if (name.empty() || name == ".") continue;
    parts.push_back(name);
  }
  return parts;
}

std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lowered;
}

bool protected_component(std::string_view name) {
  // Comparing bytes after lowering only ASCII letters gives the same answer as
  // comparing the lossily decoded text: every name tested against is ASCII.
  const std::string lowered = ascii_lower(name);
  if (std::ranges::find(kProtectedFolderNames, lowered) != kProtectedFolderNames.end()) return true;
  return lowered.ends_with(".app");
}

// The remembered permission refusals of this run. Never written to disk.
// Insertions and clearing leave the set whole even when they throw, so a
// plain mutex is enough: there is no half-updated state to poison.
struct DeniedPaths {
  std::mutex mutex;
  std::unordered_set<std::string> paths;
};

DeniedPaths& denied() {
  static DeniedPaths instance;
  return instance;
}

// Component-wise prefix test: /a/x/y lies under /a/x, /a/xy does not.
bool lies_under(std::string_view path, std::string_view prefix) {
  if (path.starts_with('/') != prefix.starts_with('/')) return false;
  const auto parts = components(path);
  const auto prefix_parts = components(prefix);
  return prefix_parts.size() <= parts.size() &&
         std::equal(prefix_parts.begin(), prefix_parts.end(), parts.begin());
}

bool under_remembered_refusal(std::string_view path) {
  auto& set = denied();
  std::lock_guard lock(set.mutex);
  return std::ranges::any_of(set.paths, [&](const std::string& remembered) { return lies_under(path, remembered); });
}

std::expected<bool, std::error_code> probe_without_following(const std::string& path) {
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return S_ISLNK(info.st_mode);
}

}  // namespace

bool blocked(std::string_view path) {
  if (!path.starts_with('/')) return true;
  for (auto name : components(path)) {
    if (name == "..") return true;
    if (protected_component(name)) return true;
  }
  return false;
}

void observe_error(std::string_view path, std::error_code error) {
  if (error != std::errc::permission_denied && error != std::errc::operation_not_permitted) return;
  auto& set = denied();
  std::lock_guard lock(set.mutex);
  set.paths.emplace(path);
}

void explicit_retry() {
  auto& set = denied();
  std::lock_guard lock(set.mutex);
  set.paths.clear();
}

std::expected<std::string, InspectionError> accessible_path(std::string_view path) {
  return accessible_path(path, probe_without_following);
}

std::expected<std::string, InspectionError> accessible_path(std::string_view path, const LinkProbe& probe) {
  if (under_remembered_refusal(path)) return std::unexpected(InspectionError::permission_denied());
  if (blocked(path)) return std::unexpected(InspectionError::protected_resource());

  // The /var and /tmp aliases of /private exist only on macOS; on Linux the
  // mapping is the identity and the path is walked as given.
  std::string built = "/";
  auto step = [&]() -> std::expected<void, InspectionError> {
    const auto is_link = probe(built);
    if (!is_link) {
      observe_error(built, is_link.error());
      return std::unexpected(inspection_error_from(is_link.error()));
    }
    if (*is_link) return std::unexpected(InspectionError::protected_resource());
    return {};
  };
  if (auto root = step(); !root) return std::unexpected(root.error());
  for (auto name : components(path)) {
    if (built.size() > 1) built += '/';
    built += name;
    if (auto checked = step(); !checked) return std::unexpected(checked.error());
  }
  return built;
}

}  // namespace kelvane::process::privacy
