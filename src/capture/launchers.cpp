/*
 * Classifies processes purely from their names and arguments, without asking the system about
 * them. Command tests use the file name of argument zero, so a full path and a bare name count
 * alike. launch_root accepts whatever supported accepts and then also goes by the process name.
 */
#include "capture/launchers.hpp"

#include <array>

#include "base/path_name.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"


namespace kelvane::capture::launchers {
namespace {

// Compared with the end of node's first argument, so a script matches in whatever directory it is
// installed.
constexpr std::array kLauncherScripts{"npm-cli.js", "pnpm.cjs", "yarn.js", "yarn.cjs"};
constexpr std::array kLaunchRoots{"npm", "pnpm", "yarn", "bun", "cargo"};
constexpr std::array kExcludedMarkers{"docker",  "containerd", "com.docker",  "podman",
                                      "launchd", "systemd",    "supervisord", "pm2"};

std::optional<std::string_view> text_file_name(std::string_view path) {
  const auto name = base::file_name(path);
  if (!name || !base::is_valid_utf8(*name)) return std::nullopt;
  return name;
}

}  // namespace

// A bare "npm" or "python3" is refused for lack of an argument. "cargo run" and "cargo tauri dev"
// pass, "cargo build" does not.
bool supported(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  const auto name = text_file_name(argv[0]);
  if (!name) return false;
  const bool has_second = argv.size() >= 2;
  if (*name == "npm" || *name == "bun" || *name == "pnpm" || *name == "yarn") return has_second;
  if (*name == "node" || *name == "nodejs") {
    if (!has_second) return false;
    for (const char* script : kLauncherScripts)
      if (std::string_view(argv[1]).ends_with(script)) return true;
    return false;
  }
  if (*name == "cargo") {
    if (!has_second) return false;
    if (argv[1] == "run") return true;
    return argv[1] == "tauri" && argv.size() >= 3 && argv[2] == "dev";
  }
  if (name->starts_with("python")) return has_second;
  return false;
}

bool launch_root(std::string_view process_name, const std::vector<std::string>& argv) {
  if (supported(argv)) return true;
  for (const char* root : kLaunchRoots) {
    const std::string_view name(root);
    if (process_name == name) return true;
    // Accepts a name followed by a space, as in the title "npm run dev", but not "npmx". The size
    // test keeps the index in range.
    if (process_name.size() > name.size() && process_name.starts_with(name) && process_name[name.size()] == ' ')
      return true;
  }
  return false;
}

// Markers match anywhere in the lowered text, so "Dockerd" is excluded through "docker".
bool excluded(std::string_view text) {
  const std::string lowered = base::unicode::to_lower(text);
  for (const char* marker : kExcludedMarkers)
    if (lowered.find(marker) != std::string::npos) return true;
  return false;
}

// Python versions may differ: "python3" fits "/usr/bin/python3.11". Other names must be equal, so
// "node" does not fit "nodejs".
bool compatible(const std::vector<std::string>& argv, std::string_view executable) {
  if (argv.empty()) return false;
  const auto first = text_file_name(argv[0]);
  const auto program = text_file_name(executable);
  if (!first || !program) return false;
  return *first == *program || (first->starts_with("python") && program->starts_with("python"));
}

}  // namespace kelvane::capture::launchers
