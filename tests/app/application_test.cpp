// The start-up wiring the window, the test bridge and the dispatch benchmark share.
#include "app/application.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "app/bridge_shim.hpp"
#include "commands/table.hpp"
#include "support/error_text.hpp"
#include "support/needs_root.hpp"
#include "support/run_as_user.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_loop.hpp"

namespace kelvane::app {
namespace {

using testing::call;
using testing::TestLoop;

const std::string kClipboard(kClipboardWriteCommand);

TEST(Application, StartsWithTheScannerAndAnswersTheClipboardWriteOnTheLoop) {
  TestLoop loop;
  std::vector<std::string> written;
  auto application = Application::start(loop, commands::command_table(),
                                        [&](const std::string& text) -> std::expected<void, std::string> {
                                          if (text == "refuse") return std::unexpected(std::string("No clipboard."));
                                          written.push_back(text);
                                          return {};
                                        });
  ASSERT_TRUE(application) << application.error();
  Services& services = (*application)->services();
  // start() alone provides the scanner; the timeline is still null because setup() is not called
  // in this test.
  EXPECT_NE(services.scanner.get(), nullptr);
  EXPECT_EQ(services.timeline.get(), nullptr) << "the set-up step has not run";

  auto copied = call((*application)->dispatcher(), loop, kClipboard, {{"text", "kelvane ✓"}});
  ASSERT_TRUE(copied);
  // The reply is JSON text, so a command with no result answers the word null.
  EXPECT_EQ(copied->reply.value(), "null");
  EXPECT_TRUE(copied->on_loop_thread);
  EXPECT_EQ(written, std::vector<std::string>{"kelvane ✓"});

  EXPECT_EQ(testing::error_text(call((*application)->dispatcher(), loop, kClipboard, {{"text", "refuse"}})->reply),
            "No clipboard.");
  EXPECT_EQ(testing::error_text(call((*application)->dispatcher(), loop, kClipboard, nlohmann::json::object())->reply),
            "invalid args `text` for command `plugin:clipboard|write_text`: command plugin:clipboard|write_text "
            "missing required key text");
  // Still one text: neither the refused call nor the one without its argument added anything.
  EXPECT_EQ(written.size(), 1u);

  // Only the shape is checked, since the ports found depend on the machine.
  auto scanned = call((*application)->dispatcher(), loop, "scan_ports", nlohmann::json::object());
  ASSERT_TRUE(scanned);
  ASSERT_TRUE(scanned->reply) << scanned->reply.error();
  EXPECT_TRUE(nlohmann::json::parse(*scanned->reply).is_array());
}

// No writer is passed to start() here, so the same command that worked above is answered with the
// refusal text.
TEST(Application, WithoutAClipboardTheWriteIsRefusedLikeAnyOtherPlugin) {
  TestLoop loop;
  auto application = Application::start(loop, commands::command_table());
  ASSERT_TRUE(application);
  EXPECT_EQ(testing::error_text(call((*application)->dispatcher(), loop, kClipboard, {{"text", "x"}})->reply),
            "Command plugin:clipboard|write_text not allowed by ACL");
}

namespace fs = std::filesystem;

// Follows links, so for a link it gives the target's mode. The mask keeps the setuid, setgid and
// sticky bits, which makes a leftover setgid bit visible as 02700 instead of 0700. A path that
// cannot be read gives 0.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// The error code overload makes a directory that cannot be opened give an empty list instead of
// throwing. Sorted because the iteration order is unspecified.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

struct NoEvents : EventSink {
  void emit(std::string_view, std::string) override {}
};

// Each case plants what is at the data directory's name before start-up. A directory of this
// user's is used and made 0700, also through a link; anything else is refused: no history, no
// recent projects, nothing written into it, and scans go on.
TEST(Application, TheDataDirectoryIsMadePrivateOrRefused) {
  const auto foreign = testing::kNobodyUid;
  KELVANE_SKIP_UNLESS_ROOT("planting another user's directory");
  // The mode is set by chmod after creation because the umask cuts the one a new directory gets. A
  // failed ASSERT in here leaves only the lambda, not the test.
  const auto make_dir = [](const fs::path& dir, unsigned mode, std::optional<std::uint32_t> owner = {}) {
    fs::create_directory(dir);
    if (owner) ASSERT_EQ(::chown(dir.c_str(), *owner, *owner), 0);
    ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
  };
  struct Case {
    std::string name;
    std::function<void(const fs::path& root, const fs::path& data)> plant;
    // Empty when no directory is involved, as with the plain file; the checks on contents and mode
    // are then skipped.
    std::string used;              // the directory that ends up holding the files, relative to the root
    std::string refusal;           // empty when the directory is used; else the reason, "{dir}" for its path
    unsigned mode_after = 0700;    // of `used`, or of the planted directory when refused
  };
  // The foreign directory with mode 0700 shows that ownership decides and not the mode: it is
  // refused although its mode is already the wanted one. The refused directories expect the mode
  // they were planted with, the accepted ones 0700.
  const std::vector<Case> cases = {
      {"missing", [](const fs::path&, const fs::path&) {}, "kelvane", ""},
      {"own and world-writable", [&](const fs::path&, const fs::path& data) { make_dir(data, 0777); }, "kelvane", ""},
      {"own, group-readable, setgid", [&](const fs::path&, const fs::path& data) { make_dir(data, 02750); }, "kelvane", ""},
      {"link to an own loose directory",
       [&](const fs::path& root, const fs::path& data) {
         // The link is named kelvane but the files land in real, whose mode must go from 0775 to
         // 0700.
         make_dir(root / "real", 0775);
         fs::create_directory_symlink(root / "real", data);
       },
       "real", ""},
      {"another user's, world-writable",
       [&](const fs::path&, const fs::path& data) { make_dir(data, 0777, foreign); }, "kelvane",
       "{dir} is not a directory owned by this user.", 0777},
      {"another user's, private", [&](const fs::path&, const fs::path& data) { make_dir(data, 0700, foreign); },
       "kelvane", "{dir} is not a directory owned by this user.", 0700},
      {"link to another user's directory",
       [&](const fs::path& root, const fs::path& data) {
         make_dir(root / "real", 0777, foreign);
         fs::create_directory_symlink(root / "real", data);
       },
       "real", "{dir} is not a directory owned by this user.", 0777},
      {"a file", [](const fs::path&, const fs::path& data) { std::fclose(std::fopen(data.c_str(), "w")); }, "", 
       "{dir} is not a directory."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own root, so nothing planted or written by one is seen by the next.
    testing::TempDir root;
    const fs::path data = root.path() / "kelvane";
    c.plant(root.path(), data);
    // Set before start-up, so that the data directory resolves to the planted path, kelvane below
    // this root.
    testing::ScopedEnv xdg("XDG_DATA_HOME", root.path().string());

    TestLoop loop;
    NoEvents events;  // outlives the application, which detaches it from the project engine
    auto application = Application::start(loop, commands::command_table());
    ASSERT_TRUE(application) << application.error();
    // The test binary may have no resources beside it, which ends the set-up step after the
    // services that keep files have started.
    (void)(*application)->setup(events, root.path());
    auto& dispatcher = (*application)->dispatcher();

    // A machine loaded by parallel builds may take its time over a first scan of everything.
    constexpr std::chrono::seconds kPatience{60};
    auto history = call(dispatcher, loop, "timeline_query", {{"query", nlohmann::json::object()}}, kPatience);
    auto projects = call(dispatcher, loop, "projects_snapshot", nlohmann::json::object(), kPatience);
    // The history reply is not required to succeed here, as a refused directory makes it an error.
    // The projects command must answer in both cases, since it reports the trouble in its
    // storageError field.
    ASSERT_TRUE(history && projects && projects->reply);
    const auto storage_error = nlohmann::json::parse(*projects->reply)["storageError"];
    const fs::path used = root.path() / c.used;

    if (c.refusal.empty()) {
      EXPECT_TRUE(history->reply) << history->reply.error();
      EXPECT_TRUE(storage_error.is_null()) << storage_error;
      // Looked for in the directory behind the link, which shows that the history file was really
      // created there.
      EXPECT_TRUE(fs::is_regular_file(used / "port-timeline.sqlite"));
      EXPECT_EQ(mode_of(used), c.mode_after) << std::oct << mode_of(used);
      continue;
    }
    auto scanned = call(dispatcher, loop, "scan_ports", nlohmann::json::object(), kPatience);
    ASSERT_TRUE(scanned && scanned->reply) << "scans go on";
    std::string reason = c.refusal;
    // The five characters of "{dir}" give way to the path as planted. For a link that is the
    // link's own path, not its target's.
    reason.replace(reason.find("{dir}"), 5, data.string());
    EXPECT_EQ(testing::error_text(history->reply), "History unavailable: " + reason);
    EXPECT_EQ(storage_error, "Recent projects unavailable: " + reason);
    if (!c.used.empty()) {
      EXPECT_EQ((*application)->services().recovery.get(), nullptr) << "its store would be the refused history";
      // The test runs as root, whom file modes would not stop from writing, so an empty directory
      // comes from the refusal itself.
      EXPECT_EQ(names_in(used), std::vector<std::string>{}) << "nothing is written into a refused directory";
      // Here the expected mode is the planted one, 0777 or 0700: a refused directory is not
      // tightened either.
      EXPECT_EQ(mode_of(used), c.mode_after) << std::oct << mode_of(used);
    }
  }
}

}  // namespace
}  // namespace kelvane::app
