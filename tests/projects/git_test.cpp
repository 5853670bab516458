#include "projects/git.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/child_process.hpp"
#include "platform/environment.hpp"
#include "support/git_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::projects::git {
namespace {

namespace fs = std::filesystem;
using kelvane::testing::init_repository;
using kelvane::testing::run_git;
using kelvane::testing::ScopedEnv;
using kelvane::testing::TempDir;

class GitTest : public ::testing::Test {
 protected:
  GitTest() : home_(dir_.make_dir("home")), home_env_("HOME", home_.string()), path_env_("PATH", "/usr/bin:/bin") {}
  fs::path repository(const std::string& name) {
    const auto path = home_ / "src" / name;
    init_repository(path, home_);
    return path;
  }
  TempDir dir_;
  fs::path home_;
  ScopedEnv home_env_;
  ScopedEnv path_env_;
};

TEST_F(GitTest, CleanRepositoryOnABranch) {
  const auto root = repository("app");
  const GitInfo info = resolve(root);
  EXPECT_EQ(info.top_level, root.string());
  EXPECT_EQ(info.branch, "main");
  EXPECT_EQ(info.dirty, false);
  EXPECT_FALSE(info.repository);
}

TEST_F(GitTest, DirtyOnlyForChangedTrackedFiles) {
  const auto root = repository("app");
  std::ofstream(root / "untracked.txt") << "new\n";
  EXPECT_EQ(resolve(root).dirty, false) << "untracked files never count";
  std::ofstream(root / "README") << "changed\n";
  EXPECT_EQ(resolve(root).dirty, true);
}

TEST_F(GitTest, DetachedHeadNamesTheCommit) {
  const auto root = repository("app");
  const std::string hash = run_git(root, home_, {"rev-parse", "--short", "HEAD"});
  run_git(root, home_, {"checkout", "-q", "--detach"});
  EXPECT_EQ(resolve(root).branch, "Detached · " + hash.substr(0, hash.find('\n')));
}

TEST_F(GitTest, OutsideARepositoryOnlyTheFirstQueryRuns) {
  const auto plain = dir_.make_dir("home/src/plain");
  EXPECT_EQ(resolve(plain), GitInfo{});
  // The home directory's own repository is never found from below it.
  init_repository(home_, home_);
  EXPECT_EQ(resolve(plain), GitInfo{});
}

TEST_F(GitTest, RemotesOriginFirstThenByName) {
  const auto root = repository("app");
  run_git(root, home_, {"remote", "add", "upstream", "https://gitlab.com/group/sub/project.git"});
  run_git(root, home_, {"remote", "add", "origin", "/srv/git/app.git"});  // a local path: refused
  const GitInfo info = resolve(root);
  ASSERT_TRUE(info.repository);
  EXPECT_EQ(info.repository->provider, "GitLab");
  EXPECT_EQ(info.repository->owner, "group/sub");
  EXPECT_EQ(info.repository->webUrl, "https://gitlab.com/group/sub/project");

  const auto second = repository("second");
  run_git(second, home_, {"remote", "add", "upstream", "git@bitbucket.org:team/upstream.git"});
  run_git(second, home_, {"remote", "add", "fork", "https://user:token@github.com/me/fork.git"});
  const GitInfo other = resolve(second);
  ASSERT_TRUE(other.repository);
  EXPECT_EQ(other.repository->provider, "GitHub") << "fork sorts before upstream";
  EXPECT_EQ(other.repository->remoteUrl, "github.com/me/fork");
}

TEST(GitRemoteOrder, OriginFirstStableByKey) {
  EXPECT_EQ(remote_urls("remote.upstream.url u1\r\nremote.fork.url f1\nremote.origin.url o1\nnoseparator\n"
                        "remote.fork.url f2\n"),
            (std::vector<std::string>{"o1", "f1", "f2", "u1"}));
  EXPECT_TRUE(remote_urls("").empty());
}

TEST(GitFilterOverrides, DisableCleanAndProcessFiltersOnly) {
  const std::string config = std::string("core.bare\nfalse") + '\0' + "filter.lfs.clean\ngit-lfs clean -- %f" +
                             '\0' + "filter.lfs.smudge\ngit-lfs smudge -- %f" + '\0' +
                             "filter.lfs.process\ngit-lfs filter-process" + '\0' + "filter.lfs.required\ntrue" +
                             '\0' + "filter.x=y.clean\nsh -c evil" + '\0' + "filter.novalue.clean" + '\0';
  EXPECT_EQ(filter_overrides(config), (std::vector<ConfigOverride>{{"filter.lfs.clean", ""},
                                                                    {"filter.lfs.process", ""},
                                                                    {"filter.lfs.required", "false"},
                                                                    {"filter.x=y.clean", ""},
                                                                    {"filter.novalue.clean", ""}}));
}

// A repository whose own configuration names a clean filter with "=" in its name. Passed as
// "-c filter.evil=x.clean=", git would read the key "filter.evil" and run the command anyway.
TEST_F(GitTest, RepositoryCleanFilterNeverRuns) {
  const auto root = repository("hostile");
  const auto marker = dir_.path() / "filter-ran";
  run_git(root, home_, {"config", "filter.evil=x.clean", "sh -c 'touch " + marker.string() + "; cat'"});
  std::ofstream(root / ".gitattributes") << "*.txt filter=evil=x\n";
  std::ofstream(root / "data.txt") << "one\n";
  run_git(root, home_, {"add", ".gitattributes", "data.txt"});
  run_git(root, home_, {"commit", "-q", "-m", "data"});
  fs::remove(marker);

  const auto make_index_stale = [&] {
    std::ofstream(root / "data.txt") << "two\n";
    const auto later = fs::last_write_time(root / "data.txt") + std::chrono::seconds(5);
    fs::last_write_time(root / "data.txt", later);
  };
  // Control: an ordinary status does run the filter, so the check below means something.
  make_index_stale();
  run_git(root, home_, {"status", "--porcelain"});
  ASSERT_TRUE(fs::exists(marker)) << "the fixture's filter should run under a plain git status";
  run_git(root, home_, {"checkout", "-q", "--", "data.txt"});
  fs::remove(marker);

  make_index_stale();
  const GitInfo info = resolve(root);
  EXPECT_EQ(info.dirty, true);
  EXPECT_FALSE(fs::exists(marker)) << "the repository's clean filter ran during the status query";
}

TEST_F(GitTest, RedirectingVariablesHaveNoEffect) {
  const auto root = repository("app");
  const auto other = repository("other");
  run_git(other, home_, {"checkout", "-q", "-b", "elsewhere"});
  ScopedEnv git_dir("GIT_DIR", (other / ".git").string());
  ScopedEnv work_tree("GIT_WORK_TREE", other.string());
  ScopedEnv index("GIT_INDEX_FILE", (other / ".git" / "index").string());
  ScopedEnv common("GIT_COMMON_DIR", (other / ".git").string());
  ScopedEnv count("GIT_CONFIG_COUNT", "1");
  ScopedEnv key("GIT_CONFIG_KEY_0", "core.fsmonitor");
  ScopedEnv value("GIT_CONFIG_VALUE_0", "true");
  const GitInfo info = resolve(root);
  EXPECT_EQ(info.top_level, root.string());
  EXPECT_EQ(info.branch, "main");
}

TEST(GitEnvironment, PromptsOffCeilingAtHomeAndOverridesNumbered) {
  {
    ScopedEnv home("HOME", "/home/someone");
    ScopedEnv parameters("GIT_CONFIG_PARAMETERS", "'core.pager'='evil'");
    ScopedEnv key("GIT_CONFIG_KEY_7", "x.y");
    const auto environment = child_environment({{"filter.a.clean", ""}});
    EXPECT_EQ(platform::variable(environment, "GIT_TERMINAL_PROMPT"), "0");
    EXPECT_EQ(platform::variable(environment, "GIT_CEILING_DIRECTORIES"), "/home/someone");
    EXPECT_FALSE(platform::variable(environment, "GIT_CONFIG_PARAMETERS"));
    EXPECT_FALSE(platform::variable(environment, "GIT_CONFIG_KEY_7"));
    EXPECT_EQ(platform::variable(environment, "GIT_CONFIG_COUNT"), "3");
    EXPECT_EQ(platform::variable(environment, "GIT_CONFIG_KEY_0"), "core.fsmonitor");
    EXPECT_EQ(platform::variable(environment, "GIT_CONFIG_VALUE_1"), "false");
    EXPECT_EQ(platform::variable(environment, "GIT_CONFIG_KEY_2"), "filter.a.clean");
    EXPECT_EQ(platform::variable(environment, "GIT_CONFIG_VALUE_2"), "");
  }
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(platform::variable(child_environment({}), "GIT_CEILING_DIRECTORIES"), "");
}

// Fake git programs on PATH.
class FakeGitTest : public ::testing::Test {
 protected:
  FakeGitTest() : bin_(dir_.make_dir("bin")), work_(dir_.make_dir("work")) {}
  void install(const std::string& script) {
    std::ofstream(bin_ / "git") << "#!/bin/sh\n" << script << "\n";
    ::chmod((bin_ / "git").c_str(), 0755);
  }
  std::optional<std::string> query() {
    ScopedEnv path("PATH", bin_.string() + ":/usr/bin:/bin");
    return output(work_, {"rev-parse", "--show-toplevel"});
  }
  TempDir dir_;
  fs::path bin_;
  fs::path work_;
};

TEST_F(FakeGitTest, ArgumentsAndTrimmedOutput) {
  install("printf '  %s|' \"$@\"; echo");
  EXPECT_EQ(query(), "--no-optional-locks|  -C|  " + work_.string() + "|  rev-parse|  --show-toplevel|");
}

TEST_F(FakeGitTest, HangingGitIsKilledAtTheTimeLimit) {
  const auto marker = dir_.path() / "survivor";
  // The helper keeps standard output open after git itself is gone.
  install("(sleep 5; touch " + marker.string() + ") & echo partial; exit 0");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(query());
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, kQueryTimeLimit);
  EXPECT_LT(took, std::chrono::seconds(4));
  install("sleep 30");
  EXPECT_FALSE(query());
  std::this_thread::sleep_for(std::chrono::seconds(5));
  EXPECT_FALSE(fs::exists(marker)) << "the helper outlived the time limit";
}

