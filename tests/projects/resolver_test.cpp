#include "projects/resolver.hpp"

#include <sys/mount.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/git_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::projects::resolver {
namespace {

namespace fs = std::filesystem;
using kelvane::testing::ScopedEnv;
using kelvane::testing::TempDir;
using Strings = std::vector<std::string>;

class ResolverTest : public ::testing::Test {
 protected:
  ResolverTest()
      : home_(dir_.make_dir("home")), home_env_("HOME", home_.string()), path_env_("PATH", "/usr/bin:/bin") {}
  void file(const std::string& relative, const std::string& content = "{}") { dir_.write(relative, content); }
  void directory(const std::string& relative) { dir_.make_dir(relative); }
  TempDir dir_;
  fs::path home_;
  ScopedEnv home_env_;
  ScopedEnv path_env_;
};

std::string deep_path(const std::string& base, int levels) {
  std::string path = base;
  for (int i = 0; i < levels; ++i) path += "/d" + std::to_string(i);
  return path;
}

TEST_F(ResolverTest, FindRootRules) {
  file("home/code/app/package.json");
  directory("home/code/app/.git");
  file("home/code/app/src/index.js", "");
  file("home/code/app/node_modules/some-tool/package.json");
  directory("home/code/app/node_modules/some-tool/bin");
  file("home/code/app/node_modules/a/package.json");
  directory("home/code/app/node_modules/a/node_modules/b/lib");
  directory("home/code/app/.next/server");
  file("home/code/rs/Cargo.toml", "[package]\nname=\"rs\"\n");
  directory("home/code/rs/target/debug");
  directory("home/code/gitonly/.git");
  directory("home/code/gitonly/sub/dir");
  file("home/code/gitfile/.git", "gitdir: /elsewhere\n");
  directory("home/code/gitfile/src");
  directory("home/code/gitlink/src");
  fs::create_directory_symlink(dir_.path() / "home/code/gitonly/.git", dir_.path() / "home/code/gitlink/.git");
  fs::create_directory_symlink(dir_.path() / "home/code/app", dir_.path() / "home/code/linked");
  file("home/package.json");
  directory("home/notes/today");
  file("home/.cache/tool/package.json");
  directory("home/.cache/tool/server");
  file("home/Documents/site/package.json");
  file("home/code/library/app/package.json");
  file("home/code/Shop/Shop.csproj", "");
  directory("home/code/deep/.git");
  directory(deep_path("home/code/deep", 23));
  directory(deep_path("home/code/deep", 24));
  file("outside/proj/go.mod", "module x\n");
  directory("outside/proj/cmd/server");

  struct Case {
    std::string start;  // relative to the temporary directory, or absolute when it starts with "/"
    std::optional<std::string> root;
    Strings markers = {};
  };
  const Case cases[] = {
      {"home/code/app", "home/code/app", {"package.json"}},
      {"home/code/app/", "home/code/app", {"package.json"}},
      {"home/code/app/src/index.js", "home/code/app", {"package.json"}},
      {"home/code/app/node_modules/some-tool/bin", "home/code/app", {"package.json"}},
      {"home/code/app/node_modules/a/node_modules/b/lib", "home/code/app/node_modules/a", {"package.json"}},
      {"home/code/app/.next/server", std::nullopt},
      {"home/code/rs/target/debug", "home/code/rs", {"Cargo.toml"}},
      {"home/code/gitonly/sub/dir", "home/code/gitonly", {}},
      {"home/code/gitfile/src", "home/code/gitfile", {}},
      {"home/code/gitlink/src", std::nullopt},
      {"home/code/linked", std::nullopt},
      {"home/notes/today", std::nullopt},
      {"home", std::nullopt},
      {"home/.cache/tool/server", std::nullopt},
      {"home/Documents/site", std::nullopt},
      {"home/code/library/app", std::nullopt},
      {"home/code/Shop", "home/code/Shop", {"Shop.csproj"}},
      {deep_path("home/code/deep", 23), "home/code/deep", {}},
      {deep_path("home/code/deep", 24), std::nullopt},
      {"outside/proj/cmd/server", "outside/proj", {"go.mod"}},
      {"home/code/missing", std::nullopt},
      {"/", std::nullopt},
      {"relative/start", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    const fs::path start = c.start.starts_with('/') || c.start.starts_with("relative")
                               ? fs::path(c.start)
                               : dir_.path() / c.start;
    const auto found = find_root(start);
    ASSERT_EQ(found.has_value(), c.root.has_value()) << (found ? found->root.string() : "");
    if (!found) continue;
    EXPECT_EQ(found->root, dir_.path() / *c.root);
    EXPECT_EQ(found->markers, c.markers);
  }
}

TEST_F(ResolverTest, TheWalkNeverCrossesAMountPoint) {
  file("home/code/proj/package.json");
  const auto mount_point = dir_.make_dir("home/code/proj/mnt");
  if (::mount("none", mount_point.c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  fs::create_directories(mount_point / "sub");
  const auto found = find_root(mount_point / "sub");
  std::ofstream(mount_point / "package.json") << "{}";
  const auto inside = find_root(mount_point / "sub");
  ::umount2(mount_point.c_str(), MNT_DETACH);
  EXPECT_FALSE(found) << found->root;
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->root, mount_point);
}

TEST_F(ResolverTest, WithoutHomeTheWalkStopsOnlyAtTheLimitOrTheRoot) {
  file("home/package.json");
  directory("home/notes");
  ScopedEnv no_home("HOME", std::nullopt);
  const auto found = find_root(home_ / "notes");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->root, home_);
}

TEST_F(ResolverTest, CandidateTriesTheLaunchDirectoryThenTheProcessDirectory) {
  file("home/code/api/go.mod", "module api\n");
  directory("home/scratch");
  records::PortEntry entry;
  entry.system = false;
  entry.cwd = (home_ / "code/api").string();
  records::DisplayLaunchContext launch;
  launch.workingDirectory = (home_ / "scratch").string();
  entry.launch = launch;

  auto found = candidate(entry);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->root, home_ / "code/api");
  EXPECT_EQ(found->evidence, "Process working directory");
  EXPECT_EQ(found->markers, Strings{"go.mod"});
  EXPECT_EQ(found->confidence, records::ProjectConfidence::High);

  entry.launch->workingDirectory = (home_ / "code/api").string();
  entry.cwd = (home_ / "scratch").string();
  found = candidate(entry);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->evidence, "Captured launch working directory");

