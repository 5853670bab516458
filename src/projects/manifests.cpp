/*
 * Finds the marker files of a directory and derives the project type, declared name and frameworks
 * from them. markers yields names in a fixed order and resolve depends on that order, so its list
 * should come from there. Manifests are read through the privacy guard and a size limit, and one
 * that is refused, too large or malformed still leaves the project type set. display_name is
 * separate and works on text alone.
 */
#include "projects/manifests.hpp"

#include <sys/stat.h>

#include <array>
#include <sstream>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "base/files.hpp"
#include "base/split.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "projects/guard.hpp"

namespace kelvane::projects::manifests {
namespace {

namespace fs = std::filesystem;
namespace unicode = base::unicode;

// The order decides the result of resolve: the first three names end its search, so a directory
// with both package.json and go.mod is reported as Node.js.
constexpr std::array<std::string_view, 14> kMarkerNames = {
    "package.json",   "Cargo.toml", "pyproject.toml",     "requirements.txt",    "go.mod",
    "pom.xml",        "build.gradle", "build.gradle.kts", "composer.json",       "Gemfile",
    "docker-compose.yml", "docker-compose.yaml", "compose.yml", "compose.yaml"};

struct FrameworkRule {
  std::string_view key;
  std::string_view label;
};

// Frameworks are reported in table order, not manifest order: a package that lists react before
// vite still yields Vite, then React.
constexpr std::array<FrameworkRule, 6> kPackageFrameworks = {{
    {"vite", "Vite"}, {"next", "Next.js"}, {"nuxt", "Nuxt"}, {"@angular/core", "Angular"}, {"react", "React"},
    {"vue", "Vue"},
}};

constexpr std::array<FrameworkRule, 3> kPythonFrameworks = {{
    {"django", "Django"}, {"flask", "Flask"}, {"fastapi", "FastAPI"},
}};

// lstat does not follow a link, so a symbolic link to a regular file does not count as a marker.
bool is_plain_file(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The marker file through the privacy guard, read within the manifest limit.
std::optional<std::string> read_manifest(const fs::path& root, std::string_view name) {
  const auto path = guard::accessible(root / name);
  if (!path) return std::nullopt;
  return read_bounded(*path, kManifestLimit);
}

// With exceptions off, a syntax error comes back as a discarded value. Valid JSON that is not an
// object, such as an array, does pass, so callers test is_object before they look up keys.
std::optional<nlohmann::json> parse_json(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto value = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

bool section_has(const nlohmann::json& document, const char* section, std::string_view key) {
  if (!document.is_object()) return false;
  const auto found = document.find(section);
  return found != document.end() && found->is_object() && found->contains(key);
}

void read_package_json(const fs::path& root, Manifest& manifest) {
  const auto document = parse_json(read_manifest(root, "package.json"));
  if (!document) return;
  manifest.name.reset();
  if (document->is_object()) {
    const auto name = document->find("name");
    if (name != document->end() && name->is_string()) {
      const auto& text = name->get_ref<const std::string&>();
      // Trimming serves only the test for a blank name; the stored text keeps its spaces.
      if (!unicode::trim(text).empty()) manifest.name = text;
    }
  }
  for (const auto& rule : kPackageFrameworks)
    if (section_has(*document, "dependencies", rule.key) || section_has(*document, "devDependencies", rule.key))
      manifest.frameworks.emplace_back(rule.label);
}

std::optional<std::string> toml_string(const toml::table& table, std::string_view dotted) {
  if (const auto* value = table.at_path(dotted).as_string()) return value->get();
  return std::nullopt;
}

// Prints whatever node is at the key, be it an array, a table or a string, so that one text search
// can cover differently shaped dependency lists. A missing key gives an empty string.
std::string toml_text(const toml::table& table, std::string_view dotted) {
  const auto node = table.at_path(dotted);
  if (!node) return {};
  std::ostringstream out;
  node.visit([&](const auto& value) { out << value; });
  return out.str();
}

// Cargo.toml and pyproject.toml: a name from the first key present, frameworks from the dependency
// lists of the Python project and poetry sections.
void read_toml_manifest(const fs::path& root, std::string_view file, std::string_view first_name_key,
                        Manifest& manifest) {
  const auto text = read_manifest(root, file);
  if (!text) return;
  toml::table table;
  try {
    table = toml::parse(*text);
  } catch (const toml::parse_error&) {
    return;
  }
  // Reached only after a successful parse, so a broken file leaves the manifest's name as it was.
  // A first key that holds something other than a string counts as absent and lets the poetry name
  // take over.
  manifest.name = toml_string(table, first_name_key);
  if (!manifest.name) manifest.name = toml_string(table, "tool.poetry.name");
  // Lower case lets an entry such as "Django>=4.2" match the key "django" without its version
  // being parsed.
  const std::string dependencies =
      unicode::to_lower(toml_text(table, "project.dependencies") + toml_text(table, "tool.poetry.dependencies"));
  for (const auto& rule : kPythonFrameworks)
    if (dependencies.find(rule.key) != std::string::npos) manifest.frameworks.emplace_back(rule.label);
}

// The first line starting with "module " decides. For "module acme/tools/widget" the
// seven-character prefix is cut off and the part after the last slash, "widget", is returned; a
// path without a slash is returned whole.
std::optional<std::string> go_module_name(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  for (std::string_view line : base::split(*text, "\n")) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with("module ")) continue;
    const std::string_view module = unicode::trim(line.substr(7));
    const std::size_t slash = module.rfind('/');
    return std::string(slash == std::string_view::npos ? module : module.substr(slash + 1));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> read_bounded(const fs::path& path, std::size_t limit) {
  auto bytes = base::read_bounded_bytes(path, limit);
  if (!bytes) {
    // Only a failed open is reported to the guard, which remembers permission denials. Other
    // failures, like text that is not UTF-8, just give nothing.
    if (bytes.error().failure == base::BoundedReadFailure::OpenFailed)
      guard::observe_open_error(path, bytes.error().error);
    return std::nullopt;
  }
  if (!base::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

std::vector<std::string> markers(const fs::path& directory) {
  guard::Walk walk;
  return markers(directory, walk);
}

// Checks up to 16 names, the 14 fixed ones and two built from the directory's own name. All of
// them share the walk's cached prefixes, so the parents are not examined again for each name.
std::vector<std::string> markers(const fs::path& directory, guard::Walk& walk) {
  std::vector<std::string> found;
  const auto accepted = walk.accessible(directory);
  if (!accepted) return found;
  const auto present = [&](std::string_view name) {
    const auto path = walk.accessible(*accepted / name);
    return path && is_plain_file(*path);
  };
  for (auto name : kMarkerNames)
    if (present(name)) found.emplace_back(name);
  const std::string own_name = accepted->filename().string();
  // The directory is not listed, so only files named after it are found: "Shop" is checked for
  // Shop.sln and Shop.csproj. The name is empty for "/" or a path with a trailing slash, and one
  // that is not UTF-8 is skipped to keep the result valid text.
  if (!own_name.empty() && base::is_valid_utf8(own_name)) {
    for (const char* extension : {".sln", ".csproj"}) {
      const std::string name = own_name + extension;
      if (present(name)) found.push_back(name);
    }
  }
  return found;
}

// The first three manifests return at once. After them the loop runs on and a later marker
// replaces the type, so requirements.txt followed by go.mod ends as Go.
Manifest resolve(const fs::path& root, const std::vector<std::string>& marker_names) {
  Manifest manifest;
  for (const auto& name : marker_names) {
    if (name == "package.json") {
      manifest.project_type = "Node.js";
      read_package_json(root, manifest);
      return manifest;
    }
    if (name == "Cargo.toml") {
      manifest.project_type = "Rust";
      read_toml_manifest(root, name, "package.name", manifest);
      return manifest;
    }
    if (name == "pyproject.toml") {
      manifest.project_type = "Python";
      read_toml_manifest(root, name, "project.name", manifest);
      return manifest;
    }
    if (name == "requirements.txt") {
      manifest.project_type = "Python";
    } else if (name == "go.mod") {
      manifest.project_type = "Go";
      manifest.name = go_module_name(read_manifest(root, name));
    } else if (name == "pom.xml" || name == "build.gradle" || name == "build.gradle.kts") {
      manifest.project_type = "Java";
    } else if (name == "composer.json") {
      manifest.project_type = "PHP";
      // Drops a name taken from go.mod, which would otherwise stand beside the type PHP when
      // composer.json has no usable name.
      manifest.name.reset();
      if (const auto document = parse_json(read_manifest(root, name)); document && document->is_object()) {
        const auto found = document->find("name");
        if (found != document->end() && found->is_string()) manifest.name = found->get<std::string>();
      }
    } else if (name == "Gemfile") {
      manifest.project_type = "Ruby";
    } else if (name.ends_with(".sln") || (name.size() >= 7 && name.ends_with(".csproj"))) {
      manifest.project_type = ".NET";
    } else if (!manifest.project_type) {
      // Compose files only fill a gap: beside a Gemfile the type stays Ruby. The .NET names come
      // after them in the list and do replace this value.
      manifest.project_type = "Docker Compose";
    }
  }
  return manifest;
}

// "@acme/my-cool_app" loses its "@", then everything up to the last slash, and "my-cool_app" is
// split into three capitalised words. Empty pieces are skipped, so "my--app_" becomes "My App"
// without stray spaces.
std::string display_name(std::string_view text) {
  std::string_view rest = unicode::trim(text);
  while (rest.starts_with('@')) rest.remove_prefix(1);
  if (const std::size_t slash = rest.rfind('/'); slash != std::string_view::npos) rest = rest.substr(slash + 1);
  std::string out;
  for (const std::string_view piece : base::split(rest, "-_")) {
    if (piece.empty()) continue;
    if (!out.empty()) out.push_back(' ');
    out += unicode::uppercase_first(piece);
  }
  // The limit counts code points rather than bytes, so the cut cannot fall inside a multi-byte
  // character.
  return std::string(unicode::first_code_points(out, 120));
}

}  // namespace kelvane::projects::manifests
