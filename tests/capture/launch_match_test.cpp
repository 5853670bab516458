/*
 * Checks the decision whether a recorded command, its argument list and executable path, is what a
 * given process is running. A table passes made-up process states to runs_capture, using real
 * script files and a link on disk because shebang lines and link targets matter to the answer. The
 * second test spawns a real process and lets check_launch look it up by pid, through a match, two
 * mismatches and the time after its end.
 */
#include "capture/launch_match.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "platform/child_process.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::capture {
namespace {

namespace fs = std::filesystem;

Capture notice(std::vector<std::string> argv, std::string executable) {
  Capture capture;
  capture.argv = std::move(argv);
  capture.executable = std::move(executable);
  return capture;
}

TEST(LaunchMatch, ANoticeMustBeWhatTheProcessShows) {
  kelvane::testing::TempDir temp;
  const std::string tool = temp.write("tool", "#!/usr/bin/env node\nconsole.log(1)\n").string();
  const std::string serve = temp.write("serve.py", "#!/usr/bin/python3\nprint(1)\n").string();
  const std::string python = (temp.path() / "py").string();
  // The link is called "py", so the first case can match only by resolving it to the real
  // interpreter, not by comparing file names. canonical throws if /usr/bin/python3 does not exist.
  fs::create_symlink("/usr/bin/python3", python);
  const std::string real_python = fs::canonical("/usr/bin/python3").string();
  struct Case {
    const char* what;
    Capture capture;
    RunningCommand running;
    bool matches;
  };
  // A shebang script runs with its interpreter in front and its path in place of the typed name:
  // "tool run dev" shows up as node, the path of tool, run, dev. A process may also overwrite its
  // arguments with one title string, leaving empty ones behind. Such a title counts only when the
  // capture names a script and its own interpreter is running: "tool run dev" passes under node
  // and fails under Python.
  const std::vector<Case> cases = {
      {"a program run directly, through a link",
       notice({"python3", "-m", "http.server"}, python),
       {{"python3", "-m", "http.server"}, real_python},
       true},
      {"a script, as its interpreter names it", notice({"tool", "run", "dev"}, tool),
       {{"node", tool, "run", "dev"}, "/usr/bin/node"}, true},
      {"a script while env still runs", notice({"tool", "run", "dev"}, tool),
       {{"/usr/bin/env", "node", tool, "run", "dev"}, "/usr/bin/env"}, true},
      {"a script that set its title", notice({"tool", "run", "dev"}, tool), {{"tool run dev", "", ""}, "/usr/bin/node"},
       true},
      {"a script under a versioned interpreter", notice({"serve.py"}, serve), {{"/usr/bin/python3", serve}, real_python},
       true},
      {"a listener claimed as another command", notice({"npm", "run", "dev"}, "/bin/sh"),
       {{"python3", "-c", "import socket"}, real_python}, false},
      {"the title of a command that is no script", notice({"npm", "run", "dev"}, "/bin/sh"),
       {{"npm run dev"}, "/usr/bin/node"}, false},
      {"the title under another interpreter", notice({"tool", "run", "dev"}, tool),
       {{"tool run dev"}, real_python}, false},
      {"the right words, another program", notice({"python3", "-m", "http.server"}, "/bin/sh"),
       {{"python3", "-m", "http.server"}, real_python}, false},
      {"one argument more", notice({"python3", "-m", "http.server"}, python),
       {{"python3", "-m", "http.server", "8000"}, real_python}, false},
      {"one argument less", notice({"python3", "-m", "http.server"}, python), {{"python3", "-m"}, real_python}, false},
      {"no command", notice({}, python), {{"python3"}, real_python}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(runs_capture(c.capture, c.running), c.matches) << c.what;
}

TEST(LaunchMatch, ALiveProcessIsReadFromTheSystem) {
  platform::SpawnRequest request;
  request.program = "/bin/sleep";
  request.argv = {"sleep", "120"};
  auto sleeper = platform::ChildProcess::spawn(request);
  ASSERT_TRUE(sleeper) << sleeper.error();
  const auto pid = static_cast<std::uint32_t>(sleeper->pid());
  EXPECT_TRUE(check_launch(notice({"sleep", "120"}, "/bin/sleep"), pid));
  // One changed digit in an argument, then one changed executable: each half has to match by
  // itself.
  EXPECT_EQ(check_launch(notice({"sleep", "121"}, "/bin/sleep"), pid), std::unexpected(std::string(kLaunchMismatch)));
  EXPECT_EQ(check_launch(notice({"sleep", "120"}, "/bin/sh"), pid), std::unexpected(std::string(kLaunchMismatch)));
  sleeper->kill(SIGKILL);
  (void)sleeper->wait();
  // The wait has reaped the process, so its pid has no entry left. That gives the same mismatch
  // error, not one of its own.
  EXPECT_EQ(check_launch(notice({"sleep", "120"}, "/bin/sleep"), pid), std::unexpected(std::string(kLaunchMismatch)));
}

}  // namespace
}  // namespace kelvane::capture
