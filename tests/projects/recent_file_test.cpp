#include "projects/recent_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace kelvane::projects::recent_file {
namespace {

RecentProject project(const std::string& root, bool pinned = false) {
  RecentProject out;
  out.identity.name = "App";
  out.identity.rootPath = root;
  out.identity.displayPath = root;
  out.identity.evidence = "Process working directory";
  out.lastObserved = 100;
  out.pinned = pinned;
  out.knownPorts = {3000};
  return out;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void age(const std::filesystem::path& path, int seconds) {
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds;
  times[1] = times[0];
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(RecentFileLoad, FaultsGiveAnEmptyListAndTheReadWarning) {
  std::vector<RecentProject> many;
  for (int index = 0; index < 201; ++index) many.push_back(project("/w/p" + std::to_string(index)));
  const std::string good = encode({project("/w/a"), project("/w/b", true)});
  std::string bad_confidence = good;
  bad_confidence.replace(bad_confidence.rfind("\"HIGH\""), 6, "\"high\"");
  std::string relative = encode({project("/w/a"), project("w/relative"), project("/w/c")});

  struct Case {
    const char* name;
    std::string content;
    bool warned;
    std::size_t loaded;
  };
  for (const Case& c : {
           Case{"truncated", good.substr(0, good.size() - 5), true, 0},
           Case{"bad confidence", bad_confidence, true, 0},
           Case{"not an array", "{}", true, 0},
           Case{"trailing garbage", good + "x", true, 0},
           Case{"not UTF-8", "[\"\xff\"]", true, 0},
           Case{"empty array", "[]", false, 0},
           Case{"valid", good, false, 2},
           Case{"201 entries", encode(many), false, 200},
           Case{"relative root dropped", relative, false, 2},
       }) {
    testing::TempDir dir;
    const auto path = dir.write("recent-projects.json", c.content);
    Loaded loaded = load(path);
    EXPECT_EQ(loaded.warning.has_value(), c.warned) << c.name;
    EXPECT_EQ(loaded.unreadable, c.warned) << c.name;
    EXPECT_EQ(loaded.projects.size(), c.loaded) << c.name;
    if (std::string(c.name) == "201 entries") {
      EXPECT_EQ(loaded.projects.back().identity.rootPath, "/w/p199");
    }
    if (std::string(c.name) == "relative root dropped") {
      EXPECT_EQ(loaded.projects[1].identity.rootPath, "/w/c");
    }
  }
}

TEST(RecentFileLoad, MissingLinkedAndOversizedFiles) {
  testing::TempDir dir;
  EXPECT_FALSE(load(dir.path() / "recent-projects.json").warning);

  const auto target = dir.write("elsewhere.json", encode({project("/w/a")}));
  std::filesystem::create_symlink(target, dir.path() / "linked.json");
  EXPECT_EQ(load(dir.path() / "linked.json").warning, std::optional<std::string>(kReadWarning));

  std::string exact = encode({project("/w/a")});
  exact.append(kReadLimit - exact.size(), ' ');
  EXPECT_EQ(load(dir.write("exact.json", exact)).projects.size(), 1u);
  EXPECT_TRUE(load(dir.write("over.json", exact + " ")).warning);
}

TEST(RecentFileWrite, PrivateFileThroughTheSibling) {
  testing::TempDir dir;
  const auto path = dir.path() / "deeper" / "data" / "recent-projects.json";
  ASSERT_TRUE(write(path, "[]").has_value());
  EXPECT_EQ(read_file(path), "[]");
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "deeper" / "data" / "recent-projects.tmp"));
  EXPECT_EQ(write("recent-projects.json", "[]").error(), "Missing storage directory");
}

// A link, hard link or FIFO planted at recent-projects.tmp is removed as a name and the list is
// written; a directory there cannot be removed, so the write fails and keeps the old file. The file
// a link leads to is never touched, and nothing waits on the FIFO.
TEST(RecentFileWrite, APlantedSiblingNeverTakesTheListElsewhere) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path& sibling, const std::filesystem::path& victim)> plant;
    bool written;
  };
  const std::vector<Case> cases = {
      {"symbolic link", [](const auto& sibling, const auto& victim) { std::filesystem::create_symlink(victim, sibling); },
       true},
      {"hard link", [](const auto& sibling, const auto& victim) { std::filesystem::create_hard_link(victim, sibling); },
       true},
      {"FIFO", [](const auto& sibling, const auto&) { ASSERT_EQ(::mkfifo(sibling.c_str(), 0600), 0); }, true},
      {"directory", [](const auto& sibling, const auto&) { std::filesystem::create_directory(sibling); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto path = dir.write("recent-projects.json", "[\"old\"]");
    const auto victim = dir.write("victim", "untouched");
    const auto sibling = dir.path() / "recent-projects.tmp";
    c.plant(sibling, victim);
    auto writing = std::async(std::launch::async, [&] { return write(path, "[]"); });
    if (writing.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      const int reader = ::open(sibling.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // lets the writer go
      ADD_FAILURE() << "the write blocked";
      if (reader >= 0) ::close(reader);
    }
    auto written = writing.get();
    EXPECT_EQ(written.has_value(), c.written) << (written ? "" : written.error());
    EXPECT_EQ(read_file(path), c.written ? "[]" : "[\"old\"]");
    EXPECT_EQ(read_file(victim), "untouched");
  }
}

TEST(RecentFileWrite, OnlyChangedOrAgedListsAreWritten) {
  testing::TempDir dir;
  const std::vector<RecentProject> stored{project("/w/a")};
  const auto path = dir.write("recent-projects.json", encode(stored));
  auto later = stored;
  later[0].lastObserved = 999;
  EXPECT_FALSE(needs_write(path, later));
  auto pinned = stored;
  pinned[0].pinned = true;
  EXPECT_TRUE(needs_write(path, pinned));
  age(path, 30);
  EXPECT_FALSE(needs_write(path, later));
  age(path, 61);
  EXPECT_TRUE(needs_write(path, later));
  age(path, -3600);  // dated in the future: the comparison decides
  EXPECT_FALSE(needs_write(path, later));
  EXPECT_TRUE(needs_write(dir.path() / "absent.json", later));
}

TEST(RecentFileWrite, SetAsideKeepsTheUnreadableFile) {
  testing::TempDir dir;
  const auto path = dir.write("recent-projects.json", "[{\"truncated");
  ASSERT_TRUE(set_aside(path, 1234).has_value());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(read_file(dir.path() / "recent-projects.json.unreadable-1234"), "[{\"truncated");
  EXPECT_TRUE(set_aside(path, 1235).has_value());  // already gone
}

}  // namespace
}  // namespace kelvane::projects::recent_file
