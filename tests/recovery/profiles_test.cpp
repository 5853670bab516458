/*
 * Tests how a project's recovery command is checked, stored and turned into something that can be
 * launched. The project is first written to a recent-projects file, which the engine reads and the
 * recovery service consults when a profile is saved. Refused saves are told apart by their error
 * text, and accepted ones are read back by project path, also through a second service on the same
 * database. No process is started here.
 */
#include "recovery/profiles.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "masking/marks.hpp"
#include "projects/models_json.hpp"
#include "recovery/service.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::recovery {
namespace {

struct Profiles : ::testing::Test {
  testing::TempDir dir;
  std::string project;
  std::shared_ptr<projects::ProjectEngine> engine;
  std::shared_ptr<Recovery> recovery;

  // The recent list has to be on disk before the engine is created from it. The temporary stream
  // closes at the end of its statement, so the file is complete by then.
  void SetUp() override {
    project = dir.make_dir("web-app").string();
    projects::RecentProject recent;
    recent.identity.name = "web-app";
    recent.identity.rootPath = project;
    recent.identity.displayPath = project;
    recent.lastObserved = 1'700'000'000;
    std::ofstream(dir.path() / "recent-projects.json")
        << json::write(projects::to_json(std::vector<projects::RecentProject>{recent}));
    engine = projects::ProjectEngine::create(dir.path() / "recent-projects.json");
    recovery = Recovery::create(dir.path() / "port-timeline.sqlite", nullptr, engine);
  }
  LaunchProfile profile(std::string executable, std::vector<std::string> args) const {
    return {project, "dev", std::move(executable), std::move(args), project};
  }
};

TEST_F(Profiles, SavingChecksTheProjectTheCommandAndItsSecretsInThatOrder) {
  // Both variables must be set before the saves, which compare arguments with the environment. The
  // 15-character value is refused as a secret, while the 7-character one is let through despite
  // its variable's name.
  testing::ScopedEnv secret("SERVICE_PASSWORD", "hunter22-secret");
  testing::ScopedEnv short_secret("SHORT_TOKEN", "abc1234");
  const std::string home = ::getenv("HOME") != nullptr ? ::getenv("HOME") : "/root";
  struct Case {
    const char* name;
    LaunchProfile profile;
    std::string error;  // empty: saved
  };
  auto relative = profile("sh", {});
  relative.workingDirectory = "web-app";
  // Wrong in three ways at once: project, directory and executable. Only the project error may
  // come back, which proves that check runs first.
  auto unknown = profile("no-such-tool", {});
  unknown.projectId = dir.path() / "elsewhere";
  unknown.workingDirectory = "relative";
  const std::vector<Case> cases = {
      {"unknown project, before anything else", unknown, projects::engine::kNotRecent},
      {"relative directory", relative, kProfileDirectoryMissing},
      {"executable not found", profile("no-such-tool-xyz", {}), "no-such-tool-xyz could not be found in the current environment."},
      {"a TOKEN option", profile("sh", {"--api-token", "abcdef123456"}), kProfileHoldsSecret},
      {"a secret variable's value", profile("sh", {"-c", "hunter22-secret"}), kProfileHoldsSecret},
      // Text copied from a masked display stands for a secret, also where masking keeps it as it is.
      {"masked text after a secret option", profile("sh", {"--token", std::string(masking::kSecretMask)}),
       kProfileHoldsSecret},
      {"masked text in a value", profile("sh", {"-c", "echo " + std::string(masking::kMaskMarker)}), kProfileHoldsSecret},
      {"a short secret value", profile("sh", {"-c", "abc1234"}), ""},
      {"HOME's value", profile("sh", {"-c", home}), ""},
      {"a bare name on PATH", profile("sh", {"-c", "exec vite"}), ""},
  };
  for (const auto& item : cases) {
    const auto saved = recovery->save_profile(item.profile);
    EXPECT_EQ(saved ? std::string() : saved.error(), item.error) << item.name;
  }
  // The last three cases were all saved for the same project, and the lookup returns the latest of
  // them.
  EXPECT_EQ(recovery->profile(project), profile("sh", {"-c", "exec vite"}));
  // The project path is matched as exact text, so a trailing slash finds nothing.
  EXPECT_FALSE(recovery->profile(project + "/"));
  // Stored too: a new service reads it back.
  auto again = Recovery::create(dir.path() / "port-timeline.sqlite", nullptr, engine);
  EXPECT_EQ(again->profile(project), profile("sh", {"-c", "exec vite"}));
}

TEST_F(Profiles, ABareNameKeepsItsTextAndRunsTheResolvedFile) {
  const auto capture = profile_capture(profile("sh", {"-c", "true"}));
  ASSERT_TRUE(capture) << capture.error();
  // The program name in argv stays as the user typed it; only the executable becomes an absolute
  // path.
  EXPECT_EQ(capture->argv, (std::vector<std::string>{"sh", "-c", "true"}));
  EXPECT_TRUE(capture->executable.starts_with("/"));
  EXPECT_TRUE(capture->executable.ends_with("/sh"));
  EXPECT_EQ(capture->cwd, project);
  // Running `true` would give 0, so this 1 is a value the capture sets and not the command's
  // result.
  EXPECT_EQ(capture->exitCode, 1);
  EXPECT_TRUE(capture->env.contains("PATH"));
}

}  // namespace
}  // namespace kelvane::recovery
