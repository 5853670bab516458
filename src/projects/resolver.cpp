/*
 * Finds the project directory behind a port entry by walking up from its launch or working
 * directory, then gathers manifest and git facts into an identity. `candidate` picks the starting
 * directory and hands it to `find_root`, whose result supplies the root and markers that
 * `identity` takes. One guard::Walk serves a whole search, for the start path and for the entries
 * looked up in each directory. `display_path` and `service` stand apart from the walk and produce
 * the texts for a path and a port.
 */
#include "projects/resolver.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>

#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "projects/git.hpp"
#include "projects/guard.hpp"
#include "projects/manifests.hpp"

namespace kelvane::projects::resolver {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 7> kToolCaches = {".nvm", "_npx", ".asdf", ".next", ".volta", ".cache",
                                                         ".rustup"};
constexpr std::array<std::string_view, 4> kDependencyFolders = {".venv", "target", "vendor", "node_modules"};

// Whole names are compared, case included, so "Target" does not match "target".
template <std::size_t N>
bool one_of(std::string_view name, const std::array<std::string_view, N>& names) {
  return std::ranges::find(names, name) != names.end();
}

// Compares component by component, so "/x/.cache/y" is caught while "/x/my.cache/y" is not. A
// component that is not valid UTF-8 is passed over without a comparison.
bool in_tool_cache(const fs::path& path) {
  for (const auto& component : path) {
    const std::string& name = component.native();
    if (base::is_valid_utf8(name) && one_of(name, kToolCaches)) return true;
  }
  return false;
}

// "/a/b/" and "/a/b" name the same directory; the walk works on the second form.
fs::path without_trailing_separator(fs::path path) {
  while (path.has_relative_path() && path.filename().empty()) path = path.parent_path();
  return path;
}

// False for "/" and for an empty path. The upward loops need this to end, since the parent of "/"
// is "/" again.
bool has_parent(const fs::path& path) { return path.has_relative_path(); }

std::optional<dev_t> device_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return info.st_dev;
}

// Nothing when HOME is unset, empty or cannot be resolved. The error_code overload reports a
// missing directory without throwing.
std::optional<fs::path> canonical_home() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  std::error_code error;
  auto canonical = fs::canonical(home, error);
  if (error) return std::nullopt;
  return canonical;
}

// The start directory after the dependency-folder rule: above the nearest node_modules, target, ...
std::optional<fs::path> outside_dependency_folders(const fs::path& start) {
  // From "/app/node_modules/vite/bin" the names bin and vite do not match, node_modules does, and
  // "/app" is returned. The innermost match decides.
  for (fs::path directory = start; has_parent(directory); directory = directory.parent_path()) {
    if (one_of(directory.filename().native(), kDependencyFolders)) {
      const fs::path parent = directory.parent_path();
      if (parent == directory) return std::nullopt;
      return parent;
    }
  }
  return start;
}

std::string text_of(const fs::path& path) { return base::lossy_utf8(path.native()); }

}  // namespace

std::optional<Root> find_root(const fs::path& start_path) {
  // This test reads only the text of the path, so a start inside a tool cache is refused before
  // the disk is touched.
  if (in_tool_cache(start_path)) return std::nullopt;
  guard::Walk walk;
  auto accepted = walk.accessible(start_path);
  if (!accepted) return std::nullopt;
  fs::path start = without_trailing_separator(*accepted);
  struct stat info {};
  // A start that names a regular file is replaced by its folder, because the walk tests
  // directories. If stat fails, the path stays as it is.
  if (::stat(start.c_str(), &info) == 0 && S_ISREG(info.st_mode)) start = start.parent_path();
  auto walk_start = outside_dependency_folders(start);
  if (!walk_start) return std::nullopt;

  const auto home = canonical_home();
  const auto start_device = device_of(*walk_start);
  fs::path directory = *walk_start;
  // The start counts as the first directory, so at most 23 of its ancestors are examined. The
  // refusals come before the marker test: a manifest lying in the home directory must not turn all
  // of home into a project.
  for (std::size_t examined = 0; examined < kWalkLimit; ++examined) {
    if (!has_parent(directory)) return std::nullopt;
    if (home && directory == *home) return std::nullopt;
    if (guard::blocked(directory)) return std::nullopt;
    if (device_of(directory) != start_device) return std::nullopt;
    auto found = manifests::markers(directory, walk);
    if (!found.empty()) return Root{directory, std::move(found)};
    // Tried after the manifests, so a directory that has both is returned with its markers.
    if (walk.accessible(directory / ".git")) return Root{directory, {}};
    directory = directory.parent_path();
  }
  return std::nullopt;
}

