// shell/kelvane.sh in the shells it is written for, and Ctrl+C through the wrapper in a real terminal.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "platform/child_process.hpp"
#include "platform/environment.hpp"
#include "support/temp_dir.hpp"
#include "wrapper_support.hpp"

namespace kelvane::autopilot {
namespace {

namespace fs = std::filesystem;
using autopilot::testing::run_program;

// Two steps up from the program, then down: /x/bin/kelvane gives
// /x/share/kelvane/shell/kelvane.sh.
const fs::path kScript = fs::path(KELVANE_BINARY).parent_path().parent_path() / "share/kelvane/shell/kelvane.sh";

// A program on PATH that says what it was called with and which program started it.
void fake_program(const fs::path& directory, const std::string& name) {
  // The variables are expanded when the fake runs, not here. Started by the wrapper as "npm run
  // dev", it prints "npm run dev parent=kelvane". The temporary stream closes at the end of the
  // statement, so the file is complete before it is made executable.
  std::ofstream(directory / name) << "#!/bin/sh\necho \"" << name << " $* parent=$(cat /proc/$PPID/comm)\"\n";
  fs::permissions(directory / name, fs::perms(0755));
}

class ShellScript : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    // A shell that is not installed skips its tests, while a missing script fails them; in both
    // cases the test body does not run.
    if (!fs::exists(GetParam())) GTEST_SKIP() << GetParam() << " is not installed";
    ASSERT_TRUE(fs::exists(kScript)) << kScript;
    // The space and the apostrophe make every use of KELVANE_BIN depend on correct quoting in the
    // script.
    bin_ = temp_.make_dir("Kelvane's bin");
    fs::create_symlink(KELVANE_BINARY, bin_ / "kelvane");
    const fs::path fakes = temp_.make_dir("fakes");
    for (const char* name : {"npm", "ls", "yarn", "vite"}) fake_program(fakes, name);
    // The fakes come first so that they hide any real npm or vite; the rest of PATH is still
    // needed for programs such as cat.
    path_ = fakes.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  }

  std::string shell_name() const { return fs::path(GetParam()).filename().string(); }

  // Runs `body` after sourcing the script, with KELVANE_BIN set to `kelvane_bin`. A last command
  // follows it, so that the shell never execs the body's own last command in its place.
  std::string run(std::string body, const std::string& kelvane_bin) const {
    // If the shell did exec the last command, a fake would report this test program as its parent
    // instead of the shell.
    body += "; :";
    auto environment = platform::current_environment();
    platform::set_variable(environment, "PATH", path_);
    platform::set_variable(environment, "KELVANE_BIN", kelvane_bin);
    // The flags keep personal startup files from defining functions of their own. The word after
    // the -c text becomes $0, so the script's path reaches the shell without being quoted into the
    // body.
    const std::vector<std::string> argv =
        shell_name() == "zsh" ? std::vector<std::string>{GetParam(), "-f", "-c", ". \"$0\"; " + body, kScript.string()}
                              : std::vector<std::string>{GetParam(), "--norc", "--noprofile", "-c", ". \"$0\"; " + body,
                                                         kScript.string()};
    // Errors come after all normal output, whatever order they were printed in. Since tests
    // compare the whole text, an unexpected complaint from the shell fails them too.
    const auto ran = run_program(argv, environment);
    return ran.out + ran.err;
  }

  kelvane::testing::TempDir temp_;
  fs::path bin_;
  std::string path_;
};

TEST_P(ShellScript, RoutesDevelopmentCommandsThroughTheWrapperUntilSwitchedOff) {
  const std::string shell = shell_name();
  const std::string said =
      run("kv_autopilot_on; npm run dev; npm install; vite build; vite --port 5173; ls -a; kv_autopilot_off; "
          "npm run dev",
          (bin_ / "kelvane").string());
  // The parent tells the route: "npm run dev" and "vite --port 5173" go through the wrapper, while
  // install, build and ls start straight from the shell, as does everything after switching off.
  EXPECT_EQ(said, fmt::format("npm run dev parent=kelvane\nnpm install parent={0}\nvite build parent={0}\n"
                              "vite --port 5173 parent=kelvane\nls -a parent={0}\nnpm run dev parent={0}\n",
                              shell));
}

TEST_P(ShellScript, KvRunsAnyCommandAndKeepsItsWordsAndStatus) {
  // printf repeats its format for each argument, so the two pairs of brackets show that "a b"
  // arrived as one word.
  const std::string said = run("kv printf '[%s]' \"it's\" 'a b'; echo; kv sh -c 'exit 5'; echo \"status=$?\"",
                               (bin_ / "kelvane").string());
  EXPECT_EQ(said, "[it's][a b]\nstatus=5\n");
}

TEST_P(ShellScript, AMissingKelvaneNeverBreaksTheUsersCommands) {
  const std::string shell = shell_name();
  // The redirection puts kv's message in its place between the other lines, as run() would
  // otherwise append it at the end. Routed commands fall back to a direct start, but kv itself
  // reports 127, the shells' status for a command not found.
  const std::string said = run("kv_autopilot_on; npm run dev; kv true 2>&1; echo \"kv=$?\"", "/nowhere/kelvane");
  EXPECT_EQ(said, fmt::format("npm run dev parent={}\nkv: KELVANE_BIN does not name the Kelvane executable: "
                              "/nowhere/kelvane\nkv=127\n",
                              shell));
}

