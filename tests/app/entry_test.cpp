/*
 * Checks how the first argument picks the run mode and what becomes of the arguments after it.
 * select_mode() gets the arguments without the program name and returns the mode, the wrapper
 * arguments and a flag for invalid UTF-8. The last test, built when KELVANE_BINARY is defined,
 * runs the executable and reads its status and output.
 */
#include "app/entry.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace kelvane::app {
namespace {

ModeChoice choose(std::vector<const char*> args) { return select_mode(args); }

TEST(ModeSelection, OnlyTheExactFirstArgumentSelectsASwitch) {
  EXPECT_EQ(choose({}).mode, Mode::Desktop);
  EXPECT_EQ(choose({"--recovery-supervise"}).mode, Mode::RecoverySupervisor);
  EXPECT_EQ(choose({"--recovery-supervise", "--autopilot-run", "\xff"}).mode, Mode::RecoverySupervisor);
  EXPECT_EQ(choose({"--autopilot-run"}).mode, Mode::ShellWrapper);
  for (const char* not_a_switch :
       {"--RECOVERY-SUPERVISE", "--recovery-supervise=1", "-recovery-supervise", "--Autopilot-run",
        "--autopilot-run=x", "-autopilot-run", "\xff\xfe", "", "app"})
    EXPECT_EQ(choose({not_a_switch}).mode, Mode::Desktop) << not_a_switch;
  EXPECT_EQ(choose({"other", "--recovery-supervise"}).mode, Mode::Desktop);
}

TEST(ModeSelection, WrapperArgumentsKeepTheirOrderAndMustBeUtf8) {
  auto empty = choose({"--autopilot-run"});
  EXPECT_TRUE(empty.wrapper_args.empty());
  EXPECT_FALSE(empty.non_utf8_argument);

  auto three = choose({"--autopilot-run", "npm", "run", "dév"});
  EXPECT_EQ(three.wrapper_args, (std::vector<std::string>{"npm", "run", "dév"}));
  EXPECT_FALSE(three.non_utf8_argument);

  // Different kinds of invalid UTF-8: a byte that occurs in no sequence, a lead byte without its
  // continuation, the surrogate U+D800, an overlong slash, and U+110000, one past the last code
  // point.
  for (const char* bad : {"bad\xff", "\xc3", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80"}) {
    auto refused = choose({"--autopilot-run", "npm", "run", bad});
    EXPECT_TRUE(refused.non_utf8_argument) << bad;
    EXPECT_TRUE(refused.wrapper_args.empty());
  }
}

#ifdef KELVANE_BINARY
// The real executable: the only failure its entry reports itself.
TEST(ModeSelection, ExecutableRefusesNonUtf8WrapperArgumentsWithStatusTwo) {
  // popen() runs sh, which need not know the $'...' quoting, so bash is started to turn the escape
  // into the raw byte 0xff.
  const std::string command = std::string(KELVANE_BINARY) + " --autopilot-run echo ok $'\\xff' 2>&1";
  FILE* pipe = ::popen(("bash -c \"" + command + "\"").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  const int status = ::pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_EQ(output, "Kelvane: non-UTF8 arguments are unsupported. Run this command without kv.\n");
}
#endif

}  // namespace
}  // namespace kelvane::app