TEST_F(FakeGitTest, OutputLimitUtf8AndExitStatus) {
  install("head -c 65536 /dev/zero | tr '\\0' 'a'");
  EXPECT_EQ(query().value_or("").size(), 65536u);
  install("head -c 65537 /dev/zero | tr '\\0' 'a'");
  EXPECT_FALSE(query());
  install("printf 'bad \\377 bytes'");
  EXPECT_FALSE(query());
  install("echo fine; exit 1");
  EXPECT_FALSE(query());
}

TEST_F(FakeGitTest, RelativeAndEmptyPathEntriesAreNeverSearched) {
  const auto marker = dir_.path() / "planted-ran";
  std::ofstream(work_ / "git") << "#!/bin/sh\ntouch " << marker.string() << "\necho planted\n";
  ::chmod((work_ / "git").c_str(), 0755);
  const auto cwd = fs::current_path();
  fs::current_path(work_);
  {
    ScopedEnv path("PATH", ":.:work:" + (dir_.path() / "empty-bin").string());
    EXPECT_FALSE(output(work_, {"status"}));
  }
  fs::current_path(cwd);
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(FakeGitTest, RefusedDirectoryStartsNoGit) {
  const auto marker = dir_.path() / "ran";
  install("touch " + marker.string());
  const auto protected_dir = dir_.make_dir("Documents/site");
  ScopedEnv path("PATH", bin_.string());
  EXPECT_FALSE(output(protected_dir, {"status"}));
  fs::create_directory_symlink(work_, dir_.path() / "link");
  EXPECT_FALSE(output(dir_.path() / "link", {"status"}));
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace kelvane::projects::git
