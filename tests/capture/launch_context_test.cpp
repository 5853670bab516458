/*
 * Checks the exact launch record that is kept so a command can be started again later. A record is
 * made from a capture and its display description, and only when masking would alter neither the
 * arguments nor the paths. To relaunch, capture() combines the record with the current
 * environment, while validate_directory() checks that the working directory is still the one
 * recorded. The JSON tests fix the stored form and show which fields older text may leave out.
 */
#include "capture/launch_context.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "capture/display_context.hpp"
#include "masking/sanitizer.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::capture {
namespace {

using capture::Capture;
using kelvane::testing::TempDir;

// The fixed executable only has to be a plausible path: these tests compare and store it but do
// not run it.
Capture capture_in(const std::string& cwd, std::vector<std::string> argv,
                   std::map<std::string, std::string> env = {}) {
  Capture capture;
  capture.argv = std::move(argv);
  capture.executable = "/usr/bin/node";
  capture.cwd = cwd;
  capture.env = std::move(env);
  return capture;
}

// A capture carries no project, so projectId is set on the description afterwards; the record has
// to take it from there.
records::DisplayLaunchContext display_for(const Capture& capture) {
  auto display = display::from_capture(capture, {7, 70}, records::Source::ShellObserved);
  display.projectId = "/p";
  return display;
}

TEST(ExactContext, KeptOnlyWhenMaskingChangesNothing) {
  TempDir dir;
  const auto plain = capture_in(dir.path().string(), {"node", "server.js"}, {{"PATH", "/usr/bin"}, {"HOME", "/root"}, {"EDITOR", "vi"}});
  const auto context = LaunchContext::from_capture(display_for(plain), plain);
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(context->argv0, "node");
  EXPECT_EQ(context->args, (std::vector<std::string>{"server.js"}));
  EXPECT_EQ(context->projectId, "/p");
  // EDITOR is missing because only names on the public list are kept.
  EXPECT_EQ(context->toolchainEnvironment, (std::map<std::string, std::string>{{"HOME", "/root"}, {"PATH", "/usr/bin"}}));
  EXPECT_EQ(context->directoryIdentity, directory_identity(dir.path().string()));
  // Two empty identities would compare equal above, so this check makes sure one was really read.
  ASSERT_TRUE(context->directoryIdentity.has_value());

  const auto secret = capture_in(dir.path().string(), {"node", "--password", "hunter2"});
  EXPECT_FALSE(LaunchContext::from_capture(display_for(secret), secret));
  // An argument that already contains the mask marker cannot be told apart from a masked one, so
  // the command is not kept although nothing in it is secret. The same goes for the working
  // directory below.
  const auto copied = capture_in(dir.path().string(), {"node", "x" + std::string(masking::kMaskMarker)});
  EXPECT_FALSE(LaunchContext::from_capture(display_for(copied), copied));
  auto masked_cwd = capture_in(dir.path().string() + std::string(masking::kMaskMarker), {"node"});
  EXPECT_FALSE(LaunchContext::from_capture(display_for(masked_cwd), masked_cwd));
  // Without argv there is no argv0 to store.
  const auto empty = capture_in(dir.path().string(), {});
  EXPECT_FALSE(LaunchContext::from_capture(display_for(empty), empty));
}

// Unlike a secret in the arguments, one in the environment does not prevent the record; only the
// affected variables go. NODE_ENV and PORT have public names but values that masking would change.
// The value of SESSION_DIR counts as a secret and is searched for in the other variables.
TEST(ExactContext, ToolchainDropsValuesMaskingWouldChange) {
  TempDir dir;
  const auto capture = capture_in(dir.path().string(), {"node"},
                                  {{"HOME", "/home/dev"},
                                   {"NODE_ENV", "password=x"},
                                   {"PORT", "postgres://u:pw@h/db"},
                                   {"SESSION_DIR", "/home/dev"},
                                   {"PATH", "/home/dev/bin:/usr/bin"}});
  const auto context = LaunchContext::from_capture(display_for(capture), capture);
  ASSERT_TRUE(context.has_value());
  // HOME equals the secret exactly and goes; PATH only contains it and stays (whole tokens).
  EXPECT_EQ(context->toolchainEnvironment, (std::map<std::string, std::string>{{"PATH", "/home/dev/bin:/usr/bin"}}));
}

// The new environment is the test process's own, with the recorded toolchain values laid over it:
// PATH comes from the record, the passthrough variable from the process. API_TOKEN stands in the
// record but is not a public name, so it must not be applied.
TEST(ExactContext, CaptureForRelaunch) {
  TempDir dir;
  LaunchContext context;
  context.id = "id";
  context.executable = "/usr/bin/node";
  context.argv0 = "node";
  context.args = {"a", "b"};
  context.workingDirectory = dir.path().string();
  context.toolchainEnvironment = {{"PATH", "/kept/bin"}, {"API_TOKEN", "ignored"}};
  ::setenv("KELVANE_TEST_PASSTHROUGH", "yes", 1);
  const auto capture = context.capture();
  ASSERT_TRUE(capture.has_value()) << capture.error();
  EXPECT_EQ(capture->argv, (std::vector<std::string>{"node", "a", "b"}));
  EXPECT_EQ(capture->env.at("PATH"), "/kept/bin");
  EXPECT_EQ(capture->env.at("KELVANE_TEST_PASSTHROUGH"), "yes");
  // The machine running the test may have its own API_TOKEN. In that case its value must come
  // through unchanged; otherwise the name must be absent.
  if (const char* token = std::getenv("API_TOKEN")) EXPECT_EQ(capture->env.at("API_TOKEN"), token);
  else EXPECT_FALSE(capture->env.contains("API_TOKEN"));
  EXPECT_EQ(capture->error, "");
  // There is no failed run behind this capture, yet code 0 would make validate() refuse it, so 1
  // is filled in.
  EXPECT_EQ(capture->exitCode, 1);
  ::unsetenv("KELVANE_TEST_PASSTHROUGH");

  const std::string marker(masking::kMaskMarker);
  // One field is spoiled at a time on a copy, so each check has to work alone. An older schema
  // version is refused with the same error as a marker in any of the four places.
  for (const auto& change : std::vector<std::function<void(LaunchContext&)>>{
           [](LaunchContext& c) { c.schemaVersion = 1; },
           [&](LaunchContext& c) { c.executable += marker; },
           [&](LaunchContext& c) { c.workingDirectory += marker; },
           [&](LaunchContext& c) { c.args.push_back(marker); },
           [&](LaunchContext& c) { c.argv0 += marker; }}) {
    LaunchContext refused = context;
    change(refused);
    const auto result = refused.capture();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), kNotRetained);
  }
}