std::optional<ProjectCandidate> candidate(const records::PortEntry& entry) {
  if (entry.system) return std::nullopt;
  // A launch directory that leads to no root does not end the search; the working directory is
  // tried next. Both results carry High confidence and differ in their evidence text.
  if (entry.launch) {
    if (auto root = find_root(entry.launch->workingDirectory))
      return ProjectCandidate{std::move(root->root), std::move(root->markers), records::ProjectConfidence::High,
                              kEvidenceLaunch};
  }
  if (entry.cwd) {
    if (auto root = find_root(*entry.cwd))
      return ProjectCandidate{std::move(root->root), std::move(root->markers), records::ProjectConfidence::High,
                              kEvidenceProcess};
  }
  return std::nullopt;
}

records::ProjectIdentity identity(const fs::path& root, const std::vector<std::string>& markers) {
  const manifests::Manifest manifest = manifests::resolve(root, markers);
  git::GitInfo git = git::resolve(root);

  records::ProjectIdentity project;
  // A manifest name made up of blanks counts as undeclared, and the name of the root folder is
  // used instead.
  const bool declared = manifest.name && !base::unicode::trim(*manifest.name).empty();
  const std::string source = declared ? *manifest.name : base::lossy_utf8(root.filename().native());
  project.name = manifests::display_name(source);
  project.rootPath = text_of(root);
  project.displayPath = display_path(root);
  project.projectType = manifest.project_type;
  project.frameworks = manifest.frameworks;
  project.repository = std::move(git.repository);
  project.gitBranch = std::move(git.branch);
  project.gitDirty = git.dirty;
  project.confidence = records::ProjectConfidence::High;
  // A git top level takes precedence in the evidence, even when manifests were found too.
  project.evidence = git.top_level ? kEvidenceRepository : kEvidenceManifest;
  project.manifests = markers;
  return project;
}

std::string display_path(const fs::path& path) {
  const char* home_value = std::getenv("HOME");
  if (home_value == nullptr || *home_value == '\0') return text_of(path);
  const fs::path home(home_value);
  // Components are compared instead of a text prefix: with HOME "/home/u", the path "/home/u2/app"
  // differs at "u2" and is returned whole, while "/home/u/src/app" leaves "src/app" for the part
  // after "~/".
  auto path_part = path.begin();
  for (auto home_part = home.begin(); home_part != home.end(); ++home_part) {
    if (home_part->empty()) continue;  // a trailing "/" in HOME
    if (path_part == path.end() || *path_part != *home_part) return text_of(path);
    ++path_part;
  }
  fs::path rest;
  for (; path_part != path.end(); ++path_part)
    if (!path_part->empty()) rest /= *path_part;
  return "~/" + text_of(rest);
}

std::string service(const records::PortEntry& entry, const records::ProjectIdentity* project) {
  std::string probe = entry.process + " ";
  for (std::size_t i = 0; i < entry.command.size(); ++i) {
    if (i > 0) probe += ' ';
    probe += entry.command[i];
  }
  probe = base::unicode::to_lower(probe);
  // The first rule found anywhere in the probe wins, so order matters: "docker run postgres" gives
  // PostgreSQL because that rule precedes Docker. Keys must be lower case, as the probe has been
  // lowered.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kRules = {{
      {"postgres", "PostgreSQL"},
      {"redis-server", "Redis"},
      {"mongod", "MongoDB"},
      {"docker", "Docker"},
      {"vite", "Vite"},
      {"next", "Next.js"},
      {"nuxt", "Nuxt"},
      {"django", "Django"},
      {"flask", "Flask"},
      {"uvicorn", "FastAPI / ASGI"},
      {"spring", "Spring"},
  }};
  for (const auto& [key, name] : kRules)
    if (probe.find(key) != std::string::npos) return std::string(name);
  if (project && project->projectType) return *project->projectType;
  return entry.process;
}

}  // namespace kelvane::projects::resolver
