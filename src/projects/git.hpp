#pragma once
// What git says about a project root: its work tree, branch, remote and uncommitted changes. Every
// query is one git child process under a time limit, with an output limit, no prompts, no optional
// locks and no configuration that could make git run commands of the repository's choosing.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "projects/models.hpp"

namespace kelvane::projects::git {

inline constexpr auto kQueryTimeLimit = std::chrono::milliseconds(1200);
inline constexpr std::size_t kLargestOutput = 65'536;

struct GitInfo {
  std::optional<std::string> branch;  // short branch name, or "Detached · {hash}"
  std::optional<records::RepositoryInfo> repository;
  std::optional<std::string> top_level;  // present exactly when the root lies in a work tree
  std::optional<bool> dirty;             // tracked files changed
  friend bool operator==(const GitInfo&, const GitInfo&) = default;
};

// A configuration override handed to git for one query (as GIT_CONFIG_KEY_n / GIT_CONFIG_VALUE_n).
struct ConfigOverride {
  std::string key;
  std::string value;
  friend bool operator==(const ConfigOverride&, const ConfigOverride&) = default;
};

// Runs git in `directory` with `arguments` and the overrides, and gives its trimmed standard output
// when it exits with status 0 within the time limit with at most kLargestOutput bytes of UTF-8.
std::optional<std::string> output(const std::filesystem::path& directory, const std::vector<std::string>& arguments,
                                  const std::vector<ConfigOverride>& overrides = {});

// The overrides that disable every configured clean and long-running filter (and make none of them
// required) for a status query, from the NUL-separated text of "git config --null --list".
std::vector<ConfigOverride> filter_overrides(std::string_view config_list);

// The remote URLs of "git config --get-regexp" output, origin's first, then by key.
std::vector<std::string> remote_urls(std::string_view config_lines);

// The queries for one root; fields that cannot be found out are absent.
GitInfo resolve(const std::filesystem::path& root);

// The environment git runs with: the caller's own, without every variable that points git at another
// repository, index, object store or configuration, with prompts off and the repository search
// stopped at the home directory, plus the overrides.
std::vector<std::string> child_environment(const std::vector<ConfigOverride>& overrides);

}  // namespace kelvane::projects::git
