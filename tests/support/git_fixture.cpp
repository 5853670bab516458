/*
 * Creates small git repositories by running the real git program and reports trouble as a test
 * failure instead of an exception. init_repository goes through run_git for each git step, and the
 * README must exist before it is added and committed.
 */
#include "support/git_fixture.hpp"

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/child_process.hpp"

namespace kelvane::testing {

std::string run_git(const std::filesystem::path& directory, const std::filesystem::path& home,
                    const std::vector<std::string>& arguments) {
  platform::SpawnRequest request;
  request.program = "/usr/bin/git";
  request.argv = {"git"};
  request.argv.insert(request.argv.end(), arguments.begin(), arguments.end());
  // The identity comes from variables, so a commit works with no user settings under `home`.
  request.environment = {"HOME=" + home.string(),      "PATH=/usr/bin:/bin",       "GIT_CONFIG_NOSYSTEM=1",
                         "GIT_AUTHOR_NAME=Test",       "GIT_AUTHOR_EMAIL=t@example.invalid",
                         "GIT_COMMITTER_NAME=Test",    "GIT_COMMITTER_EMAIL=t@example.invalid"};
  request.cwd = directory.string();
  request.stderr_mode = platform::Stdio::Inherit;
  auto run = platform::run_captured(request, 1 << 22, std::chrono::steady_clock::now() + std::chrono::seconds(30));
  if (!run) {
    // ADD_FAILURE does not stop the test, so the caller carries on with an empty string.
    ADD_FAILURE() << run.error();
    return {};
  }
  if (!run->status.success()) ADD_FAILURE() << "git failed (" << run->status.text() << ") in " << directory;
  return run->output;
}

void init_repository(const std::filesystem::path& directory, const std::filesystem::path& home) {
  std::filesystem::create_directories(directory);
  // Naming the branch keeps it independent of git's own default.
  run_git(directory, home, {"init", "-q", "-b", "main"});
  std::ofstream(directory / "README") << "hello\n";
  run_git(directory, home, {"add", "README"});
  run_git(directory, home, {"commit", "-q", "-m", "first"});
}

}  // namespace kelvane::testing
