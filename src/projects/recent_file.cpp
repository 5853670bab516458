/*
 * Loads, compares and stores the list of recent projects as JSON. At start-up, load flags a file
 * that exists but cannot be used, so that set_aside can move it before write replaces it. For a
 * save, needs_write weighs the file's age and content, and encode produces the bytes that write
 * puts in place.
 */
#include "projects/recent_file.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "projects/manifests.hpp"
#include "projects/models_json.hpp"

namespace kelvane::projects::recent_file {

namespace {

std::string system_text(int error) { return std::generic_category().message(error); }

}  // namespace

std::expected<std::vector<RecentProject>, std::string> decode(std::string_view text) {
  return json::read_text<std::vector<RecentProject>>(text);
}

std::string encode(const std::vector<RecentProject>& projects) { return json::write(to_json(projects)); }

Loaded load(const std::filesystem::path& path) {
  Loaded loaded;
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return loaded;
  auto text = manifests::read_bounded(path, kReadLimit);
  // Starts as an error, so a failed read and a failed decode end in the same branch below.
  std::expected<std::vector<RecentProject>, std::string> projects = std::unexpected(std::string());
  if (text) projects = decode(*text);
  if (!projects) {
    loaded.warning = kReadWarning;
    loaded.unreadable = true;
    return loaded;
  }
  // Entries without an absolute rootPath are dropped silently and do not use up the limit: of 205
  // entries with 3 relative ones, the first 200 of the remaining 202 are kept.
  for (RecentProject& project : *projects) {
    if (loaded.projects.size() == kMaxProjects) break;
    if (project.identity.rootPath.starts_with('/')) loaded.projects.push_back(std::move(project));
  }
  return loaded;
}

bool same_content(const std::vector<RecentProject>& a, const std::vector<RecentProject>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t index = 0; index < a.size(); ++index) {
    if (a[index].identity != b[index].identity || a[index].pinned != b[index].pinned ||
        a[index].knownPorts != b[index].knownPorts)
      return false;
  }
  return true;
}

bool needs_write(const std::filesystem::path& path, const std::vector<RecentProject>& current) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return true;
  // Signed arithmetic matters: a modification time in the future gives a negative age, which goes
  // on to the content comparison instead of wrapping to a huge value.
  const std::int64_t age = static_cast<std::int64_t>(base::now()) - static_cast<std::int64_t>(status.st_mtim.tv_sec);
  if (age >= kRewriteAgeSeconds) return true;
  // Stays empty if reading or decoding fails, so a non-empty current list then counts as
  // different.
  std::vector<RecentProject> stored;
  if (auto text = manifests::read_bounded(path, kReadLimit)) {
    if (auto decoded = decode(*text)) stored = std::move(*decoded);
  }
  return !same_content(stored, current);
}

std::expected<void, std::string> set_aside(const std::filesystem::path& path, std::uint64_t now_seconds) {
  std::filesystem::path aside = path;
  // Appending with += adds to the file name itself, so the new name is in the same directory and
  // the rename does not cross file systems.
  aside += fmt::format(".unreadable-{}", now_seconds);
  if (::rename(path.c_str(), aside.c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(fmt::format("the unreadable file could not be moved aside ({})", system_text(errno)));
}

std::expected<void, std::string> write(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path directory = path.parent_path();
  if (directory.empty()) return std::unexpected(std::string("Missing storage directory"));
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  // A directory that already exists sets no error, which is why the error code is tested and not
  // the return value.
  if (error) return std::unexpected(error.message());
  return base::write_file_atomically(path, bytes);
}

}  // namespace kelvane::projects::recent_file
