// The Linux desktop with stand-ins for xdg-open and the terminals planted on PATH.
#include "platform/linux/linux_desktop.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/path_override.hpp"
#include "support/quick_failure.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::platform {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes an executable script `bin/<name>` into the directory and returns its path.
fs::path write_program(const testing::TempDir& dir, const std::string& name, const std::string& body) {
  const auto path = dir.write("bin/" + name, "#!/bin/sh\n" + body + "\n");
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

void write_opener(const testing::TempDir& dir, const std::string& body) { write_program(dir, "xdg-open", body); }

TEST(DefaultOpener, RunsXdgOpenWithTheTargetAsOneArgument) {
  LinuxDesktop desktop;
  testing::TempDir dir;
  const auto seen = dir.path() / "seen";
  write_opener(dir, "printf '%s|' \"$@\" > '" + seen.string() + "'");
  testing::PathPrefix path((dir.path() / "bin").string());

  ASSERT_TRUE(desktop.open("http://localhost:5173"));
  EXPECT_EQ(slurp(seen), "http://localhost:5173|");
  ASSERT_TRUE(desktop.open("/srv/dir with spaces; rm -rf x"));
  EXPECT_EQ(slurp(seen), "/srv/dir with spaces; rm -rf x|");

  auto option = desktop.open("--help");
  ASSERT_FALSE(option);
}

TEST(DefaultOpener, PassesTheOpenersFailureOn) {
  LinuxDesktop desktop;
  testing::TempDir dir;
  write_opener(dir, "exit 4");
  testing::PathPrefix path((dir.path() / "bin").string());
  auto opened = testing::first_failure([&] { return desktop.open("/srv"); });
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "xdg-open failed (exit status: 4)");
}

TEST(LinuxDesktop, RevealRunsXdgOpenFromPathOnTheDirectory) {
  LinuxDesktop desktop;
  testing::TempDir dir;
  testing::ScopedEnv path("PATH", (dir.path() / "bin").string());
  EXPECT_EQ(desktop.reveal("/srv/shop").error(),
            (LaunchFailure{LaunchFailure::Kind::NotStarted, "xdg-open was not found on PATH"}));

  const auto seen = dir.path() / "seen";
  write_opener(dir, "printf '%s|' \"$0\" \"$@\" > '" + seen.string() + "'");
  ASSERT_TRUE(desktop.reveal("/srv/shop"));
  EXPECT_EQ(slurp(seen), (dir.path() / "bin" / "xdg-open").string() + "|/srv/shop|");
}

TEST(LinuxDesktop, SystemTerminalIsTheFirstInstalledWithItsDirectoryOption) {
  const std::string directory = "/srv/my shop";
  struct Case {
    std::vector<std::string> installed;
    std::string chosen;
    std::vector<std::string> arguments;
  };
  const Case cases[] = {
      {{"xterm"}, "xterm", {}},
      {{"konsole"}, "konsole", {"--workdir", directory}},
      {{"gnome-terminal"}, "gnome-terminal", {"--working-directory=" + directory}},
      {{"xfce4-terminal"}, "xfce4-terminal", {"--working-directory=" + directory}},
      {{"xterm", "konsole", "x-terminal-emulator"}, "x-terminal-emulator", {}},
      {{"xterm", "xfce4-terminal", "gnome-terminal"}, "gnome-terminal", {"--working-directory=" + directory}},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    testing::ScopedEnv path("PATH", (dir.path() / "bin").string());
    for (const std::string& name : c.installed) write_program(dir, name, "exit 0");
    auto argv = LinuxDesktop{}.system_terminal(directory);
    ASSERT_TRUE(argv) << c.chosen;
    std::vector<std::string> expected{(dir.path() / "bin" / c.chosen).string()};
    expected.insert(expected.end(), c.arguments.begin(), c.arguments.end());
    EXPECT_EQ(*argv, expected);
  }
  testing::TempDir empty;
  testing::ScopedEnv path("PATH", (empty.path() / "bin").string());
  EXPECT_FALSE(LinuxDesktop{}.system_terminal(directory));
}

}  // namespace
}  // namespace kelvane::platform
