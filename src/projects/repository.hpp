#pragma once
// A git remote URL turned into the provider, owner, repository name and web page of a repository.
#include <optional>
#include <string_view>

#include "projects/models.hpp"

namespace kelvane::projects::repository {

inline constexpr std::string_view kGitHubHost = "github.com";
inline constexpr std::string_view kGitLabHost = "gitlab.com";
inline constexpr std::string_view kBitbucketHost = "bitbucket.org";

// The remote as git reports it ("git@host:owner/repo.git", "https://host/owner/repo", "ssh://..."), or
// nothing when it is not a remote we can describe (local paths, git:// and file:// URLs, odd names).
// Credentials and ports never reach any field.
std::optional<records::RepositoryInfo> parse_remote(std::string_view remote);

}  // namespace kelvane::projects::repository
