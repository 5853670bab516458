/*
 * Pins down the rules for a captured failed command: when it is accepted, how it turns into JSON
 * and back, how its program is found on PATH, and when it can be relaunched on another port. The
 * validation cases alter copies of one valid capture, so a failing case names the broken rule. The
 * lookup and relaunch tests use real files in temporary directories. PATH belongs to the whole
 * process, so the lookup tests change it through a guard that puts the old value back at the end
 * of its scope.
 */
#include "capture/capture.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "capture/capture_json.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::capture {
namespace {

using kelvane::testing::TempDir;

// The mode is set after the write, and permissions() replaces the bits outright, so the umask of
// the test run cannot alter it. The lookup tests depend on exact modes such as 0601.
std::filesystem::path write_file(const TempDir& dir, const char* relative, std::string_view content, unsigned mode) {
  const auto path = dir.write(relative, content);
  std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode));
  return path;
}

// Builds a capture that passes validate(): the executable is an existing file with execute bits,
// cwd is an existing directory and the exit code is not 0. The paths point into dir, so dir must
// outlive every check made on the result.
Capture valid(const TempDir& dir) {
  Capture capture;
  capture.argv = {"tool", "--flag"};
  capture.executable = write_file(dir, "bin/tool", "#!/bin/sh\n", 0755).string();
  capture.cwd = dir.path().string();
  capture.env = {{"PATH", "/usr/bin"}};
  capture.error = "address in use";
  capture.exitCode = 1;
  return capture;
}

