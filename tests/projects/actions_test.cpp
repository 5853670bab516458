/*
 * Runs the project actions (editor, terminal, reveal, repository) and compares the texts a user
 * would read when one fails. The first group puts fake executables on PATH and reads the log each
 * leaves of its working directory and arguments; the second swaps in a fake desktop that records
 * requests and returns scripted results. An action needs a root that the engine lists as recent,
 * so a fixture first makes a real directory and has the engine resolve a port entry that runs in
 * it. From there the call passes the root checks, picks a program by preference and starts it.
 */
#include "projects/actions.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "projects/fake_discovery.hpp"
#include "support/fake_desktop.hpp"
#include "support/fake_programs.hpp"
#include "support/process_probe.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::projects::actions {
namespace {

using namespace std::chrono_literals;

// A file that cannot be opened reads as empty text, which `running` takes as a process that is
// gone.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Whether the process of a /proc/<pid>/stat file runs (it exists and is not waiting to be reaped).
bool running(const std::string& stat) {
  // The process name stands in parentheses and may itself hold spaces or a ")", so the last ")" is
  // the one to count from. In "42 (node) S 1" the state letter is two characters after it.
  const std::string text = read_file(stat);
  const auto end = text.rfind(')');
  return end != std::string::npos && end + 2 < text.size() && text[end + 2] != 'Z' && text[end + 2] != 'X';
}

// Warp's new-window URL for a directory of letters, spaces and slashes.
std::string warp_window_url(const std::string& directory) {
  // For example "/w/my shop" becomes "%2Fw%2Fmy+shop". Other characters pass through unencoded, so
  // the helper suits just the simple paths used here.
  std::string url = "warp://action/new_window?path=";
  for (char c : directory) url += c == '/' ? std::string("%2F") : c == ' ' ? std::string("+") : std::string(1, c);
  return url;
}

using testing::FakePrograms;

// An engine whose one recent project is a real directory.
struct Fixture {
  testing::TempDir projects;
  // Declared before the engine and so destroyed after the fixture's hold on it, because the
  // engine's collaborators read this object's fields when they are called.
  fakes::FakeDiscovery discovery;
  std::shared_ptr<ProjectEngine> engine;
  std::string root;