// The record knows its directory by identity and not just by path, so a command is not started in
// a different directory that happens to have the same name.
TEST(ExactContext, WorkingDirectoryIdentity) {
  TempDir dir;
  const std::string project = dir.path().string() + "/project";
  std::filesystem::create_directories(project);
  LaunchContext context;
  context.workingDirectory = project;
  context.directoryIdentity = directory_identity(project);
  ASSERT_TRUE(context.directoryIdentity);
  EXPECT_TRUE(context.validate_directory().has_value());

  // Moved away and a new directory made at the same path: another inode.
  std::filesystem::rename(project, dir.path().string() + "/moved");
  std::filesystem::create_directories(project);
  auto result = context.validate_directory();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), kDirectoryReplaced);

  // A directory that is gone gives the same error as one that was replaced.
  std::filesystem::remove(project);
  result = context.validate_directory();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), kDirectoryReplaced);

  // Without a recorded identity the check passes, even for a directory that is gone.
  context.directoryIdentity.reset();
  EXPECT_TRUE(context.validate_directory().has_value());

  // A link to the directory reads the directory's own identity.
  const std::string link = dir.path().string() + "/link";
  // The link points at the moved original. Equal identities show that the link is followed and not
  // identified by its own inode.
  std::filesystem::create_directory_symlink(dir.path().string() + "/moved", link);
  EXPECT_EQ(directory_identity(link), directory_identity(dir.path().string() + "/moved"));
  EXPECT_EQ(directory_identity(dir.path().string() + "/none"), std::nullopt);
}