TEST(Validate, ChecksInOrder) {
  TempDir dir;
  const Capture base = valid(dir);
  EXPECT_TRUE(base.validate().has_value());

  struct Case {
    const char* name;
    std::function<void(Capture&)> change;
    const char* expected;  // nullptr: passes
  };
  // The limits are inclusive. Argument bytes are summed over the list: 65,535 + 2 = 65,537 is
  // refused although neither string is too long alone. An environment entry counts its name and
  // value: 1 + 262,143 = 262,144 passes and one more byte fails. The case with both an empty argv
  // and exit code 0 must report the arguments, which fixes the order of those two checks. Strings
  // holding a NUL are built with an explicit length, since a plain literal would end at the NUL.
  const std::vector<Case> cases{
      {"256 arguments", [](Capture& c) { c.argv.assign(256, "a"); }, nullptr},
      {"257 arguments", [](Capture& c) { c.argv.assign(257, "a"); }, kArgumentsRefused},
      {"65536 bytes", [](Capture& c) { c.argv = {std::string(65'536, 'a')}; }, nullptr},
      {"65537 bytes", [](Capture& c) { c.argv = {std::string(65'535, 'a'), "ab"}; }, kArgumentsRefused},
      {"empty argv before exit code", [](Capture& c) { c.argv.clear(); c.exitCode = 0; }, kArgumentsRefused},
      {"exit code 0", [](Capture& c) { c.exitCode = 0; }, kSucceededRefused},
      {"negative exit code", [](Capture& c) { c.exitCode = -9; }, nullptr},
      {"relative executable", [](Capture& c) { c.executable = "bin/tool"; }, kPathsMissing},
      {"executable with NUL", [](Capture& c) { c.executable += std::string("\0x", 2); }, kPathsMissing},
      {"cwd is a file", [](Capture& c) { c.cwd = c.executable; }, kPathsMissing},
      {"missing cwd", [](Capture& c) { c.cwd += "/gone"; }, kPathsMissing},
      {"environment of exactly 262144 bytes", [](Capture& c) { c.env = {{"A", std::string(262'143, 'v')}}; }, nullptr},
      {"environment too large", [](Capture& c) { c.env = {{"A", std::string(262'144, 'v')}}; }, kContextRefused},
      {"empty name", [](Capture& c) { c.env[""] = "x"; }, kContextRefused},
      {"name with =", [](Capture& c) { c.env["A=B"] = "x"; }, kContextRefused},
      {"value with NUL", [](Capture& c) { c.env["A"] = std::string("a\0b", 3); }, kContextRefused},
      {"argument with NUL", [](Capture& c) { c.argv.push_back(std::string("a\0b", 3)); }, kContextRefused},
      {"output of 32768 bytes", [](Capture& c) { c.error = std::string(32'768, 'o'); }, nullptr},
      {"output of 32769 bytes", [](Capture& c) { c.error = std::string(32'769, 'o'); }, kContextRefused},
  };
  for (const auto& test : cases) {
    // A fresh copy per case keeps one change from leaking into the next.
    Capture capture = base;
    test.change(capture);
    const auto result = capture.validate();
    if (test.expected == nullptr) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a result that holds a value.
      EXPECT_TRUE(result.has_value()) << test.name << ": " << result.error();
    } else {
      ASSERT_FALSE(result.has_value()) << test.name;
      EXPECT_EQ(result.error(), test.expected) << test.name;
    }
  }
}

// The executable check has to follow symbolic links: the link itself is not a regular file, but
// its target is.
TEST(Validate, LinkedExecutablePasses) {
  TempDir dir;
  Capture capture = valid(dir);
  const auto link = dir.path() / "linked";
  std::filesystem::create_symlink(capture.executable, link);
  capture.executable = link.string();
  EXPECT_TRUE(capture.validate().has_value());
}

TEST(CaptureJson, GoldenText) {
  Capture capture;
  capture.argv = {"npm", "run", "dev"};
  capture.executable = "/usr/bin/npm";
  capture.cwd = "/p";
  // Inserted as b, A, a and written as A, a, b: names come out in byte order, where capitals
  // precede small letters. The golden text depends on this.
  capture.env = {{"b", "2"}, {"A", "1"}, {"a", "3"}};
  capture.error = "EADDRINUSE \"x\"\n";
  capture.exitCode = -1;
  // In the raw literals the backslashes are part of the JSON text, so the quotes and the newline
  // of the error must be written as escapes. The same text is read back below, which checks writer
  // and reader against one fixed form.
  const std::string golden =
      R"({"argv":["npm","run","dev"],"executable":"/usr/bin/npm","cwd":"/p","env":{"A":"1","a":"3","b":"2"},)"
      R"("error":"EADDRINUSE \"x\"\n","exitCode":-1})";
  EXPECT_EQ(to_text(capture), golden);
  const auto back = from_text(golden);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, capture);
}

// Inside env a repeated name is accepted and the last value wins. This differs from the capture's
// own fields, where a second argv is an error.
TEST(CaptureJson, EnvironmentNameTwiceKeepsTheLaterValue) {
  const auto read = from_text(R"({"argv":["a"],"executable":"/a","cwd":"/","env":{"X":"1","X":"2"},"error":"","exitCode":1})");
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->env.at("X"), "2");
}

TEST(CaptureJson, ReaderErrors) {
  // Everything after argv in a complete object. A case puts its own faulty beginning in front, so
  // the fault under test is the only one in the text.
  const std::string complete_tail = R"("executable":"/a","cwd":"/","env":{},"error":"","exitCode":1})";
  struct Case {
    std::string text;
    std::string message_start;
  };
  // The exit code must fit a signed 32-bit integer: 2147483648 is one above the maximum and
  // -2147483649 one below the minimum. The truncated text has an empty expected start, which any
  // message matches, so that case only requires the read to fail.
  const std::vector<Case> cases{
      {R"({"executable":"/a","cwd":"/","env":{},"error":"","exitCode":1})", "missing field `argv`"},
      {R"({"argv":[],"argv":[],)" + complete_tail, "duplicate field `argv`"},
      {R"({"argv":[],"extra":1,)" + complete_tail,
       "unknown field `extra`, expected one of `argv`, `executable`, `cwd`, `env`, `error`, `exitCode`"},
      {R"({"argv":[],"executable":"/a","cwd":"/","env":{"A":1},"error":"","exitCode":1})", "invalid type"},
      {R"({"argv":[],"executable":"/a","cwd":"/","env":{},"error":"","exitCode":2147483648})", "invalid value"},
      {R"({"argv":[],"executable":"/a","cwd":"/","env":{},"error":"","exitCode":-2147483649})", "invalid value"},
      {R"({"argv":[],"executable":"/a","cwd":"/","env":{},"error":""})", "missing field `exitCode`"},
      {"[1,", ""},
  };
  for (const auto& test : cases) {
    const auto read = from_text(test.text);
    ASSERT_FALSE(read.has_value()) << test.text;
    EXPECT_TRUE(read.error().starts_with(test.message_start)) << test.text << " -> " << read.error();
  }
  // The lowest 32-bit value itself is still accepted, so the refusal above starts exactly one
  // below it.
  EXPECT_TRUE(from_text(R"({"argv":[],"executable":"/a","cwd":"/","env":{},"error":"","exitCode":-2147483648})"));
}

// Replaces PATH for one scope, or removes it when given nullptr, and restores the earlier state in
// the destructor. Without the restore, later tests in the same process would search the wrong
// directories.
class ScopedPath {
 public:
  explicit ScopedPath(const char* value) {
    // The old value is copied before setenv or unsetenv runs, because the pointer from getenv may
    // no longer be valid afterwards.
    if (const char* old = std::getenv("PATH")) saved_ = old;
    if (value) ::setenv("PATH", value, 1);
    else ::unsetenv("PATH");
  }
  ~ScopedPath() {
    if (saved_) ::setenv("PATH", saved_->c_str(), 1);
    else ::unsetenv("PATH");
  }

 private:
  // Empty optional means PATH was not set at all, which is not the same as set to an empty string;
  // the destructor then unsets it again.
  std::optional<std::string> saved_;
};

// The search path has three entries: usr-bin, an empty one and the relative bin. The program is
// first placed only under the last, then under the second, then under the first, so each new file
// must take over from the one found before.
TEST(ResolveExecutable, ShellRuleTriesRelativeEntriesFromTheWorkingDirectory) {
  TempDir dir;
  const auto usr = dir.path() / "usr-bin";
  std::filesystem::create_directories(usr);
  write_file(dir, "work/bin/npm", "", 0755);
  const std::string work = (dir.path() / "work").string();
  const std::string path = usr.string() + "::bin";
  ScopedPath scoped(path.c_str());

  EXPECT_EQ(resolve_executable("npm", work, PathRule::Shell), work + "/bin/npm");
  write_file(dir, "work/npm", "", 0755);  // the empty entry is the working directory, tried before bin
  EXPECT_EQ(resolve_executable("npm", work, PathRule::Shell), work + "/npm");
  write_file(dir, "usr-bin/npm", "", 0755);
  EXPECT_EQ(resolve_executable("npm", work, PathRule::Shell), usr.string() + "/npm");
}

// Two executable files are reachable through the empty entry and through bin, yet nothing is found
// until the absolute usr-bin holds one. A relative entry would let the working directory decide
// which program a bare name means.
TEST(ResolveExecutable, AbsoluteOnlyRuleSkipsRelativeAndEmptyEntries) {
  TempDir dir;
  write_file(dir, "work/npm", "", 0755);
  write_file(dir, "work/bin/npm", "", 0755);
  const std::string work = (dir.path() / "work").string();
  const std::string empty_first = ":bin:" + dir.path().string() + "/usr-bin";
  ScopedPath scoped(empty_first.c_str());
  EXPECT_EQ(resolve_executable("npm", work, PathRule::AbsoluteOnly), std::nullopt);
  write_file(dir, "usr-bin/npm", "", 0755);
  EXPECT_EQ(resolve_executable("npm", work, PathRule::AbsoluteOnly), dir.path().string() + "/usr-bin/npm");
  // A name with a slash is still taken from the working directory.
  EXPECT_EQ(resolve_executable("./npm", work, PathRule::AbsoluteOnly), work + "/./npm");
}

// One execute bit of any class is enough: 0601 gives it only to others, and the file is still
// found. A directory is refused although it normally carries execute bits too.
TEST(ResolveExecutable, ExecuteBitsAndUnsetPath) {
  TempDir dir;
  write_file(dir, "plain", "", 0644);
  write_file(dir, "tool", "", 0700);
  write_file(dir, "other-x", "", 0601);
  std::filesystem::create_directories(dir.path() / "sub");
  const std::string path = dir.path().string();
  {
    // Lives in its own block so that the original PATH is back before the second guard saves it.
    ScopedPath scoped(path.c_str());
    EXPECT_EQ(resolve_executable("plain", "/", PathRule::Shell), std::nullopt);
    EXPECT_EQ(resolve_executable("other-x", "/", PathRule::Shell), path + "/other-x");
    EXPECT_EQ(resolve_executable("sub", "/", PathRule::Shell), std::nullopt);
  }
  // With PATH unset a bare name finds nothing, even though tool lies in the working directory; no
  // default search path steps in. Names with a slash do not use PATH, but they still need an
  // execute bit, as the refusal of ./plain shows.
  ScopedPath unset(nullptr);
  EXPECT_EQ(resolve_executable("tool", path, PathRule::Shell), std::nullopt);
  EXPECT_EQ(resolve_executable("./tool", path, PathRule::Shell), path + "/./tool");
  EXPECT_EQ(resolve_executable(path + "/tool", "/", PathRule::Shell), path + "/tool");
  EXPECT_EQ(resolve_executable("./plain", path, PathRule::Shell), std::nullopt);
}

// Flattens a result for comparison, with "none" for a refused rewrite. A capture with an empty
// argv gives an empty string instead, so the two stay distinct.
std::string joined(const std::optional<Capture>& capture) {
  if (!capture) return "none";
  std::string out;
  for (const auto& item : capture->argv) out += (out.empty() ? "" : " ") + item;
  return out;
}

TEST(Alternate, RewritesKnownLaunchers) {
  TempDir vite_project;
  // The extra spaces in serve show that a script is split into words before it is recognised.
  vite_project.write("package.json", R"({"scripts":{"dev":"vite","serve":" vite  dev ","other":"vite build"}})");
  TempDir next_project;
  // The JSON escape decodes to a no-break space, which must separate words just like a plain one.
  next_project.write("package.json", R"({"scripts":{"dev":"next\u00a0dev"}})");

  struct Case {
    std::vector<std::string> argv;
    const TempDir* project;
    std::string expected;
  };
  // An existing port is replaced in the form it was written in: --port=3000 becomes --port=5174,
  // and next keeps its -p. For npm the option must stand after a "--", which is added when absent;
  // a port before it means no rewrite. Two port options, or a value outside the valid range, also
  // give none. For vite, -p is no port option, so it stays and --port is appended.
  const std::vector<Case> cases{
      {{"vite"}, nullptr, "vite --port 5174"},
      {{"vite", "--host", "--port", "3000"}, nullptr, "vite --host --port 5174"},
      {{"/p/node_modules/.bin/vite", "--port=3000"}, nullptr, "/p/node_modules/.bin/vite --port=5174"},
      {{"next", "dev", "-p", "3000"}, nullptr, "next dev -p 5174"},
      {{"next", "start"}, nullptr, "none"},
      {{"next"}, nullptr, "none"},
      {{"npm", "run", "dev"}, &vite_project, "npm run dev -- --port 5174"},
      {{"npm", "run", "serve"}, &vite_project, "npm run serve -- --port 5174"},
      {{"npm", "run", "other"}, &vite_project, "none"},
      {{"npm", "run", "dev", "--", "--port", "3000"}, &next_project, "npm run dev -- --port 5174"},
      {{"npm", "run", "dev", "--", "-p", "3000"}, &next_project, "npm run dev -- -p 5174"},
      {{"npm", "run", "dev", "--port", "3000"}, &vite_project, "none"},
      {{"npm", "run", "missing"}, &vite_project, "none"},
      {{"vite", "--port", "3000", "--port=3001"}, nullptr, "none"},
      {{"vite", "--port", "abc"}, nullptr, "none"},
      {{"vite", "--port"}, nullptr, "none"},
      {{"vite", "--port", "65536"}, nullptr, "none"},
      {{"vite", "--port", "-1"}, nullptr, "none"},
      {{"vite", "--port", "+3000"}, nullptr, "vite --port 5174"},
      {{"vite", "--port=--port=3000"}, nullptr, "vite --port=5174"},
      {{"vite", "--port="}, nullptr, "none"},
      {{"vite", "-p", "3000"}, nullptr, "vite -p 3000 --port 5174"},
      {{"pnpm", "dev"}, nullptr, "none"},
      {{"Vite"}, nullptr, "none"},
      {{"/"}, nullptr, "none"},
      {{}, nullptr, "none"},
  };
  for (const auto& test : cases) {
    Capture capture;
    capture.argv = test.argv;
    // Cases without a project get a directory that should not exist, so a direct vite or next
    // launch has to be recognised from argv alone.
    capture.cwd = test.project ? test.project->path().string() : "/nonexistent";
    capture.env = {{"A", "1"}};
    const auto result = capture.alternate(5174);
    EXPECT_EQ(joined(result), test.expected) << joined(capture);
    // Only the arguments may change; a relaunch in another directory or environment would no
    // longer be the same command.
    if (result) {
      EXPECT_EQ(result->cwd, capture.cwd);
      EXPECT_EQ(result->env, capture.env);
    }
  }
}

// A usable package.json is one that can be read, parses and is at most 1,048,576 bytes long. The
// same capture is tried again after each change on disk, so the file has to be read anew on every
// call.
TEST(Alternate, PackageJsonThatCannotBeUsed) {
  TempDir dir;
  Capture capture;
  capture.argv = {"npm", "run", "dev"};
  capture.cwd = dir.path().string();
  EXPECT_FALSE(capture.alternate(5174)) << "missing package.json";

  dir.write("package.json", "{not json");
  EXPECT_FALSE(capture.alternate(5174));

  dir.write("package.json", R"({"scripts":{"dev":"vite"}})" + std::string(1'048'577, ' '));
  EXPECT_FALSE(capture.alternate(5174)) << "over the limit";
  // The JSON text is 26 bytes long, so the padding brings the file to exactly 1,048,576. Trailing
  // spaces are valid JSON, which leaves the size as the only thing tested.
  dir.write("package.json", R"({"scripts":{"dev":"vite"}})" + std::string(1'048'576 - 26, ' '));
  EXPECT_TRUE(capture.alternate(5174)) << "exactly at the limit";

  // A link is followed.
  TempDir elsewhere;
  elsewhere.write("real.json", R"({"scripts":{"dev":"vite"}})");
  // The old file has to go first, since creating a link fails when the name is taken.
  std::filesystem::remove(dir.path() / "package.json");
  std::filesystem::create_symlink(elsewhere.path() / "real.json", dir.path() / "package.json");
  EXPECT_TRUE(capture.alternate(5174));

  // A FIFO is refused without blocking.
  std::filesystem::remove(dir.path() / "package.json");
  // No process opens the other end, so a plain blocking open for reading would wait forever; a
  // regression here shows up as a hanging test.
  ASSERT_EQ(::mkfifo((dir.path() / "package.json").c_str(), 0600), 0);
  EXPECT_FALSE(capture.alternate(5174));

  // A directory is refused.
  std::filesystem::remove(dir.path() / "package.json");
  std::filesystem::create_directories(dir.path() / "package.json");
  EXPECT_FALSE(capture.alternate(5174));
}

}  // namespace
}  // namespace kelvane::capture
