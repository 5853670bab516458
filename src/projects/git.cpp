/*
 * Asks the installed git about a directory: its top level, branch, remote repository and whether
 * tracked files have changed. `resolve` sends its queries one after another through `output`,
 * which starts git with the environment from `child_environment` and turns every kind of failure
 * into no value. The first query decides whether there is a work tree at all. The configuration
 * read near the end is turned by `filter_overrides` into settings for the final status query.
 */
#include "projects/git.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "base/split.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "platform/child_process.hpp"
#include "platform/environment.hpp"
#include "projects/guard.hpp"
#include "projects/repository.hpp"

namespace kelvane::projects::git {
namespace {

namespace fs = std::filesystem;

// Variables that would point git at another repository, work tree, index, object store, namespace or
// configuration than the directory we ask about (git's own list of repository-local variables, plus
// the namespace and every numbered configuration entry).
constexpr std::array<std::string_view, 18> kRemovedVariables = {
    "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_CONFIG",         "GIT_CONFIG_PARAMETERS",  "GIT_CONFIG_COUNT",
    "GIT_OBJECT_DIRECTORY",             "GIT_DIR",            "GIT_WORK_TREE",          "GIT_IMPLICIT_WORK_TREE",
    "GIT_GRAFT_FILE",                   "GIT_INDEX_FILE",     "GIT_NO_REPLACE_OBJECTS", "GIT_REPLACE_REF_BASE",
    "GIT_PREFIX",                       "GIT_INTERNAL_SUPER_PREFIX", "GIT_SHALLOW_FILE", "GIT_COMMON_DIR",
    "GIT_NAMESPACE",                    "GIT_QUARANTINE_PATH",
};

// Options every query gets: no file-system monitor, no untracked cache.
const std::vector<ConfigOverride>& fixed_overrides() {
  static const std::vector<ConfigOverride> overrides = {{"core.fsmonitor", "false"},
                                                        {"core.untrackedCache", "false"}};
  return overrides;
}

// These names end in a number without a fixed upper bound, so they are matched by prefix and
// cannot stand in the list above.
bool numbered_config_variable(std::string_view entry) {
  return entry.starts_with("GIT_CONFIG_KEY_") || entry.starts_with("GIT_CONFIG_VALUE_");
}

}  // namespace

// Works on a copy of this program's environment. Removal has to come first, because
// `GIT_CONFIG_COUNT` and the numbered entries are set anew below.
std::vector<std::string> child_environment(const std::vector<ConfigOverride>& overrides) {
  std::vector<std::string> environment = platform::current_environment();
  for (auto name : kRemovedVariables) platform::unset_variable(environment, name);
  std::erase_if(environment, [](const std::string& entry) { return numbered_config_variable(entry); });
  // Makes git fail instead of asking for credentials on a terminal.
  platform::set_variable(environment, "GIT_TERMINAL_PROMPT", "0");
  const char* home = std::getenv("HOME");
  // Keeps git from climbing into the home directory in its search, so a repository kept there is
  // not taken for that of a project below it.
  platform::set_variable(environment, "GIT_CEILING_DIRECTORIES", home ? home : "");
  std::vector<ConfigOverride> all = fixed_overrides();
  all.insert(all.end(), overrides.begin(), overrides.end());
  // Git reads the pairs numbered from 0 up to one below this count, so the two must agree: the two
  // fixed options and one override give a count of 3 and the numbers 0, 1 and 2.
  platform::set_variable(environment, "GIT_CONFIG_COUNT", std::to_string(all.size()));
  for (std::size_t i = 0; i < all.size(); ++i) {
    platform::set_variable(environment, fmt::format("GIT_CONFIG_KEY_{}", i), all[i].key);
    platform::set_variable(environment, fmt::format("GIT_CONFIG_VALUE_{}", i), all[i].value);
  }
  return environment;
}

// Returns nothing when the directory is not accessible, git is not found, or the run fails, takes
// too long or prints too much or invalid UTF-8. An empty string is a success, and `resolve` relies
// on that difference for the status.
std::optional<std::string> output(const fs::path& directory, const std::vector<std::string>& arguments,
                                  const std::vector<ConfigOverride>& overrides) {
  if (!guard::accessible(directory)) return std::nullopt;
  const char* path_value = std::getenv("PATH");
  const auto program = platform::find_on_path("git", path_value ? path_value : "");
  if (!program) return std::nullopt;

  platform::SpawnRequest request;
  request.program = *program;
  // Without optional locks a status query does not write a refreshed index back, so it stays out
  // of the way of git commands the user runs.
  request.argv = {"git", "--no-optional-locks", "-C", directory.string()};
  request.argv.insert(request.argv.end(), arguments.begin(), arguments.end());
  request.environment = child_environment(overrides);
  request.stdin_mode = platform::Stdio::Null;
  request.stderr_mode = platform::Stdio::Null;
  request.grouping = platform::Grouping::OwnGroup;

  const auto deadline = std::chrono::steady_clock::now() + kQueryTimeLimit;
  // The capture may hold one byte more than the limit, so output of exactly `kLargestOutput` bytes
  // passes and anything longer is refused below.
  auto run = platform::run_captured(std::move(request), kLargestOutput + 1, deadline);
  if (!run || run->timed_out || run->overflowed || !run->status.success()) return std::nullopt;
  if (run->output.size() > kLargestOutput || !base::is_valid_utf8(run->output)) return std::nullopt;
  return std::string(base::unicode::trim(run->output));
}

// Status may run a filter's clean or process command to compare file contents. An empty command
// switches it off, and `required` set to false keeps git from treating the missing filter as an
// error. From `filter.lfs.clean`, `filter.lfs.smudge` and `filter.lfs.required` come two
// overrides, as smudge only matters on checkout.
std::vector<ConfigOverride> filter_overrides(std::string_view config_list) {
  std::vector<ConfigOverride> overrides;
  // The explicit length is needed: a plain "\0" literal would turn into an empty separator.
  for (const std::string_view entry : base::split(config_list, std::string_view("\0", 1))) {
    // With `--null` a key ends at the first newline and its value follows. A key without a value
    // has no newline, and then the whole entry is the key.
    const std::string_view key = entry.substr(0, entry.find('\n'));
    if (!key.starts_with("filter.")) continue;
    if (key.ends_with(".required"))
      overrides.push_back({std::string(key), "false"});
    else if (key.ends_with(".clean") || key.ends_with(".process"))
      overrides.push_back({std::string(key), ""});
  }
  return overrides;
}

// Lists origin first and the others by name, so lines for `remote.upstream.url` and
// `remote.origin.url` give the origin address before the upstream one. A line without white space
// adds nothing.
std::vector<std::string> remote_urls(std::string_view config_lines) {
  std::vector<std::pair<std::string, std::string>> remotes;
  for (std::string_view line : base::split(config_lines, "\n")) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Split at the first white-space character.
    std::size_t offset = 0;
    while (offset < line.size()) {
      const std::size_t at = offset;
      // Moves `offset` past the character it read, so at the separator `at` marks the end of the
      // key and `offset` the start of the value.
      const auto c = base::unicode::next_code_point(line, offset);
      if (c && base::unicode::is_white_space(*c)) {
        remotes.emplace_back(std::string(line.substr(0, at)), std::string(line.substr(offset)));
        break;
      }
    }
  }
  // A stable sort keeps several addresses of one remote in the order of the configuration.
  std::ranges::stable_sort(remotes, [](const auto& a, const auto& b) {
    const bool a_origin = a.first == "remote.origin.url";
    const bool b_origin = b.first == "remote.origin.url";
    if (a_origin != b_origin) return a_origin;
    return a.first < b.first;
  });
  std::vector<std::string> urls;
  for (auto& remote : remotes) urls.push_back(std::move(remote.second));
  return urls;
}

