/*
 * Checks reading files under a size limit, replacing files atomically and creating private
 * directories, using real files in temporary directories. The read tests mostly go through
 * failure_of to compare the reason for a refusal, be it size, file type or a missing path. The
 * write tests look at what is left on disk: the new content, its mode, and no temporary sibling.
 */
#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include <gtest/gtest.h>

#include "base/unique_fd.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::base {
namespace {

namespace fs = std::filesystem;

// Reads path and returns why that failed. A read that succeeds is already recorded as a test
// failure; Missing is then returned only because a success has no error to ask.
BoundedReadFailure failure_of(const fs::path& path, std::size_t limit) {
  auto read = read_bounded_bytes(path, limit);
  EXPECT_FALSE(read) << path;
  return read ? BoundedReadFailure::Missing : read.error().failure;
}

TEST(BoundedRead, ReadsRegularFilesUpToTheLimit) {
  kelvane::testing::TempDir dir;
  const auto exact = dir.write("exact.json", std::string(100, 'x'));
  // The limit is inclusive: 100 bytes pass a limit of 100 and fail one of 99, and an empty file
  // passes a limit of 0.
  EXPECT_EQ(read_bounded_bytes(exact, 100).value(), std::string(100, 'x'));
  EXPECT_EQ(failure_of(exact, 99), BoundedReadFailure::TooLarge);
  const auto empty = dir.write("empty", "");
  EXPECT_EQ(read_bounded_bytes(empty, 0).value(), "");
  EXPECT_EQ(failure_of(dir.path() / "missing", 10), BoundedReadFailure::Missing);
  EXPECT_EQ(failure_of(dir.path(), 10), BoundedReadFailure::NotRegular);
}

TEST(BoundedRead, FifosDevicesAndLinksAreRefusedWithoutBlocking) {
  kelvane::testing::TempDir dir;
  // Named like manifests, so that only the file type protects the reader.
  const auto fifo = dir.path() / "package.json";
  // A plain open of a FIFO for reading waits until some process opens it for writing. None does
  // here, so a reader that opened it that way would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(failure_of(fifo, 262144), BoundedReadFailure::NotRegular);

  EXPECT_EQ(failure_of("/dev/zero", 262144), BoundedReadFailure::NotRegular);
  const auto device_link = dir.path() / "Cargo.toml";
  fs::create_symlink("/dev/zero", device_link);
  EXPECT_EQ(failure_of(device_link, 262144), BoundedReadFailure::NotRegular);

  const auto target = dir.write("real.toml", "[package]\n");
  const auto file_link = dir.path() / "pyproject.toml";
  // Even a link to an ordinary file is refused: the link itself counts, not its target.
  fs::create_symlink(target, file_link);
  EXPECT_EQ(failure_of(file_link, 262144), BoundedReadFailure::NotRegular);
}

TEST(BoundedRead, OversizedFilesAreNeverReadWhole) {
  kelvane::testing::TempDir dir;
  const auto big = dir.write("go.mod", std::string(262145, 'm'));
  EXPECT_EQ(failure_of(big, 262144), BoundedReadFailure::TooLarge);
  // A file whose size says nothing (procfs reports 0) is cut off after limit + 1 bytes.
  EXPECT_EQ(failure_of("/proc/self/status", 16), BoundedReadFailure::TooLarge);
  EXPECT_TRUE(read_bounded_bytes("/proc/self/status", 1 << 20).has_value());
}

TEST(BoundedRead, UnreadableFileReportsTheOpenError) {
  // The directory is opened to others so that, after the switch of user, the refusal comes from
  // the file's own mode 0 and not from the path to it.
  kelvane::testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const auto secret = dir.write("secret", "x");
  ::chmod(secret.c_str(), 0);
  // Root reads every file: look at it as nobody for the duration of the read.
  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    ASSERT_EQ(::seteuid(65534), 0);
  }
  auto read = read_bounded_bytes(secret, 10);
  // Root is restored before the result is checked, because a failing ASSERT returns at once and
  // would leave the process as the other user. seteuid keeps the real user, which is what allows
  // the return.
  if (as_root) {
    ASSERT_EQ(::seteuid(0), 0);
  }
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().failure, BoundedReadFailure::OpenFailed);
  EXPECT_EQ(read.error().error, EACCES);
}

