/*
 * Pins down four pure checks on command lines and process names, with no process started. Two of
 * them accept package managers, Python and cargo by their words, one rejects names of container
 * and service managers, and one compares the first word of a command with an executable path. The
 * refused examples mark the edges, as most differ from an accepted one in a single respect.
 */
#include "capture/launchers.hpp"

#include <gtest/gtest.h>

namespace kelvane::capture::launchers {
namespace {

using Argv = std::vector<std::string>;

TEST(Supported, Launchers) {
  // The first word counts by its file name, so a full path to pnpm passes. node passes only when
  // its next argument is the script of a package manager, and cargo only with "run" or "tauri
  // dev".
  for (const Argv& argv : std::vector<Argv>{{"npm", "run", "dev"},
                                            {"/usr/local/bin/pnpm", "dev"},
                                            {"yarn", "start"},
                                            {"bun", "x"},
                                            {"python3", "manage.py", "runserver"},
                                            {"python3.12", "app.py"},
                                            {"node", "/usr/local/lib/node_modules/npm/bin/npm-cli.js", "run", "dev"},
                                            {"nodejs", "/x/pnpm.cjs"},
                                            {"node", "/x/yarn.cjs"},
                                            {"cargo", "run"},
                                            {"cargo", "tauri", "dev"}})
    EXPECT_TRUE(supported(argv)) << argv[0];
  // A launcher alone is not enough: "npm" and "cargo tauri" lack the word that says what to start.
  // Case matters, "/" has no file name, and an empty list is refused without its first word being
  // read.
  for (const Argv& argv : std::vector<Argv>{{"npm"},
                                            {"python3"},
                                            {"node", "server.js"},
                                            {"node"},
                                            {"cargo", "build"},
                                            {"cargo", "tauri"},
                                            {"cargo", "tauri", "build"},
                                            {"npx", "vite"},
                                            {"deno", "task", "dev"},
                                            {"NPM", "start"},
                                            {"pytho", "x"},
                                            {"/", "x"},
                                            {}})
    EXPECT_FALSE(supported(argv)) << (argv.empty() ? "empty" : argv[0]);
}

// A launcher's name is enough whatever the arguments are, and it may be followed by a space and
// more words, but "npmx" and "npm-run" are other names. For node the name says too little, so its
// arguments decide.
TEST(LaunchRoot, NamesAndSupportedLists) {
  EXPECT_TRUE(launch_root("npm", {}));
  EXPECT_TRUE(launch_root("npm run dev", {"sh"}));
  EXPECT_TRUE(launch_root("cargo", {"x"}));
  EXPECT_TRUE(launch_root("node", {"node", "/x/npm-cli.js"}));
  EXPECT_FALSE(launch_root("npmx", {"npmx"}));
  EXPECT_FALSE(launch_root("npm-run", {"npm-run"}));
  EXPECT_FALSE(launch_root("node", {"node", "server.js"}));
}

// The match may sit anywhere in the name, as in "my-systemd-helper", but needs the whole word:
// "dock" is not "docker".
TEST(Excluded, SubstringOfLowerCasedName) {
  for (const char* name : {"Docker Desktop", "com.docker.backend", "containerd-shim", "PM2 God Daemon", "launchd",
                           "systemd", "my-systemd-helper", "SUPERVISORD", "podman"})
    EXPECT_TRUE(excluded(name)) << name;
  for (const char* name : {"node", "vite", "postgres", "", "dock"}) EXPECT_FALSE(excluded(name)) << name;
}

TEST(Compatible, FileNamesMatch) {
  EXPECT_TRUE(compatible({"node", "server.js"}, "/usr/local/bin/node"));
  // A version suffix on the executable is tolerated, since python3 is often a link to python3.12.
  EXPECT_TRUE(compatible({"python3", "app.py"}, "/usr/bin/python3.12"));
  EXPECT_TRUE(compatible({"/opt/bin/vite"}, "/x/vite"));
  EXPECT_FALSE(compatible({"npm", "run"}, "/usr/local/bin/node"));
  EXPECT_FALSE(compatible({}, "/usr/bin/node"));
  EXPECT_FALSE(compatible({"node"}, "/"));
}

}  // namespace
}  // namespace kelvane::capture::launchers