  entry.system = true;
  EXPECT_FALSE(candidate(entry));
  entry.system = false;
  entry.launch.reset();
  entry.cwd.reset();
  EXPECT_FALSE(candidate(entry));
}

TEST_F(ResolverTest, IdentityOfAGitProjectWithoutAManifestName) {
  const auto root = home_ / "src/my_service";
  kelvane::testing::init_repository(root, home_);
  kelvane::testing::run_git(root, home_, {"remote", "add", "origin", "git@github.com:acme/my_service.git"});
  const records::ProjectIdentity project = identity(root, {});
  EXPECT_EQ(project.name, "My Service");
  EXPECT_EQ(project.rootPath, root.string());
  EXPECT_EQ(project.displayPath, "~/src/my_service");
  EXPECT_EQ(project.projectType, std::nullopt);
  EXPECT_EQ(project.gitBranch, "main");
  EXPECT_EQ(project.gitDirty, false);
  ASSERT_TRUE(project.repository);
  EXPECT_EQ(project.repository->webUrl, "https://github.com/acme/my_service");
  EXPECT_EQ(project.evidence, "Working directory inside a project / Git repository");
  EXPECT_TRUE(project.manifests.empty());
}

TEST_F(ResolverTest, IdentityOfAManifestProjectOutsideGit) {
  file("home/src/web/package.json", R"({"name":"@acme/web-app","dependencies":{"next":"14","react":"18"}})");
  const auto root = home_ / "src/web";
  const records::ProjectIdentity project = identity(root, {"package.json"});
  EXPECT_EQ(project.name, "Web App");
  EXPECT_EQ(project.projectType, "Node.js");
  EXPECT_EQ(project.frameworks, (Strings{"Next.js", "React"}));
  EXPECT_EQ(project.evidence, "Working directory inside a project manifest");
  EXPECT_EQ(project.manifests, Strings{"package.json"});
  EXPECT_FALSE(project.gitBranch);
  EXPECT_FALSE(project.gitDirty);
  EXPECT_FALSE(project.repository);

  file("home/src/blank-name/package.json", R"({"name":"  "})");
  EXPECT_EQ(identity(home_ / "src/blank-name", {"package.json"}).name, "Blank Name");
}

