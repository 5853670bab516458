#include "projects/repository.hpp"

#include <gtest/gtest.h>

namespace kelvane::projects::repository {
namespace {

struct RemoteCase {
  std::string remote;
  bool accepted;
  const char* provider = nullptr;
  const char* owner = nullptr;
  const char* repository = "";
  const char* remote_url = "";
  const char* web_url = nullptr;
};

TEST(ParseRemote, Table) {
  const RemoteCase cases[] = {
      {"git@github.com:owner/repo.git", true, "GitHub", "owner", "repo", "github.com/owner/repo",
       "https://github.com/owner/repo"},
      {"https://user:ghp_token@github.com/owner/repo.git", true, "GitHub", "owner", "repo", "github.com/owner/repo",
       "https://github.com/owner/repo"},
      {"  https://github.com/owner/repo\n", true, "GitHub", "owner", "repo", "github.com/owner/repo",
       "https://github.com/owner/repo"},
      {"ssh://git@gitlab.com:22/group/subgroup/project.git", true, "GitLab", "group/subgroup", "project",
       "gitlab.com/group/subgroup/project", "https://gitlab.com/group/subgroup/project"},
      {"git@bitbucket.org:team/app.git", true, "Bitbucket", "team", "app", "bitbucket.org/team/app",
       "https://bitbucket.org/team/app"},
      {"HTTPS://GITHUB.COM/o/r", false},
      {"https://GitHub.com/o/r", true, "GitHub", "o", "r", "github.com/o/r", "https://github.com/o/r"},
      {"https://git.example.org/team/app.git", true, nullptr, "team", "app", "git.example.org/team/app",
       "https://git.example.org/team/app"},
      {"https://git.example.org:443/team/app", true, nullptr, "team", "app", "git.example.org/team/app",
       "https://git.example.org/team/app"},
      {"https://git.example.org:8443/team/app", true, nullptr, "team", "app", "git.example.org/team/app"},
      {"http://git.example.org/team/app", true, nullptr, "team", "app", "git.example.org/team/app"},
      {"ssh://git@git.example.org/team/app", true, nullptr, "team", "app", "git.example.org/team/app"},
      {"git@git.example.org:team/app", true, nullptr, "team", "app", "git.example.org/team/app"},
      {"git@GitHub.com:owner/repo", true, nullptr, "owner", "repo", "GitHub.com/owner/repo"},
      {"git@10.0.0.5:owner/repo", true, nullptr, "owner", "repo", "10.0.0.5/owner/repo"},
      {"git@github.com:repo.git", true, "GitHub", nullptr, "repo", "github.com/repo", "https://github.com/repo"},
      {"git@github.com:owner/repo.git/", true, "GitHub", "owner", "repo", "github.com/owner/repo",
       "https://github.com/owner/repo"},
      {"git@github.com:owner/repo.git.git", true, "GitHub", "owner", "repo", "github.com/owner/repo",
       "https://github.com/owner/repo"},
      {"git@github.com://owner/repo", false},  // holds "://" without a known scheme
      {"git@github.com:/owner/repo", true, "GitHub", "owner", "repo", "github.com/owner/repo",
       "https://github.com/owner/repo"},
      {"git@github.com:owner/Café-ü_1.x", true, "GitHub", "owner", "Café-ü_1.x", "github.com/owner/Café-ü_1.x",
       "https://github.com/owner/Café-ü_1.x"},
      {"https://github.com/owner/Café", false},  // the URL form percent-encodes the letter
      {"git@github.com:owner//repo", false},
      {"git@github.com:owner/./repo", false},
      {"git@github.com:owner/../repo", false},
      {"git@github.com:owner/re po", false},
      {"git@github.com:owner/re%20po", false},
      {"git@github.com:owner/re\tpo", false},
      {"git@github.com:owner/re\u00A0po", false},
      {"/srv/git/repo.git", false},
      {"../relative/repo.git", false},
      {"relative/repo:x", false},
      {"C:\\repos\\x", false},
      {"file:///srv/git/repo.git", false},
      {"git://github.com/owner/repo.git", false},
      {"https://github.com", false},
      {"https://github.com/", false},
      {"https://[::1]/owner/repo", false},
      {"git@host_name:owner/repo", false},
      {"no-colon-at-all", false},
      {"", false},
      {"git@github.com:" + std::string(2048 - 15, 'a'), true, "GitHub", nullptr, "", "", nullptr},
      {"git@github.com:" + std::string(2049 - 15, 'a'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote.substr(0, 80));
    const auto info = parse_remote(c.remote);
    ASSERT_EQ(info.has_value(), c.accepted);
    if (!info || c.repository[0] == '\0') continue;
    const auto optional_text = [](const char* text) {
      return text ? std::optional<std::string>(text) : std::nullopt;
    };
    EXPECT_EQ(info->provider, optional_text(c.provider));
    EXPECT_EQ(info->owner, optional_text(c.owner));
    EXPECT_EQ(info->repository, c.repository);
    EXPECT_EQ(info->remoteUrl, c.remote_url);
    EXPECT_EQ(info->webUrl, optional_text(c.web_url));
  }
}

TEST(ParseRemote, CredentialsNeverReachAnyField) {
  for (const char* remote : {"https://alice:s3cr3t@github.com/o/r.git", "ssh://alice:s3cr3t@gitlab.com:2222/o/r",
                             "alice:s3cr3t@git.example.org:o/r"}) {
    SCOPED_TRACE(remote);
    const auto info = parse_remote(remote);
    if (!info) continue;  // refusing is fine too
    for (const auto& field : {info->remoteUrl, info->webUrl.value_or(""), info->owner.value_or(""), info->repository})
      EXPECT_EQ(field.find("s3cr3t"), std::string::npos);
  }
  EXPECT_TRUE(parse_remote("https://alice:s3cr3t@github.com/o/r.git"));
}

}  // namespace
}  // namespace kelvane::projects::repository