GitInfo resolve(const fs::path& root) {
  GitInfo info;
  info.top_level = output(root, {"rev-parse", "--show-toplevel"});
  // Without a top level the other queries have nothing to tell, so the remaining fields stay as
  // they started.
  if (!info.top_level) return info;

  // `symbolic-ref` fails when HEAD points straight at a commit. The short hash then takes the
  // branch's place, as in "Detached · 1a2b3c4".
  info.branch = output(root, {"symbolic-ref", "--short", "HEAD"});
  if (!info.branch) {
    if (auto hash = output(root, {"rev-parse", "--short", "HEAD"})) info.branch = "Detached · " + *hash;
  }

  // Git also reports failure when no key matches, so having no remotes ends up as an empty text
  // and an empty list.
  const std::string remotes =
      output(root, {"config", "--local", "--no-includes", "--get-regexp", "^remote\\..*\\.url$"}).value_or("");
  // The first address that parses wins, which prefers origin but falls back to another remote.
  for (const auto& url : remote_urls(remotes)) {
    if (auto parsed = repository::parse_remote(url)) {
      info.repository = std::move(parsed);
      break;
    }
  }

  const auto config = output(root, {"config", "--null", "--list"});
  // Without the configuration the filters to switch off are unknown, so status is not run and
  // `dirty` stays unset.
  if (!config) return info;
  const auto status = output(root, {"status", "--porcelain=v1", "--untracked-files=no", "--ignore-submodules=all"},
                             filter_overrides(*config));
  // Any output means a change to a tracked file; untracked files and submodules are left out by
  // the options. A failed query leaves `dirty` untouched instead of reporting no changes.
  if (status) info.dirty = !status->empty();
  return info;
}

}  // namespace kelvane::projects::git