  explicit Fixture(std::optional<std::string> web_url = std::nullopt) {
    discovery.prefix = projects.path().string() + "/";
    discovery.web_url = std::move(web_url);
    // The space shows that the directory travels as one argument, and it gives the Warp URL
    // something to encode.
    root = projects.make_dir("my shop").string();
    engine = ProjectEngine::create(std::nullopt, discovery.collaborators());
    records::PortEntry entry;
    entry.pid = 1;
    // Needed: an entry without a start time is not attributed to a project, and the root would not
    // become recent.
    entry.startedAt = 1;
    entry.port = 3000;
    entry.cwd = root;
    // Runs on the calling thread, so the project is listed by the time the constructor returns.
    engine->resolve({entry}, false);
  }
};

TEST(ProjectActions, ApplicationsListsToolsOnAbsolutePathEntriesOnly) {
  FakePrograms programs;
  programs.add("zed");
  programs.add("code");
  programs.add("ghostty");
  // The answer uses preference names, so the program "code" appears as "vscode", and its order
  // does not follow the order in which the programs were added.
  EXPECT_EQ(applications(), (Applications{{"vscode", "zed"}, {"terminal", "ghostty"}}));
  // A relative PATH entry is never searched, even when it holds the tool.
  ::setenv("PATH", "bin", 1);
  // With the working directory set here, "bin" would lead to the tools if relative entries were
  // followed. The entry "terminal" is still listed, as it stands for the system's terminal and
  // does not depend on a find.
  ASSERT_EQ(::chdir(programs.dir().path().c_str()), 0);
  EXPECT_EQ(applications(), (Applications{{}, {"terminal"}}));
  // The working directory belongs to the whole process, so it is moved off the temporary directory
  // before that is removed.
  ASSERT_EQ(::chdir("/"), 0);
}

TEST(ProjectActions, EditorOpensTheCanonicalDirectory) {
  FakePrograms programs;
  Fixture fixture;
  programs.add("code");
  programs.add("subl");
  // Both editors are installed; "auto" settles on "code".
  ASSERT_TRUE(act(*fixture.engine, fixture.root, "editor", "auto", std::nullopt).has_value());
  std::string record = programs.record("code");
  // $0 is the script's path; the directory is the only argument.
  EXPECT_NE(record.find("/bin/code\narg=" + fixture.root + "\n"), std::string::npos) << record;
  // The search resumes just past the first "arg=", so finding nothing means there was no second
  // argument.
  EXPECT_EQ(record.find("arg=", record.find("arg=" + fixture.root) + 4), std::string::npos) << record;

  ASSERT_TRUE(act(*fixture.engine, fixture.root, "editor", "sublime", std::nullopt).has_value());
  EXPECT_NE(programs.record("subl").find("arg=" + fixture.root), std::string::npos);
  // A named editor that is missing is an error; the installed ones are not used in its place.
  EXPECT_EQ(act(*fixture.engine, fixture.root, "editor", "zed", std::nullopt).error(),
            "Zed could not be found. Configure your preferred editor in Settings.");
  // Preferences must match exactly. A shortened, empty or capitalised one is rejected and does not
  // fall back to "auto".
  for (const char* preference : {"vsco", "", "Auto"})
    EXPECT_EQ(act(*fixture.engine, fixture.root, "editor", preference, std::nullopt).error(),
              "Unsupported editor preference");
}

TEST(ProjectActions, CustomEditorMustBeAnAbsoluteExistingFile) {
  FakePrograms programs;
  Fixture fixture;
  // This name is not among the known editors, so "auto" cannot find it, which the last check
  // relies on.
  programs.add("my-editor");
  const std::string custom = (programs.bin() / "my-editor").string();
  const std::string refused =
      "Choose an absolute executable path in Settings. Arguments and shell commands are not accepted.";
  // In turn: no path at all, a bare name, a path with an argument, and a directory. The third
  // fails because the whole text is taken as one file name and is not split at the space.
  for (const std::optional<std::string>& bad :
       {std::optional<std::string>(), std::optional<std::string>("my-editor"),
        std::optional<std::string>(custom + " --wait"), std::optional<std::string>(programs.bin().string())})
    EXPECT_EQ(act(*fixture.engine, fixture.root, "editor", "custom", bad).error(), refused);
  ASSERT_TRUE(act(*fixture.engine, fixture.root, "editor", "custom", custom).has_value());
  EXPECT_NE(programs.record("my-editor").find("arg=" + fixture.root), std::string::npos);
  // A custom text is ignored for another preference.
  EXPECT_EQ(act(*fixture.engine, fixture.root, "editor", "auto", custom).error(),
            "No supported editor was found. Configure your preferred editor in Settings.");
}

TEST(ProjectActions, LaunchRuleOfOneHundredFiftyMilliseconds) {
  FakePrograms programs;
  Fixture fixture;
  // This program ends with an error soon enough for the launch to see it, so its status reaches
  // the user.
  programs.add("code", FakePrograms::Mode::Fails);
  EXPECT_EQ(act(*fixture.engine, fixture.root, "editor", "vscode", std::nullopt).error(),
            "Application could not open the project (exit status: 1). Check your preferred application in Settings.");

  // An editor that keeps running is answered as opened while it still runs: the launch watched
  // it for a moment and left it to the waiter, it did not wait for its end.
  programs.add("code", FakePrograms::Mode::KeepsRunning);
  ASSERT_TRUE(act(*fixture.engine, fixture.root, "editor", "vscode", std::nullopt).has_value());
  const std::string record = programs.record("code");
  // The record's first line is a four-character label followed by the process id. With the line
  // break at position 8, the number is the four characters from position 4.
  const pid_t pid = std::stoi(record.substr(4, record.find('\n') - 4));
  const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  // Checked before the signal, so that the kill goes to an editor known to be alive.
  ASSERT_TRUE(running(stat)) << "the editor had ended when the launch answered: " << read_file(stat);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  // The detached waiter reaps it once it ends: no zombie is left.
  EXPECT_TRUE(testing::eventually([&] { return !std::filesystem::exists(stat); }, 60s)) << read_file(stat);

  ::unlink((programs.bin() / "code").c_str());
  // The file exists under the right name, but mode 0644 has no execute bit. The search passes over
  // it, so the text says it could not be found, not that it failed to start.
  programs.add("code");
  ::chmod((programs.bin() / "code").c_str(), 0644);
  EXPECT_EQ(act(*fixture.engine, fixture.root, "editor", "vscode", std::nullopt).error(),
            "Visual Studio Code could not be found. Configure your preferred editor in Settings.");
}

TEST(ProjectActions, TerminalsStartInTheProjectDirectory) {
  FakePrograms programs;
  Fixture fixture;
  EXPECT_EQ(act(*fixture.engine, fixture.root, "terminal", "auto", std::nullopt).error(),
            "Terminal could not be found. Configure your terminal in Settings.");
  programs.add("xterm");
  programs.add("konsole");
  // All three preferences mean the system's terminal, and konsole is taken although xterm was
  // added first. The log is removed after every round, so one preference cannot pass on the record
  // of the one before.
  for (const char* preference : {"auto", "terminal", "system"}) {
    ASSERT_TRUE(act(*fixture.engine, fixture.root, "terminal", preference, std::nullopt).has_value()) << preference;
    const std::string record = programs.record("konsole");
    EXPECT_NE(record.find("cwd=" + fixture.root + "\n"), std::string::npos) << record;
    // The directory is handed over twice, as the working directory and as an option.
    EXPECT_NE(record.find("arg=--workdir\narg=" + fixture.root + "\n"), std::string::npos) << record;
    ::unlink((programs.dir().path() / "konsole.log").c_str());
  }
  // `terminal` takes a directory directly, without the engine and its root checks. A known
  // terminal that is missing and one that is not offered at all get different texts.
  EXPECT_EQ(terminal(fixture.root, "iterm").error(), "iTerm could not be found. Configure your terminal in Settings.");
  EXPECT_EQ(terminal(fixture.root, "warp").error(), "Warp could not be found. Configure your terminal in Settings.");
  EXPECT_EQ(terminal(fixture.root, "kitty").error(), "This terminal is not supported on Linux.");

  programs.add("warp-terminal");
  ASSERT_TRUE(terminal(fixture.root, "warp").has_value());
  EXPECT_NE(programs.record("warp-terminal").find("arg=" + warp_window_url(fixture.root) + "\n"), std::string::npos)
      << programs.record("warp-terminal");
  programs.add("ghostty");
  ASSERT_TRUE(terminal(fixture.root, "ghostty").has_value());
  EXPECT_NE(programs.record("ghostty").find("arg=--working-directory=" + fixture.root), std::string::npos);
}

TEST(ProjectActions, RevealAndRepositoryGoThroughTheDefaultOpener) {
  FakePrograms programs;
  programs.add("xdg-open");
  Fixture fixture("HTTPS://GitHub.com/acme/shop");
  // Reveal does not look at the preference, so an unknown one is accepted here.
  ASSERT_TRUE(act(*fixture.engine, fixture.root, "reveal", "whatever", std::nullopt).has_value());
  EXPECT_NE(programs.record("xdg-open").find("/bin/xdg-open\narg=" + fixture.root + "\n"), std::string::npos);
  ::unlink((programs.dir().path() / "xdg-open.log").c_str());
  // The parsed form is opened: scheme and host in lower case.
  ASSERT_TRUE(act(*fixture.engine, fixture.root, "repository", "auto", std::nullopt).has_value());
  EXPECT_NE(programs.record("xdg-open").find("arg=https://github.com/acme/shop\n"), std::string::npos)
      << programs.record("xdg-open");

  struct Case {
    std::optional<std::string> url;
    const char* error;
  };
  // Text without a scheme does not parse and is "Invalid". The URLs that parse but are not plain
  // https, or that carry a user name or password, are "Unsupported". The password case has an
  // empty user name, so looking at the user alone would let it through.
  for (const Case& c : {
           Case{std::nullopt, "A safe repository web URL is not available."},
           Case{"github.com/acme/shop", "Invalid repository URL"},
           Case{"http://github.com/acme/shop", "Unsupported repository URL"},
           Case{"https://me@github.com/acme/shop", "Unsupported repository URL"},
           Case{"https://:secret@github.com/acme/shop", "Unsupported repository URL"},
       }) {
    // The URL is part of what the engine learns when it resolves the project, so every case needs
    // a fixture of its own.
    Fixture other(c.url);
    EXPECT_EQ(act(*other.engine, other.root, "repository", "auto", std::nullopt).error(), c.error);
  }
  // Replaces the opener that worked; a failing one must make the action fail as well.
  programs.add("xdg-open", FakePrograms::Mode::Fails);
  EXPECT_FALSE(act(*fixture.engine, fixture.root, "repository", "auto", std::nullopt).has_value());
}

TEST(ProjectActions, RootChecksComeFirst) {
  FakePrograms programs;
  Fixture fixture;
  // Roots are compared as text, so a trailing slash already makes this an unlisted project.
  EXPECT_EQ(act(*fixture.engine, fixture.root + "/", "reveal", "auto", std::nullopt).error(),
            "This project is no longer in recent projects.");
  EXPECT_EQ(act(*fixture.engine, fixture.root, "Reveal", "auto", std::nullopt).error(), "Unknown project action");
  const std::filesystem::path moved = fixture.projects.path() / "moved";
  // The root stays in the recent list after its directory is gone, so this check has to look at
  // the disk.
  std::filesystem::rename(fixture.root, moved);
  EXPECT_EQ(act(*fixture.engine, fixture.root, "reveal", "auto", std::nullopt).error(),
            "This project directory is no longer available.");
  // The old path leads to the same directory again, but it now resolves to "moved". An action must
  // not follow a root whose real location has changed.
  std::filesystem::create_directory_symlink(moved, fixture.root);
  EXPECT_EQ(act(*fixture.engine, fixture.root, "reveal", "auto", std::nullopt).error(),
            "Project location changed. Refresh project metadata before opening it.");
}

// The catalogue and the texts against a fake desktop: what is found, what is started, and how a
// failure reads.

using Launch = testing::FakeDesktop::Launch;
using platform::LaunchFailure;

TEST(ProjectActionsOnTheDesktop, EditorsAndTerminalsComeFromTheCatalogueInItsOrder) {
  testing::FakeDesktop desktop;
  Fixture fixture;
  // "vi" is a tool the desktop can find but the catalogue does not offer, so it is absent from the
  // answer below.
  desktop.tools = {{"pycharm", "/t/pycharm"}, {"cursor", "/t/cursor"}, {"ghostty", "/t/ghostty"}, {"vi", "/t/vi"}};
  EXPECT_EQ(applications(), (Applications{{"cursor", "pycharm"}, {"terminal", "ghostty"}}));

  ASSERT_TRUE(act(*fixture.engine, fixture.root, "editor", "auto", std::nullopt));
  ASSERT_TRUE(act(*fixture.engine, fixture.root, "terminal", "ghostty", std::nullopt));
  // An installed ghostty does not serve as the system's terminal; it has to be asked for by name.
  EXPECT_EQ(act(*fixture.engine, fixture.root, "terminal", "auto", std::nullopt).error(),
            "Terminal could not be found. Configure your terminal in Settings.");
  desktop.terminal = "/t/system-terminal";
  ASSERT_TRUE(act(*fixture.engine, fixture.root, "terminal", "system", std::nullopt));
  desktop.tools["warp-terminal"] = "/t/warp";
  ASSERT_TRUE(act(*fixture.engine, fixture.root, "terminal", "warp", std::nullopt));
  // The second part of a launch is its working directory: the editor gets none, the terminals get
  // the project. The refused "auto" request above left no entry, so four launches remain.
  EXPECT_EQ(desktop.launched,
            (std::vector<Launch>{{{"/t/cursor", fixture.root}, std::nullopt},
                                 {{"/t/ghostty", "--working-directory=" + fixture.root}, fixture.root},
                                 {{"/t/system-terminal", fixture.root}, fixture.root},
                                 {{"/t/warp", warp_window_url(fixture.root)}, fixture.root}}));
  EXPECT_TRUE(desktop.opened.empty());
  EXPECT_TRUE(desktop.revealed.empty());
}

TEST(ProjectActionsOnTheDesktop, LaunchAndRevealFailuresAreWordedForTheUser) {
  testing::FakeDesktop desktop;
  Fixture fixture;
  desktop.tools = {{"code", "/t/code"}};
  struct Case {
    LaunchFailure failure;
    std::string text;
  };
  // The first two kinds are wrapped in advice about Settings, while the text of an unobservable
  // launch is passed on as it is.
  const Case cases[] = {
      {{LaunchFailure::Kind::NotStarted, "xdg-open was not found on PATH"},
       "Could not open application: xdg-open was not found on PATH. Configure your preferred application in "
       "Settings."},
      {{LaunchFailure::Kind::Failed, "exit status: 2"},
       "Application could not open the project (exit status: 2). Check your preferred application in Settings."},
      {{LaunchFailure::Kind::Unobservable, "the child's status could not be read"},
       "the child's status could not be read"},
  };
  for (const Case& c : cases) {
    // Editors go through launch and reveal through a call of its own. Both get the same failure,
    // to show that they share one wording.
    desktop.launch_result = std::unexpected(c.failure);
    desktop.reveal_result = std::unexpected(c.failure);
    EXPECT_EQ(act(*fixture.engine, fixture.root, "editor", "vscode", std::nullopt).error(), c.text);
    EXPECT_EQ(act(*fixture.engine, fixture.root, "reveal", "auto", std::nullopt).error(), c.text);
  }
  desktop.reveal_result = {};
  ASSERT_TRUE(act(*fixture.engine, fixture.root, "reveal", "auto", std::nullopt));
  // Requests are recorded even when they fail: three failures and one success make four.
  EXPECT_EQ(desktop.revealed, std::vector<std::string>(4, fixture.root));
}

TEST(ProjectActionsOnTheDesktop, RepositoryOpensTheCheckedUrlAndPassesTheOpenersTextOn) {
  testing::FakeDesktop desktop;
  Fixture fixture("HTTPS://GitHub.com/acme/shop");
  ASSERT_TRUE(act(*fixture.engine, fixture.root, "repository", "auto", std::nullopt));
  // The opener reports a plain text, not a launch failure, and it reaches the user without any
  // wrapping.
  desktop.open_result = std::unexpected(std::string("xdg-open failed (exit status: 4)"));
  EXPECT_EQ(act(*fixture.engine, fixture.root, "repository", "auto", std::nullopt).error(),
            "xdg-open failed (exit status: 4)");
  // The failed request counts too, and both carry the URL with scheme and host in lower case.
  EXPECT_EQ(desktop.opened, std::vector<std::string>(2, "https://github.com/acme/shop"));
  EXPECT_TRUE(desktop.launched.empty());
}

}  // namespace
}  // namespace kelvane::projects::actions