TEST(AtomicWrite, ReplacesTheFileThroughAPrivateSibling) {
  kelvane::testing::TempDir dir;
  const auto target = dir.path() / "recent-projects.json";
  EXPECT_EQ(temporary_sibling(target), dir.path() / "recent-projects.tmp");
  // A stale sibling with a wide mode must not widen the new file.
  dir.write("recent-projects.tmp", "stale");
  ::chmod((dir.path() / "recent-projects.tmp").c_str(), 0644);
  ASSERT_TRUE(write_file_atomically(target, "[1]"));
  EXPECT_EQ(read_bounded_bytes(target, 100).value(), "[1]");
  EXPECT_FALSE(fs::exists(dir.path() / "recent-projects.tmp"));
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_TRUE(write_file_atomically(target, "[2]"));
  EXPECT_EQ(read_bounded_bytes(target, 100).value(), "[2]");
}

// Whatever is planted at the sibling's name is removed as a name: the write neither blocks on it
// nor writes through it, and the file it may lead to keeps its content.
TEST(AtomicWrite, APlantedSiblingIsReplacedNeverWrittenThrough) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& sibling, const fs::path& victim)> plant;
  };
  // Each case plants something that a plain open for writing would follow or wait on. Through a
  // hard link it would overwrite the victim, which is the same file under another name; through
  // the dangling link it would create "nowhere".
  const std::vector<Case> cases = {
      {"symbolic link", [](const fs::path& sibling, const fs::path& victim) { fs::create_symlink(victim, sibling); }},
      {"dangling link", [](const fs::path& sibling, const fs::path& victim) {
         fs::create_symlink(victim.parent_path() / "nowhere", sibling);
       }},
      {"hard link", [](const fs::path& sibling, const fs::path& victim) { fs::create_hard_link(victim, sibling); }},
      {"FIFO", [](const fs::path& sibling, const fs::path&) { ASSERT_EQ(::mkfifo(sibling.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kelvane::testing::TempDir dir;
    const auto victim = dir.write("victim", "keep");
    const auto target = dir.path() / "recent-projects.json";
    const auto sibling = temporary_sibling(target);
    c.plant(sibling, victim);

    // The write runs on another thread so that a blocked one is noticed after 10 seconds instead
    // of hanging the test.
    auto writing = std::async(std::launch::async, [&] { return write_file_atomically(target, "[1]"); });
    if (writing.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Let a writer stuck on the FIFO go before failing.
      base::UniqueFd reader(::open(sibling.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      ADD_FAILURE() << "the write blocked";
    }
    const auto written = writing.get();
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(read_bounded_bytes(target, 100).value(), "[1]");
    EXPECT_EQ(read_bounded_bytes(victim, 100).value(), "keep");
    struct stat info {};
    // lstat sees a link even when its target is missing, where fs::exists would follow it and
    // report nothing there.
    EXPECT_NE(::lstat(sibling.c_str(), &info), 0);
    ASSERT_EQ(::lstat(target.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // A link count of 1 shows that the target is not a second name for the victim.
    EXPECT_EQ(info.st_nlink, 1u);
  }
}

TEST(AtomicWrite, ASiblingThatCannotBeRemovedFailsInOneSentence) {
  kelvane::testing::TempDir dir;
  // A directory cannot be unlinked as a file is, so the write must stop before it touches the
  // target.
  fs::create_directory(dir.path() / "data.tmp");
  auto written = write_file_atomically(dir.path() / "data.json", "new");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Could not prepare " + (dir.path() / "data.json").string() + ": Is a directory.");
  EXPECT_FALSE(fs::exists(dir.path() / "data.json"));
}

TEST(PrivateDirectories, MissingDirectoriesAreCreatedPrivateExistingOnesLeftAlone) {
  kelvane::testing::TempDir temp;
  const fs::path& root = temp.path();
  const fs::path dir = root / "a" / "b" / "kelvane";
  ASSERT_TRUE(create_private_dir(dir));
  // All three levels were missing, so each one, not just the last, must have mode 0700.
  for (const fs::path& made : {root / "a", root / "a" / "b", dir}) {
    struct stat info {};
    ASSERT_EQ(::stat(made.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << made;
  }
  const fs::path shared = root / "shared";
  fs::create_directory(shared);
  ::chmod(shared.c_str(), 0755);
  ASSERT_TRUE(create_private_dir(shared));
  struct stat info {};
  ::stat(shared.c_str(), &info);
  EXPECT_EQ(info.st_mode & 0777, 0755u);

  // A file in the way is reported, not thrown.
  std::FILE* file = std::fopen((root / "file").c_str(), "w");
  std::fclose(file);
  // The path runs through an ordinary file, so no directory can be made below it.
  EXPECT_FALSE(create_private_dir(root / "file" / "kelvane"));
}

}  // namespace
}  // namespace kelvane::base