TEST(ExactContextJson, GoldenAndReaderErrors) {
  LaunchContext context;
  context.id = "5f0c8b4e-0000-4000-8000-000000000000";
  context.executable = "/usr/bin/node";
  context.argv0 = "node";
  context.args = {"server.js"};
  context.workingDirectory = "/p";
  context.source = records::Source::ShellObserved;
  context.capturedAt = 1700000000;
  context.toolchainEnvironment = {{"PATH", "/usr/bin"}, {"HOME", "/h"}};
  context.directoryIdentity = DirectoryIdentity{2049, 1234567};
  // The field order is fixed, missing shell and project are written as null, and toolchain names
  // are sorted, so HOME comes first although PATH is listed first above. The directory identity is
  // a plain pair of numbers, not an object.
  const std::string golden =
      R"({"schemaVersion":2,"id":"5f0c8b4e-0000-4000-8000-000000000000","executable":"/usr/bin/node","argv0":"node",)"
      R"("args":["server.js"],"workingDirectory":"/p","kind":"direct_process","shell":null,"source":"shell_observed",)"
      R"("projectId":null,"capturedAt":1700000000,"environmentStrategy":"current_with_captured_toolchain",)"
      R"("toolchainEnvironment":{"HOME":"/h","PATH":"/usr/bin"},"directoryIdentity":[2049,1234567]})";
  EXPECT_EQ(json::write(to_json(context)), golden);
  const auto back = json::read_text<LaunchContext>(golden);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, context);

  // Leaves out shell, projectId and directoryIdentity, the fields a reader must accept as missing.
  // Version 1 can be read but not relaunched: capture() answers kNotRetained.
  const std::string minimal =
      R"({"schemaVersion":1,"id":"i","executable":"/e","argv0":"a","args":[],"workingDirectory":"/w","kind":"shell_command",)"
      R"("source":"user_defined","capturedAt":0,"environmentStrategy":"current_with_captured_toolchain","toolchainEnvironment":{}})";
  const auto old = json::read_text<LaunchContext>(minimal);
  ASSERT_TRUE(old.has_value()) << old.error();
  EXPECT_EQ(old->shell, std::nullopt);
  EXPECT_EQ(old->directoryIdentity, std::nullopt);
  EXPECT_EQ(old->schemaVersion, 1u);
  EXPECT_EQ(old->capture().error(), kNotRetained);

  // Swaps the first occurrence of a fragment in the golden text. If the fragment is no longer
  // there, find() returns npos and replace() throws, so an outdated case fails instead of testing
  // unchanged text.
  const auto with = [&](std::string_view from, std::string_view to) {
    std::string text = golden;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    std::string text;
    std::string message_start;
  };
  // The identity has to be an array of exactly two unsigned numbers: an object, a single number
  // and a negative one each fail in their own way. The toolchain map may be empty but not missing.
  const std::vector<Case> cases{
      {with(R"("schemaVersion":2,)", R"("schemaVersion":2,"extra":1,)"), "unknown field `extra`, expected one of `schemaVersion`"},
      {with(R"("schemaVersion":2,)", ""), "missing field `schemaVersion`"},
      {with(R"("id":"5f0c8b4e-0000-4000-8000-000000000000",)", R"("id":"a","id":"b",)"), "duplicate field `id`"},
      {with(R"("kind":"direct_process")", R"("kind":"direct")"), "unknown variant `direct`"},
      {with(R"("environmentStrategy":"current_with_captured_toolchain")", R"("environmentStrategy":"current")"),
       "unknown variant `current`"},
      {with("[2049,1234567]", R"({"device":2049,"inode":1234567})"), "invalid type"},
      {with("[2049,1234567]", "[2049]"), "invalid length 1"},
      {with("[2049,1234567]", "[2049,-1]"), "invalid value"},
      {with(R"("toolchainEnvironment":{"HOME":"/h","PATH":"/usr/bin"},)", ""), "missing field `toolchainEnvironment`"},
  };
  for (const auto& test : cases) {
    const auto read = json::read_text<LaunchContext>(test.text);
    ASSERT_FALSE(read.has_value()) << test.text;
    EXPECT_TRUE(read.error().starts_with(test.message_start)) << read.error();
  }
}

}  // namespace
}  // namespace kelvane::capture