TEST_P(ShellScript, TheUsersOwnFunctionsStay) {
  // yarn is defined before switching on and must win both during and after. Switching on twice
  // must still be undone by a single switching off.
  const std::string said =
      run("yarn() { echo mine \"$@\"; }; kv_autopilot_on; kv_autopilot_on; yarn dev; npm start; kv_autopilot_off; "
          "yarn dev; npm start",
          (bin_ / "kelvane").string());
  EXPECT_EQ(said, fmt::format("mine dev\nnpm start parent=kelvane\nmine dev\nnpm start parent={}\n", shell_name()));
}

// Re-reading an rc file sources the script again; switching off must still restore the commands.
TEST_P(ShellScript, SourcingTheScriptAgainKeepsSwitchingOffWorking) {
  const std::string shell = shell_name();
  // $0 is still the script inside the body, so each case sources it once more: before switching
  // on, between two switches, and between on and off.
  for (const char* body : {
           ". \"$0\"; kv_autopilot_on; kv_autopilot_off",
           "kv_autopilot_on; . \"$0\"; kv_autopilot_on; kv_autopilot_off",
           "kv_autopilot_on; . \"$0\"; kv_autopilot_off",
       }) {
    // A leftover npm function would add a line to the output and break the comparison, even if it
    // started npm directly.
    const std::string said =
        run(std::string(body) + "; npm run dev; typeset -f npm >/dev/null && echo 'npm is still a function'",
            (bin_ / "kelvane").string());
    EXPECT_EQ(said, fmt::format("npm run dev parent={}\n", shell)) << body;
  }
}

// Test names cannot contain slashes, so the instances are called bash and zsh.
INSTANTIATE_TEST_SUITE_P(Shells, ShellScript, ::testing::Values("/bin/bash", "/usr/bin/zsh"),
                         [](const auto& info) { return fs::path(info.param).filename().string(); });

// A file that cannot be opened reads as empty text, which shows up as a mismatch in the caller.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Ctrl+C typed in a terminal reaches the command, which says goodbye and chooses its own status.
TEST(ShellWrapperInATerminal, CtrlCReachesTheCommandAndItsStatusIsKept) {
  if (!fs::exists("/usr/bin/tmux") || !fs::exists("/usr/bin/node")) GTEST_SKIP() << "needs tmux and node";
  kelvane::testing::TempDir temp;
  // Status 3 can only come from the handler; death by the signal would give 130. The handler is
  // installed before "ready" is printed, and the interval keeps node running until then.
  std::ofstream(temp.path() / "server.js")
      << "process.on('SIGINT', () => { console.log('bye'); process.exit(3); });\n"
         "console.log('ready');\nsetInterval(() => {}, 1000);\n";
  // rc is written only after kv returns. The final sleep keeps the pane open so that "bye" can
  // still be read from it.
  std::ofstream(temp.path() / "run.sh") << fmt::format(
      "export KELVANE_BIN='{}'\n. '{}'\ncd '{}'\nkv node server.js\necho \"rc=$?\" > rc\nexec sleep 60\n",
      KELVANE_BINARY, kScript.string(), temp.path().string());
  // A server name of its own, made from the process id, keeps this apart from the user's sessions
  // and from parallel runs.
  const std::string server = fmt::format("kelvane-test-{}", ::getpid());
  auto environment = platform::current_environment();
  platform::unset_variable(environment, "TMUX");
  const auto tmux = [&](std::vector<std::string> words) {
    words.insert(words.begin(), {"/usr/bin/tmux", "-L", server, "-f", "/dev/null"});
    return run_program(words, environment, {}, std::chrono::seconds(20));
  };
  ASSERT_EQ(tmux({"new-session", "-d", "-s", "kv", "-x", "100", "-y", "20",
                  "/bin/bash --norc --noprofile " + (temp.path() / "run.sh").string()})
                .code,
            0);
  const auto pane = [&] { return tmux({"capture-pane", "-p", "-t", "kv"}).out; };
  const auto wait_for = [](const std::function<bool()>& condition) {
    // Sleeps for at most 1200 × 50 ms, or 60 seconds, plus the time the checks take. The condition
    // is evaluated once more on return, so it must be repeatable.
    for (int i = 0; i < 1200 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return condition();
  };
  // Ctrl+C sent before "ready" could arrive ahead of the handler. From here on the checks are
  // EXPECT, so a failure still reaches kill-server.
  EXPECT_TRUE(wait_for([&] { return pane().find("ready") != std::string::npos; })) << pane();
  (void)tmux({"send-keys", "-t", "kv", "C-c"});
  EXPECT_TRUE(wait_for([&] { return fs::exists(temp.path() / "rc"); })) << pane();
  EXPECT_EQ(read_file(temp.path() / "rc"), "rc=3\n");
  EXPECT_NE(pane().find("bye"), std::string::npos) << pane();
  (void)tmux({"kill-server"});
}

}  // namespace
}  // namespace kelvane::autopilot
