/*
 * Checks the start-up steps: finding the data directory and the executable, registering the
 * scanner, run_setup() with the services it fills in, and the shell snippet shown to the user.
 * run_setup() works on a Services object in which the scanner has been registered first, and its
 * result holds the paths it settled on. The set-up tests point XDG_DATA_HOME into a temporary
 * directory and put the environment back afterwards. Whether resources lie beside the test binary
 * decides how far set-up gets, and the tests allow for both cases.
 */
#include "app/setup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "app/services.hpp"
#include "app/shell_snippet.hpp"
#include "support/fake_platform.hpp"

namespace kelvane::app {
namespace {
namespace fs = std::filesystem;

TEST(ShellSnippet, QuotesEachPathAndJoinsThreeLines) {
  EXPECT_EQ(shell_setup_snippet("/A/B", "/A/R/shell/kelvane.sh"),
            "export KELVANE_BIN='/A/B'\nsource '/A/R/shell/kelvane.sh'\nkv_autopilot_on");
  // A single quote cannot be escaped inside single quotes, so the string is closed, the quote is
  // added in double quotes, and the string is opened again.
  EXPECT_EQ(shell_quote("/Users/O'Neil/kelvane"), "'/Users/O'\"'\"'Neil/kelvane'");
  // Inside single quotes the shell expands neither $HOME nor the backticks, so they are left as
  // they are.
  EXPECT_EQ(shell_quote("/with space/$HOME `x`"), "'/with space/$HOME `x`'");
  EXPECT_EQ(shell_quote("/bad\xff/x"), "'/bad\xEF\xBF\xBD/x'");
}

// Restores one environment variable at the end of its scope. A variable that was not set is kept
// apart from one set to an empty string: the first is unset again, the second gets its empty value
// back.
struct EnvironmentGuard {
  explicit EnvironmentGuard(const char* name) : name_(name) {
    if (const char* value = std::getenv(name)) saved_ = value;
  }
  ~EnvironmentGuard() {
    if (saved_)
      ::setenv(name_, saved_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  // Only the pointer is kept, so the name must outlive the guard, as a string literal does.
  const char* name_;
  std::optional<std::string> saved_;
};

// The guards read the environment when the fixture is built, before a test changes it, and restore
// it when the fixture is destroyed, after TearDown() has removed the directory. The process id in
// the name keeps test processes running side by side apart.
struct DataDirFixture : ::testing::Test {
  EnvironmentGuard xdg{"XDG_DATA_HOME"};
  EnvironmentGuard home{"HOME"};
  fs::path root = fs::temp_directory_path() / ("kelvane-setup-" + std::to_string(::getpid()));
  void SetUp() override { fs::create_directories(root); }
  void TearDown() override { fs::remove_all(root); }
};

TEST(AppPaths, TheDataDirectoryAndTheExecutableComeFromThePlatform) {
  // The fake is not passed to the functions below; it takes effect while it exists, and later
  // changes to its fields show in the next call.
  testing::FakePlatform fake;
  EXPECT_EQ(resolve_data_dir().value(), "/home/user/.local/share/kelvane");
  EXPECT_EQ(running_executable().value(), "/opt/kelvane/bin/kelvane");
  fake.data_dir = std::unexpected(platform::SystemError::with_message(ENOENT, "No home directory was found for the application data."));
  fake.executable = std::unexpected(platform::SystemError::from_errno(ENOENT));
  EXPECT_EQ(resolve_data_dir().error(), "No home directory was found for the application data.");
  // The executable's error gets a prefix that says what was being read, while the data directory's
  // error above passes through unchanged.
  EXPECT_EQ(running_executable().error(), "Unable to read the path of the running executable: No such file or directory");
}

TEST_F(DataDirFixture, SetupRegistersItsStateAndSurvivesAnUncreatableDataDirectory) {
  struct NoEvents : EventSink {
    void emit(std::string_view, std::string) override {}
  } events;
  // Under a regular file the directory can never be created; start-up goes on.
  std::FILE* file = std::fopen((root / "blocker").c_str(), "w");
  // An empty file is enough: a regular file in the path makes creating a directory below it fail,
  // even for root.
  std::fclose(file);
  ::setenv("XDG_DATA_HOME", (root / "blocker").c_str(), 1);

  Services services;
  ASSERT_TRUE(register_scanner(services));
  // A second registration is refused and names the type.
  EXPECT_EQ(register_scanner(services).error(), "state for type 'kelvane::ports::scanner::Scanner' is already being managed");

  // The test binary has no resources beside it, which stops the set-up step.
  auto result = run_setup(services, events, root);
  // Asks the same question as set-up does, so the test knows which of the two outcomes to expect.
  auto resources = resolve_resource_dir(running_executable().value());
  if (!resources) {
    ASSERT_FALSE(result);
    EXPECT_EQ(setup_failure_text(result.error()).rfind("Failed to setup app: error encountered during setup hook: ", 0),
              0u);
  } else {
    ASSERT_TRUE(result) << result.error();
    // The path is reported as chosen even though the directory could not be created.
    EXPECT_EQ(result->data_dir, root / "blocker" / "kelvane");
    ASSERT_NE(services.shell_setup.get(), nullptr);
    EXPECT_NE(services.shell_setup.get()->snippet.find("kv_autopilot_on"), std::string::npos);
    // The recovery service is set all the same, with the file it could not open as its storage error.
    ASSERT_NE(services.recovery.get(), nullptr);
    EXPECT_TRUE(services.recovery.get()->storage_error());
  }
}

// The conflict engine is set last, with the snippet, and serves its capture socket under the base
// the caller chose, never the user's /tmp. Root is refused the socket: the engine then starts with
// that refusal as its connection error.
TEST_F(DataDirFixture, SetupStartsTheConflictEngineUnderTheChosenCaptureBase) {
  struct NoEvents : EventSink {
    void emit(std::string_view, std::string) override {}
  } events;
  ::setenv("XDG_DATA_HOME", root.c_str(), 1);
  if (!resolve_resource_dir(running_executable().value())) GTEST_SKIP() << "no resources beside the test binary";
  Services services;
  ASSERT_TRUE(register_scanner(services));
  const fs::path base = root / "capture";
  fs::create_directories(base);
  auto result = run_setup(services, events, base);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->capture_base, base);
  const auto engine = services.autopilot.get();
  ASSERT_NE(engine, nullptr);
  const auto snapshot = engine->snapshot().value();
  EXPECT_EQ(snapshot.setupCommand, services.shell_setup.get()->snippet);
  // The two outcomes depend on the effective user. For user 1000 the socket is
  // kelvane-1000/autopilot.sock under the base; for root there is neither a server nor a
  // directory.
  if (::geteuid() == 0) {
    EXPECT_EQ(snapshot.connectionError, autopilot::ipc::kRootRefused);
    EXPECT_EQ(services.capture_server.get(), nullptr);
    EXPECT_FALSE(fs::exists(base / "kelvane-0"));
  } else {
    EXPECT_EQ(snapshot.connectionError, std::nullopt);
    ASSERT_NE(services.capture_server.get(), nullptr);
    EXPECT_EQ(services.capture_server.get()->path(),
              (base / ("kelvane-" + std::to_string(::geteuid())) / "autopilot.sock").string());
  }
  EXPECT_EQ(AppPaths{}.capture_base, "/tmp") << "the product's base";
}

// An unset service gives null from get() and an error text from require(), which names both the
// field and the command. A second set() returns false and leaves the first value in place, so 1 is
// still read after the attempt with 2.
TEST(ServicesTest, AServiceIsSetOnceAndAMissingOneIsNamedInTheRefusal) {
  struct Probe {
    int value;
  };
  Service<Probe> probe{"service"};
  EXPECT_EQ(probe.get(), nullptr);
  EXPECT_EQ(probe.require("probe").error(),
            "state not managed for field `service` on command `probe`. You must call `.manage()` before using this "
            "command");
  EXPECT_TRUE(probe.set(std::make_shared<Probe>(Probe{1})));
  EXPECT_FALSE(probe.set(std::make_shared<Probe>(Probe{2})));
  EXPECT_EQ(probe.get()->value, 1);
  EXPECT_EQ(probe.require("probe").value()->value, 1);
}

}  // namespace
}  // namespace kelvane::app
