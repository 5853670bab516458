/*
 * Checks the gate that decides whether a path may be read. `blocked` judges the text alone, while
 * `accessible_path` walks the path prefix by prefix through a probe and gives back a rebuilt path
 * or a typed error. Access refusals are kept in state that outlives a call and is shared by all
 * probes, so tests that walk paths use a fixture that clears it before and after. Most walks run
 * over a scripted file system; others use real directories, one of them from a forked child
 * without root's rights.
 */
#include "process/privacy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include "support/needs_root.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::process {
namespace {

using Kind = InspectionError::Kind;
namespace fs = std::filesystem;

// A probe over a scripted file system that records every path it is asked about.
struct ScriptedProbe {
  // Looked up by the exact text the walk hands over, so a key must be an already rebuilt prefix,
  // without doubled or trailing slashes.
  std::map<std::string, std::error_code> failures;
  std::vector<std::string> links;
  std::vector<std::string> asked;

  // The returned callable holds `this`: the struct must outlive it, and probes taken from one
  // struct share one `asked` list.
  privacy::LinkProbe probe() {
    // True stands for a symbolic link, false for an ordinary component, and an error for a failed
    // look. A scripted failure wins over a link at the same path.
    return [this](const std::string& path) -> std::expected<bool, std::error_code> {
      asked.push_back(path);
      if (auto failure = failures.find(path); failure != failures.end()) return std::unexpected(failure->second);
      return std::ranges::find(links, path) != links.end();
    };
  }
};

std::error_code errno_code(int number) { return {number, std::generic_category()}; }

// Clearing on both sides keeps a refusal remembered by one test from answering a walk in another.
class PrivacyTest : public ::testing::Test {
 protected:
  void SetUp() override { privacy::explicit_retry(); }
  void TearDown() override { privacy::explicit_retry(); }
};

TEST(PrivacyBlocked, RefusesRelativeParentStepsProtectedNamesAndBundles) {
  // Names are compared whole and without regard to ASCII case, so "MUSIC" and "downloads" are
  // refused. A ".app" ending counts on any component, in any case, even when it is the entire name
  // or follows bytes that are not valid UTF-8.
  const std::vector<std::string> refused = {
      "",
      "src/app",
      "/Users/ann/project/../site",
      "/Users/ann/project/..",
      "/Users/ann/MUSIC/x",
      "/Users/ann/Documents/site",
      "/System/x",
      "/Volumes/Disk/x",
      "/Users/ann/Library/Caches",
      "/opt/tools/Tool.APP/bin",
      "/opt/.app",
      "/home/ann/downloads",
      "/srv/\xff\xfe.app/x",
  };
  for (const auto& path : refused) EXPECT_TRUE(privacy::blocked(path)) << path;

  // Near misses: "documents-archive" merely begins like a protected name, and ".apps" is not the
  // bundle ending. Doubled slashes and "." steps are no reason to refuse, unlike "..".
  const std::vector<std::string> allowed = {
      "/",
      "/Users/ann/documents-archive",
      "/Users/ann/code/app",
      "/home/ann/code/app.apps",
      "/home/ann/M\xc3\x9aSIC",  // differs from a protected name in a non-ASCII letter
      "/home/ann//code/./site/",
      "/tmp/x",
  };
  for (const auto& path : allowed) EXPECT_FALSE(privacy::blocked(path)) << path;
}

TEST_F(PrivacyTest, BlockedPathsAreRefusedWithoutTouchingTheFileSystem) {
  ScriptedProbe fs;
  for (const char* path : {"", "src/app", "/home/ann/Documents/x", "/home/ann/x/../y"}) {
    auto result = privacy::accessible_path(path, fs.probe());
    ASSERT_FALSE(result) << path;
    EXPECT_EQ(result.error().kind, Kind::ProtectedResource) << path;
  }
  EXPECT_TRUE(fs.asked.empty());
}

TEST_F(PrivacyTest, WalksEveryComponentAndRebuildsThePath) {
  testing::TempDir dir;
  dir.make_dir("a/b");
  // The doubled slash, the "." step and the trailing slash all have to vanish from the answer.
  auto result = privacy::accessible_path(dir.path().string() + "//a/./b/");
  ASSERT_TRUE(result) << static_cast<int>(result.error().kind);
  EXPECT_EQ(*result, dir.path().string() + "/a/b");

  ScriptedProbe fs;
  ASSERT_TRUE(privacy::accessible_path("/srv/site", fs.probe()));
  // The root is probed too, then each longer prefix, so a two-component path costs three looks.
  EXPECT_EQ(fs.asked, (std::vector<std::string>{"/", "/srv", "/srv/site"}));
}

TEST_F(PrivacyTest, RealFileSystemFailuresMapToTheirKinds) {
  testing::TempDir dir;
  dir.make_dir("real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "linked");
  std::ofstream(dir.path() / "file") << "x";

  struct Case {
    std::string path;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {dir.path().string() + "/linked", Kind::ProtectedResource},        // a link, though its target is allowed
      {dir.path().string() + "/linked/deeper", Kind::ProtectedResource},  // a link on the way
      {dir.path().string() + "/missing/x", Kind::NotFound},
      {dir.path().string() + "/file/x", Kind::Io},  // ENOTDIR is carried along
  };
  for (const auto& c : cases) {
    auto result = privacy::accessible_path(c.path);
    ASSERT_FALSE(result) << c.path;
    EXPECT_EQ(result.error().kind, c.kind) << c.path;
  }
  // The loop keeps just the kind, so the path is walked once more to see that the original errno
  // survives in the error.
  auto io = privacy::accessible_path(dir.path().string() + "/file/x");
  EXPECT_EQ(io.error().code, ENOTDIR);
}

TEST_F(PrivacyTest, RefusalIsRememberedAtThePrefixThatFailed) {
  ScriptedProbe fs;
  // The failure sits in the middle of the paths asked for below, so the walk stops there and does
  // not reach "a".
  fs.failures["/home/bob/secret"] = errno_code(EACCES);

  auto first = privacy::accessible_path("/home/bob/secret/a", fs.probe());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, Kind::PermissionDenied);

  fs.asked.clear();
  auto below = privacy::accessible_path("/home/bob/secret/a/b", fs.probe());
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().kind, Kind::PermissionDenied);
  // The doubled slash shows that memory is consulted with the rebuilt path, not with the caller's
  // text.
  auto itself = privacy::accessible_path("/home/bob//secret", fs.probe());
  ASSERT_FALSE(itself);
  EXPECT_EQ(itself.error().kind, Kind::PermissionDenied);
  EXPECT_TRUE(fs.asked.empty()) << "a remembered refusal is answered from memory";

