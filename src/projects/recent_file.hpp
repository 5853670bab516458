#pragma once
// The file that keeps the list of recent projects across restarts: one compact JSON
// array of RecentProject records, written whole through a private sibling file.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "projects/models.hpp"

namespace kelvane::projects::recent_file {

inline constexpr std::size_t kReadLimit = 4'194'304;
inline constexpr std::size_t kMaxProjects = 200;
// A save that changes nothing but lastObserved waits until the file is this old.
inline constexpr std::int64_t kRewriteAgeSeconds = 60;

inline constexpr const char* kReadWarning = "Recent projects could not be read. New discoveries remain available.";
inline constexpr const char* kSaveWarningPrefix = "Recent projects could not be saved: ";
// Before the reason why the data directory may not hold the file.
inline constexpr const char* kUnavailablePrefix = "Recent projects unavailable: ";

struct Loaded {
  std::vector<RecentProject> projects;
  std::optional<std::string> warning;
  // The file exists but could not be used: it is moved aside before it is first overwritten.
  bool unreadable = false;
};

// Reads the list at start-up. A missing file is an empty list without a warning.
Loaded load(const std::filesystem::path& path);

// Decodes stored bytes as a list of recent projects (all or nothing).
std::expected<std::vector<RecentProject>, std::string> decode(std::string_view text);
std::string encode(const std::vector<RecentProject>& projects);

// Equal in identity, pinned and knownPorts at every position; lastObserved is ignored.
bool same_content(const std::vector<RecentProject>& a, const std::vector<RecentProject>& b);

// Whether a save of `current` must write: no readable file, a file at least a minute
// old, or stored content that differs from `current`.
bool needs_write(const std::filesystem::path& path, const std::vector<RecentProject>& current);

// Moves an unreadable file to "<name>.unreadable-<seconds>" so that it survives the next
// write; a file that is gone already is no failure.
std::expected<void, std::string> set_aside(const std::filesystem::path& path, std::uint64_t now_seconds);

// Creates the directory and its ancestors, then writes `bytes` through "<stem>.tmp"
// (no link followed, mode 0600), flushed and renamed over `path`.
std::expected<void, std::string> write(const std::filesystem::path& path, std::string_view bytes);

}  // namespace kelvane::projects::recent_file
