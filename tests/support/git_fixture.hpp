#pragma once
// Real git repositories for tests, made with the system's git under a private HOME.
#include <filesystem>
#include <string>
#include <vector>

namespace kelvane::testing {

// Runs /usr/bin/git in `directory` with HOME set to `home` and no system configuration; returns its
// standard output and fails the current test when git exits with another status than 0.
std::string run_git(const std::filesystem::path& directory, const std::filesystem::path& home,
                    const std::vector<std::string>& arguments);

// `git init -b main` plus a committed README in `directory` (created when missing).
void init_repository(const std::filesystem::path& directory, const std::filesystem::path& home);

}  // namespace kelvane::testing
