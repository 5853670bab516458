// The checks before a recorded command is stopped or run again: each refusal and its order.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "recovery/safety.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::recovery::safety {
namespace {

namespace fs = std::filesystem;

// Each row gives one launch and the exact text of the refusal it must get, or no refusal when it
// may run. Several rows break more than one check on purpose, so the text they get shows which
// check comes first.
TEST(Safety, ALaunchIsCheckedInOrderAndTheFirstRefusalIsTheAnswer) {
  testing::TempDir dir;
  const auto project = dir.make_dir("app");
  const auto inside = dir.make_dir("app/web");
  const auto outside = dir.make_dir("elsewhere");
  const auto sibling = dir.make_dir("app-two");  // shares the project's name as a prefix only
  const auto gone = dir.path() / "gone";

  // Rows that leave out the trailing fields take these defaults: an argv and executable that
  // exist, a recoverable launch, exit code 1 and no expected refusal. That is why the first two
  // rows must be accepted.
  struct Case {
    const char* name;
    std::optional<std::string> project;
    std::string cwd;
    std::vector<std::string> argv = {"sh", "-c", "true"};
    std::string executable = "/bin/sh";
    bool recoverable = true;
    std::int32_t exit_code = 1;
    std::optional<std::string> refusal;
  };
  // The order shows in rows with two faults. The missing directory also lies outside the project,
  // yet the answer names the missing directory. The row with a missing project also runs
  // elsewhere, yet the answer is kProjectGone and not kOutsideProject.
  const std::vector<Case> cases = {
      {"inside the project", project.string(), inside.string()},
      {"no project: the project checks are skipped", std::nullopt, outside.string()},
      {"working directory gone", project.string(), gone.string(), {"sh"}, "/bin/sh", true, 1,
       fmt::format("Cannot run this command. The original working directory no longer exists: {}", gone.string())},
      {"no executable and no arguments", std::nullopt, inside.string(), {}, (dir.path() / "nothing").string(), true, 1,
       "Unable to run command. Executable could not be found in the current environment."},
      {"a typed name whose file is gone", std::nullopt, inside.string(), {"serve"}, (dir.path() / "serve").string(),
       true, 1, "Unable to run command. serve could not be found in the current environment."},
      {"a capture the capture rules refuse", std::nullopt, inside.string(), {"sh"}, "/bin/sh", true, 0,
       capture::kSucceededRefused},
      {"project gone, directory elsewhere", gone.string(), outside.string(), {"sh"}, "/bin/sh", true, 1, kProjectGone},
      {"directory outside the project", project.string(), outside.string(), {"sh"}, "/bin/sh", true, 1, kOutsideProject},
      {"directory in a sibling with the same prefix", project.string(), sibling.string(), {"sh"}, "/bin/sh", true, 1,
       kOutsideProject},
      {"not recoverable", std::nullopt, inside.string(), {"sh"}, "/bin/sh", false, 1, kNotRecoverable},
  };
  for (const auto& item : cases) {
    records::DisplayLaunchContext context;
    context.projectId = item.project;
    context.recoverable = item.recoverable;
    capture::Capture command;
    command.argv = item.argv;
    command.executable = item.executable;
    command.cwd = item.cwd;
    command.exitCode = item.exit_code;
    const auto checked = validate_launch(context, command);
    if (!item.refusal) {
      // The message after the macro is evaluated only when the expectation fails, so error() is
      // read only when there is an error to read.
      EXPECT_TRUE(checked) << item.name << ": " << checked.error();
      continue;
    }
    // A launch accepted by mistake has no error, so this must end the test before the comparison
    // below reads one.
    ASSERT_FALSE(checked) << item.name;
    EXPECT_EQ(checked.error(), *item.refusal) << item.name;
  }
}

// The three entries are built as copies, each changed from the one before: first the wrong
// protocol, then TCP but protected, then unprotected with no start time. Context and command stay
// the same, so a different answer can come only from the entry.
TEST(Safety, OnlyAKnownTcpOwnerOfARecoverableLaunchIsChecked) {
  testing::TempDir dir;
  records::DisplayLaunchContext context;
  capture::Capture command{{"sh"}, "/bin/sh", dir.path().string(), {}, {}, 1};
  records::PortEntry udp;
  udp.protocol = "UDP";
  udp.isProtected = false;
  udp.pid = 1;
  udp.startedAt = 1;
  records::PortEntry guarded = udp;
  guarded.protocol = "TCP";
  guarded.isProtected = true;
  records::PortEntry unknown = guarded;
  unknown.isProtected = false;
  // A zero start time stands for an unknown one. The pid is still 1, so a pid alone is not enough
  // to identify the owner.
  unknown.startedAt = 0;
  EXPECT_EQ(validate(udp, context, command).error(), kNotRecoverable);
  EXPECT_EQ(validate(guarded, context, command).error(), kNotRecoverable);
  EXPECT_EQ(validate(unknown, context, command).error(), kIdentityUnavailable);
}

}  // namespace
}  // namespace kelvane::recovery::safety
