#include "capture/relaunch_logs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/uuid.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::capture::relaunch_logs {
namespace {

namespace fs = std::filesystem;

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
  ASSERT_TRUE(prepare_directory(logs));
  fs::permissions(logs, fs::perms::all);
  ASSERT_TRUE(prepare_directory(logs));
  struct stat info {};
  ASSERT_EQ(::stat(logs.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);

  const fs::path log = new_log_path(logs);
  EXPECT_TRUE(is_log_name(log.filename().string()));
  ASSERT_TRUE(create(log));
  ASSERT_EQ(::stat(log.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_size, 0);
  EXPECT_FALSE(create(log)) << "an existing log is never reused";

  const fs::path target = dir.write("target", "");
  const fs::path linked = logs / (base::new_uuid() + ".log");
  fs::create_symlink(target, linked);
  EXPECT_FALSE(create(linked));
}

TEST(RelaunchLogs, PruningKeepsRoomForTheNewLogAndTouchesNothingElse) {
  testing::TempDir dir;
  const fs::path logs = dir.make_dir("logs");
  const auto now = fs::file_time_type::clock::now();
  std::vector<fs::path> made;
  for (int age = 0; age < 200; ++age) {
    const fs::path log = dir.write(fs::path("logs") / (base::new_uuid() + ".log"), "");
    fs::last_write_time(log, now - std::chrono::minutes(age));
    made.push_back(log);
  }
  const fs::path notes = dir.write("logs/notes.log", "");
  const fs::path other = dir.write(fs::path("logs") / (base::new_uuid() + ".txt"), "");
  fs::last_write_time(notes, now - std::chrono::hours(100));

  ASSERT_TRUE(prune(logs));
  EXPECT_FALSE(fs::exists(made.back())) << "the oldest log goes";
  for (std::size_t i = 0; i + 1 < made.size(); ++i) EXPECT_TRUE(fs::exists(made[i])) << i;
  EXPECT_TRUE(fs::exists(notes));
  EXPECT_TRUE(fs::exists(other));

  // Below the limit nothing is deleted.
  ASSERT_TRUE(prune(logs));
  EXPECT_EQ(std::distance(fs::directory_iterator(logs), fs::directory_iterator()), 201);
  EXPECT_FALSE(prune(dir.path() / "absent"));
}

}  // namespace
}  // namespace kelvane::capture::relaunch_logs
