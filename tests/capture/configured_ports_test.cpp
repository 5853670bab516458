/*
 * Checks which port numbers a captured command was configured with. Options in an argument list
 * are parsed first on their own; the full lookup then tries the arguments, the package.json script
 * they name and the PORT variable, and the first source that yields a port wins.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "capture/configured_ports.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::capture {
namespace {

using Ports = std::vector<std::uint16_t>;

// Ports come back in argument order with duplicates kept, and unusable values are skipped without
// an error. Valid numbers are decimal from 1 to 65535, with a leading plus or zeros allowed. The
// attached form -p3000 is not recognised.
TEST(PortOptions, Table) {
  EXPECT_EQ(port_options({"vite", "--port=5174"}), Ports{5174});
  EXPECT_EQ(port_options({"next", "dev", "-p", "3001", "--port", "3002"}), (Ports{3001, 3002}));
  EXPECT_EQ(port_options({"--port", "3000", "--port", "3000"}), (Ports{3000, 3000}));
  EXPECT_EQ(port_options({"x", "-p"}), Ports{});
  EXPECT_EQ(port_options({"x", "--port"}), Ports{});
  for (const char* bad : {"0", "65536", "abc", "-1", "", "+", "3000 "})
    EXPECT_EQ(port_options({"x", "--port", bad}), Ports{}) << bad;
  EXPECT_EQ(port_options({"x", "-p3000"}), Ports{});
  EXPECT_EQ(port_options({"x", "--port", "+8080"}), Ports{8080});
  EXPECT_EQ(port_options({"x", "--port", "08080"}), Ports{8080});
}

TEST(ConfiguredPorts, PrecedenceArgumentsScriptThenPort) {
  kelvane::testing::TempDir dir;
  dir.write("package.json", R"({"scripts":{"dev":"next dev -p 4000","plain":"next dev","npx":"npx vite --port 5000",)"
                            R"("chain":"vite --port 5173 && echo ready","dollar":"next dev -p $PORT","num":5}})");
  // Runs the lookup in the directory that holds the package.json above, with an empty environment
  // unless a case passes one.
  const auto ports_of = [&](std::vector<std::string> argv, std::map<std::string, std::string> env = {}) {
    capture::Capture capture;
    capture.argv = std::move(argv);
    capture.cwd = dir.path().string();
    capture.env = std::move(env);
    return configured_ports(capture);
  };
  const std::map<std::string, std::string> port_env{{"PORT", "3000"}};
  // All three sources offer a port here: 9000, 4000 and 3000. Dropping the arguments must uncover
  // the script's 4000, not PORT.
  EXPECT_EQ(ports_of({"npm", "run", "dev", "--", "--port", "9000"}, port_env), Ports{9000});
  EXPECT_EQ(ports_of({"npm", "run", "dev"}, port_env), Ports{4000});
  // No PORT is passed, so 4000 can only come from the script.
  for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
           {"pnpm", "dev"}, {"pnpm", "run", "dev"}, {"yarn", "dev"}, {"bun", "run", "dev"}, {"/usr/bin/npm", "run", "dev"}})
    EXPECT_EQ(ports_of(argv), Ports{4000}) << argv[0];
  // None of these scripts gives a usable port, so PORT decides. The ports written in npx and chain
  // are ignored, and $PORT is not expanded: the 3000 comes from the environment itself.
  for (const char* script : {"plain", "npx", "chain", "dollar", "num", "missing"})
    EXPECT_EQ(ports_of({"npm", "run", script}, port_env), Ports{3000}) << script;
  EXPECT_EQ(ports_of({"npm", "start"}, port_env), Ports{3000});
  EXPECT_EQ(ports_of({"npm", "run"}), Ports{});
  EXPECT_EQ(ports_of({"yarn"}), Ports{});
  EXPECT_EQ(ports_of({"pnpm", "--filter", "web", "dev"}), Ports{});
  EXPECT_EQ(ports_of({}, port_env), Ports{3000});
  for (const char* bad : {"0", "3000 ", "abc"}) EXPECT_EQ(ports_of({"node"}, {{"PORT", bad}}), Ports{}) << bad;
  EXPECT_EQ(ports_of({"node"}, {{"port", "3000"}}), Ports{});

  // A link named package.json is not read.
  kelvane::testing::TempDir linked;
  // The target defines dev with port 4000, so an empty result proves the link was not followed.
  // The relaunch rewrite differs: it does follow such a link.
  std::filesystem::create_symlink(dir.path() / "package.json", linked.path() / "package.json");
  capture::Capture capture;
  capture.argv = {"npm", "run", "dev"};
  capture.cwd = linked.path().string();
  EXPECT_EQ(configured_ports(capture), Ports{});
}

}  // namespace
}  // namespace kelvane::capture
