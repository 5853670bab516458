/*
 * Exercises the directory that holds one log per relaunched command, on real files in a temporary
 * directory. Work starts with LogDirectory::prepare, which creates or tightens the directory or
 * refuses it; the object it returns then creates logs and prunes old ones. Names decide what
 * pruning may delete, so the name check is tested first. The tests look at modes, sizes and
 * remaining entries on disk as well as at the returned results.
 */
#include "capture/relaunch_logs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "base/uuid.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::capture::relaunch_logs {
namespace {

namespace fs = std::filesystem;

// The part before ".log" has to be a UUID from end to end, in any of its usual spellings. One
// extra character, a "g" that is no hex digit or an unclosed brace is enough to refuse the name.
TEST(RelaunchLogs, OnlyUuidNamedLogsCount) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  for (const std::string& name : std::vector<std::string>{id + ".log", "0F8FAD5B-D9CB-469F-A165-70867728950E.log",
                                 "0f8fad5bd9cb469fa16570867728950e.log", "{" + id + "}.log", "urn:uuid:" + id + ".log"})
    EXPECT_TRUE(is_log_name(name)) << name;
  for (const std::string& name : std::vector<std::string>{"notes.log", id + ".txt", id + ".log.old", ".log", id + "x.log",
                                 "0f8fad5b-d9cb-469f-a165-70867728950g.log", "{" + id + ".log"})
    EXPECT_FALSE(is_log_name(name)) << name;
}

TEST(RelaunchLogs, DirectoryIsMadePrivateEveryTime) {
  testing::TempDir dir;
  const fs::path logs = dir.path() / "data" / "recovery-output";
  // The parent "data" does not exist yet either, so prepare has to create both levels.
  ASSERT_TRUE(LogDirectory::prepare(logs));
  // Opened to everyone, so that the second prepare has to bring an existing directory back to
  // 0700.
  fs::permissions(logs, fs::perms::all);
  auto prepared = LogDirectory::prepare(logs);
  ASSERT_TRUE(prepared) << prepared.error();
  struct stat info {};
  ASSERT_EQ(::stat(logs.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);

  const fs::path log = new_log_path(logs);
  EXPECT_EQ(log.parent_path(), logs);
  EXPECT_TRUE(is_log_name(log.filename().string()));
  ASSERT_TRUE(prepared->create(log));
  ASSERT_EQ(::stat(log.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_size, 0);
  EXPECT_FALSE(prepared->create(log)) << "an existing log is never reused";

  // The link has a valid log name and leads to an existing file, so the refusal is due to the
  // entry already being there. Following it would let log output land in the target.
  const fs::path target = dir.write("target", "");
  const fs::path linked = logs / (base::new_uuid() + ".log");
  fs::create_symlink(target, linked);
  EXPECT_FALSE(prepared->create(linked));
}

// What is planted at the directory's name is refused before anything is written, pruned or
// changed there, and whatever it leads to stays as it was.
TEST(RelaunchLogs, APlantedDirectoryIsRefused) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& logs, const fs::path& elsewhere)> plant;
    bool needs_root = false;
  };
  const std::vector<Case> cases = {
      {"link to another directory", [](const fs::path& logs, const fs::path& elsewhere) { fs::create_symlink(elsewhere, logs); }},
      {"dangling link", [](const fs::path& logs, const fs::path& elsewhere) { fs::create_symlink(elsewhere / "gone", logs); }},
      {"regular file", [](const fs::path& logs, const fs::path&) { std::ofstream(logs) << "x"; }},
      {"another user's directory",
       [](const fs::path& logs, const fs::path&) {
         fs::create_directory(logs);
         // A failed ASSERT returns from this lambda only, not from the test around it.
         ASSERT_EQ(::chown(logs.c_str(), 65534, 65534), 0);
         ::chmod(logs.c_str(), 0755);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;  // only root can hand a directory to another user
    testing::TempDir dir;
    // Mode 0755 differs from the 0700 that prepare sets, so a change made through the link would
    // show in the check below.
    const fs::path elsewhere = dir.make_dir("elsewhere");
    ::chmod(elsewhere.c_str(), 0755);
    std::vector<fs::path> old_logs;
    // 201 logs are more than pruning leaves, so deleting through the link would lower the count.
    for (int n = 0; n < 201; ++n) old_logs.push_back(dir.write(fs::path("elsewhere") / (base::new_uuid() + ".log"), "kept"));
    const fs::path logs = dir.path() / "recovery-output";
    c.plant(logs, elsewhere);

    auto prepared = LogDirectory::prepare(logs);
    ASSERT_FALSE(prepared);
    // The message names the planted path, not the place a link leads to, and is the same in each
    // case.
    EXPECT_EQ(prepared.error(), logs.string() + " is not a directory owned by this user.");
    struct stat info {};
    ASSERT_EQ(::stat(elsewhere.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    for (const auto& log : old_logs) EXPECT_TRUE(fs::exists(log));
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 201);
  }
}

TEST(RelaunchLogs, PruningKeepsRoomForTheNewLogAndTouchesNothingElse) {
  testing::TempDir dir;
  const fs::path logs = dir.make_dir("logs");
  const auto now = fs::file_time_type::clock::now();
  std::vector<fs::path> made;
  for (int age = 0; age < 200; ++age) {
    const fs::path log = dir.write(fs::path("logs") / (base::new_uuid() + ".log"), "");
    // Each log is a minute older than the one before, which makes made.back(), at 199 minutes, the
    // oldest regular log.
    fs::last_write_time(log, now - std::chrono::minutes(age));
    made.push_back(log);
  }
  const fs::path notes = dir.write("logs/notes.log", "");
  const fs::path other = dir.write(fs::path("logs") / (base::new_uuid() + ".txt"), "");
  // Older than the 200 dated logs, so pruning by age without looking at the name would take this
  // file first.
  fs::last_write_time(notes, now - std::chrono::hours(100));
  // A log name that is a link goes as a name; what it points to stays.
  const fs::path outside = dir.write("outside.log", "kept");
  const fs::path linked = logs / (base::new_uuid() + ".log");
  fs::create_symlink(outside, linked);
  // UTIME_OMIT leaves the access time alone, and the second entry sets the modification time to
  // 1,000,000 seconds after the epoch, making the link the oldest log. AT_SYMLINK_NOFOLLOW is
  // needed to date the link itself; fs::last_write_time would date its target.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, linked.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);

  auto prepared = LogDirectory::prepare(logs);
  ASSERT_TRUE(prepared) << prepared.error();
  ASSERT_TRUE(prepared->prune());
  // There are 201 log names, the 200 files and the link. Pruning leaves 199, so that the next log
  // makes 200; the two oldest, the link and made.back(), have to go.
  EXPECT_FALSE(fs::is_symlink(linked)) << "the oldest entries go";
  EXPECT_FALSE(fs::exists(made.back()));
  EXPECT_EQ(fs::file_size(outside), 4u);
  for (std::size_t i = 0; i + 1 < made.size(); ++i) EXPECT_TRUE(fs::exists(made[i])) << i;
  EXPECT_TRUE(fs::exists(notes));
  EXPECT_TRUE(fs::exists(other));

  // Below the limit nothing is deleted.
  ASSERT_TRUE(prepared->prune());
  // The 199 logs that are left plus the notes and the .txt file.
  EXPECT_EQ(std::distance(fs::directory_iterator(logs), fs::directory_iterator()), 201);
  // notes is a regular file, so no directory can be made below it.
  EXPECT_FALSE(LogDirectory::prepare(notes / "logs"));
}

}  // namespace
}  // namespace kelvane::capture::relaunch_logs