TEST(DisplayPath, Table) {
  struct Case {
    std::optional<std::string> home;
    std::string path;
    std::string shown;
  };
  const Case cases[] = {
      {"/Users/me", "/Users/me/src/app", "~/src/app"},
      {"/Users/me", "/Users/me", "~/"},
      {"/Users/me/", "/Users/me/src", "~/src"},
      {"/Users/me", "/Users/meg/app", "/Users/meg/app"},
      {"/Users/me", "/opt/app", "/opt/app"},
      {std::nullopt, "/Users/me/src", "/Users/me/src"},
      {"/Users/me", "/Users/me/bad\xFFname", "~/bad\xEF\xBF\xBDname"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(display_path(c.path), c.shown);
  }
}

TEST(ServiceName, Table) {
  struct Case {
    std::string process;
    Strings command;
    std::optional<std::string> project_type;
    bool with_project;
    std::string expected;
  };
  const Case cases[] = {
      {"node", {"node", "/work/app/node_modules/.bin/vite", "--port", "5173"}, "Node.js", true, "Vite"},
      {"PostGres", {}, std::nullopt, false, "PostgreSQL"},
      {"com.docker.backend", {"docker", "run", "postgres:16"}, std::nullopt, false, "PostgreSQL"},
      {"redis-cli", {"redis-cli", "monitor"}, std::nullopt, false, "redis-cli"},
      {"redis", {"redis", "--port", "6379"}, std::nullopt, false, "redis"},
      {"redis-server", {"redis-server", "*:6379"}, std::nullopt, false, "Redis"},
      {"mongodb", {}, std::nullopt, false, "MongoDB"},
      {"node", {"node", "/home/me/nextcloud/server.js"}, "Node.js", true, "Next.js"},
      {"node", {"node", "vite", "next"}, std::nullopt, false, "Vite"},
      {"java", {"java", "-jar", "/srv/spring-demo/app.jar"}, "Java", true, "Spring"},
      {"python3", {"python3", "/home/me/flask-site/app.py"}, std::nullopt, false, "Flask"},
      {"python3", {"python3", "-m", "uvicorn", "main:app"}, "Python", true, "FastAPI / ASGI"},
      {"python3", {"python3", "manage.py", "runserver"}, "Python", true, "Python"},
      {"ruby", {"ruby", "server.rb"}, std::nullopt, true, "ruby"},
      {"Unknown process", {}, std::nullopt, false, "Unknown process"},
      {"MyServer", {}, std::nullopt, false, "MyServer"},
      {"ДЖАНГО-DJANGO", {}, std::nullopt, false, "Django"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.process);
    records::PortEntry entry;
    entry.process = c.process;
    entry.command = c.command;
    records::ProjectIdentity project;
    project.projectType = c.project_type;
    EXPECT_EQ(service(entry, c.with_project ? &project : nullptr), c.expected);
  }
}

}  // namespace
}  // namespace kelvane::projects::resolver