  // Siblings and names that merely share a prefix are walked again.
  EXPECT_TRUE(privacy::accessible_path("/home/bob/other", fs.probe()));
  // "secretive" starts with the text of the refused "secret" but is another component, so a plain
  // string-prefix comparison would wrongly refuse it.
  EXPECT_TRUE(privacy::accessible_path("/home/bob/secretive", fs.probe()));
  EXPECT_FALSE(fs.asked.empty());

  // Both must go: with the memory left in place the walk would still be refused, and with the
  // scripted failure left it would be refused anew.
  privacy::explicit_retry();
  fs.failures.clear();
  fs.asked.clear();
  EXPECT_TRUE(privacy::accessible_path("/home/bob/secret/a/b", fs.probe()));
  // The whole path is walked again: "/", "/home", "/home/bob", "/home/bob/secret", then "a" and
  // "a/b" below it make six.
  EXPECT_EQ(fs.asked.size(), 6u);
}

TEST_F(PrivacyTest, OnlyAccessRefusalsAreRemembered) {
  // Errors met outside a walk can be reported too. Of these three, EPERM alone leaves a mark,
  // which then covers everything below "/srv/perm".
  privacy::observe_error("/srv/gone", errno_code(ENOENT));
  privacy::observe_error("/srv/io", errno_code(EIO));
  privacy::observe_error("/srv/perm", errno_code(EPERM));

  ScriptedProbe fs;
  EXPECT_TRUE(privacy::accessible_path("/srv/gone/x", fs.probe()));
  EXPECT_TRUE(privacy::accessible_path("/srv/io/x", fs.probe()));
  auto perm = privacy::accessible_path("/srv/perm/x", fs.probe());
  ASSERT_FALSE(perm);
  EXPECT_EQ(perm.error().kind, Kind::PermissionDenied);

  fs.failures["/srv/nfs"] = errno_code(EOPNOTSUPP);
  auto unsupported = privacy::accessible_path("/srv/nfs/x", fs.probe());
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().kind, Kind::Unsupported);
  fs.asked.clear();
  EXPECT_FALSE(privacy::accessible_path("/srv/nfs/x", fs.probe()));
  EXPECT_FALSE(fs.asked.empty()) << "an unsupported read is tried again";
}

// Root passes every permission check, so a child that drops to nobody meets the
// real refusal of a private directory.
TEST_F(PrivacyTest, RealRefusalSeenByAnUnprivilegedChild) {
  KELVANE_SKIP_UNLESS_ROOT("dropping to another user");
  testing::TempDir dir;
  // The execute bits let the other user pass through the temporary directory, so the refusal
  // arises at "secret" and not above it.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  auto secret = dir.make_dir("secret");
  dir.make_dir("secret/inner");
  fs::permissions(secret, fs::perms::owner_all);

  const std::string target = secret.string() + "/inner/x";
  // The child starts with a copy of the memory that SetUp has just cleared, and what it remembers
  // does not reach the parent.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first, because a process that has given up root may no longer change it. The
    // exit codes tell the parent which stage failed: 10 for dropping rights, 11 for the first
    // walk, 12 for the remembered one. `_exit` skips the cleanup of the copied test process, which
    // belongs to the parent.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    auto first = privacy::accessible_path(target);
    if (first || first.error().kind != Kind::PermissionDenied) ::_exit(11);
    // The refused prefix is remembered: a probe that would succeed is never asked.
    bool asked = false;
    // "y" shares the prefix "secret/inner" with the first target, so a refusal kept at either
    // directory covers it.
    auto again = privacy::accessible_path(secret.string() + "/inner/y",
                                          [&](const std::string&) -> std::expected<bool, std::error_code> {
                                            asked = true;
                                            return false;
                                          });
    if (again || again.error().kind != Kind::PermissionDenied || asked) ::_exit(12);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child ended by a signal has no exit status to read, so this is settled before the status is
  // compared.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kelvane::process
