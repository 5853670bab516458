// The ways a restart is refused once the command it would run again can no longer run as recorded:
// each refusal comes before anything is stopped, so the old server keeps its port.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "capture/launch_context.hpp"
#include "masking/marks.hpp"
#include "recovery/persistence.hpp"
#include "recovery/restart.hpp"
#include "restart_support.hpp"
#include "support/process_probe.hpp"

#ifdef KELVANE_BINARY

namespace kelvane::recovery {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelvane::testing::eventually;
using testing::identity_of;
using testing::ServeFixture;
using State = RecoveryState;

const std::string kMasked(masking::kSecretMask);

// A python server of `directory`/serve.py with its behaviour file beside it, on a port the kernel
// hands out; `executable` runs it.
ServeFixture::Listening serve_from(ServeFixture& fixture, const fs::path& directory, const std::string& executable,
                                   std::vector<std::string> extra = {}) {
  if (!fs::exists(directory / "serve.py")) fs::copy_file(fixture.project / "serve.py", directory / "serve.py");
  std::ofstream(directory / "behaviour", std::ios::trunc) << "tcp=0\n";
  platform::SpawnRequest request;
  request.program = executable;
  request.argv = {executable, (directory / "serve.py").string()};
  request.argv.insert(request.argv.end(), extra.begin(), extra.end());
  request.environment = platform::current_environment();
  request.cwd = directory.string();
  request.grouping = platform::Grouping::OwnGroup;
  auto child = platform::ChildProcess::spawn(request);
  if (!child) throw std::runtime_error(child.error());
  const auto pid = static_cast<std::uint32_t>(child->pid());
  fixture.stray.push_back(pid);
  // Reaped by the fixture's own child slot only when it is the project's server; here the pid is
  // killed at the end and the zombie left to the test process.
  platform::leave_to_waiter(std::move(*child));
  std::uint16_t port = 0;
  if (!eventually([&] { return (port = testing::behaviour_port_in(directory)) != 0 && fixture.listener(port) == pid; }, 60s))
    throw std::runtime_error("no listener");
  return {pid, port};
}

// The id of the launch context the interface shows on the server's port.
std::string shown_context(ServeFixture& fixture, std::uint32_t pid, std::uint16_t port) {
  std::optional<records::PortEntry> entry;
  if (!eventually([&] { return (entry = fixture.shown(pid, port)) && entry->launch; }))
    throw std::runtime_error("no launch context was shown");
  return entry->launch->id;
}

struct Prepared {
  std::uint16_t port = 0;
  std::uint32_t pid = 0;
  std::string id;
  std::string message;  // the refusal expected
};

// A recognised server of the project whose context is then made unusable by `spoil`.
Prepared project_server(ServeFixture& fixture, const std::function<std::string(ServeFixture&)>& spoil) {
  Prepared prepared;
  const auto served = serve_from(fixture, fixture.project, testing::kPython);
  prepared.port = served.port;
  prepared.pid = served.pid;
  std::optional<records::PortEntry> entry;
  EXPECT_TRUE(eventually([&] {
    return (entry = fixture.shown(prepared.pid, prepared.port)) && entry->launch && entry->launch->projectId;
  }));
  if (!entry || !entry->launch) throw std::runtime_error("not recognised");
  EXPECT_TRUE(entry->restartable) << entry->restartReason;
  prepared.id = entry->launch->id;
  prepared.message = spoil(fixture);
  return prepared;
}

// Moves the project away; when `again`, a new project stands under the old path.
std::string move_project(ServeFixture& fixture, bool again) {
  const fs::path project = fixture.project;
  fs::rename(project, fixture.dir.path() / "web-app-before");
  if (!again)
    return fmt::format("Cannot run this command. The original working directory no longer exists: {}",
                       project.string());
  fs::create_directory(project);
  for (const char* name : {"package.json", "serve.py", "behaviour"})
    fs::copy_file(fixture.dir.path() / "web-app-before" / name, project / name);
  return capture::kDirectoryReplaced;
}

// One case a test: each starts and recognises a real server, which on a busy machine takes a
// good part of a test's time.
struct Refusal {
  const char* id;    // the test's name
  const char* name;  // what was spoiled
  std::function<Prepared(ServeFixture&)> prepare;
};

const Refusal kRefusals[] = {
    {"MaskedArgument", "an argument copied from a masked display",
     [](ServeFixture& fixture) {
       Prepared prepared;
       const auto served = serve_from(fixture, fixture.project, testing::kPython, {kMasked});
       prepared.port = served.port;
       prepared.pid = served.pid;
       prepared.id = shown_context(fixture, prepared.pid, prepared.port);
       prepared.message = capture::kMaskedNotExecutable;
       return prepared;
     }},
    {"MaskedProfile", "a profile stored with masked text",
     [](ServeFixture& fixture) {
       // A server launch recognition does not know, run through a link named like no launcher.
       const fs::path server = fixture.dir.path() / "devserver";
       fs::create_symlink(testing::kPython, server);
       Prepared prepared;
       const auto served = serve_from(fixture, fixture.project, server.string());
       prepared.port = served.port;
       prepared.pid = served.pid;
       std::optional<records::PortEntry> entry;
       EXPECT_TRUE(eventually([&] { return (entry = fixture.shown(prepared.pid, prepared.port)) && entry->project; }));
       if (!entry || !entry->project) throw std::runtime_error("no project");
       EXPECT_FALSE(entry->launch);
       // Saved before such profiles were refused: the store still holds it.
       const LaunchProfile profile{entry->project->rootPath, "dev", server.string(),
                                   {(fixture.project / "serve.py").string(), "--token", kMasked},
                                   fixture.project.string()};
       const fs::path database = fixture.dir.path() / "port-timeline.sqlite";
       fixture.recovery.reset();
       {
         auto persistence = Persistence::open(database);
         if (!persistence) throw std::runtime_error(persistence.error());
         if (auto saved = persistence->profile(profile); !saved) throw std::runtime_error(saved.error());
       }
       fixture.recovery = Recovery::create(
           database, fixture.services.scanner.get(), fixture.engine,
           {.supervisor = {.path = KELVANE_BINARY}, .verification = testing::kBusyMachineVerification});
       prepared.id = shown_context(fixture, prepared.pid, prepared.port);
       prepared.message = capture::kMaskedNotExecutable;
       return prepared;
     }},
    {"LogsAFile", "a file where the relaunch logs go",
     [](ServeFixture& fixture) {
       return project_server(fixture, [](ServeFixture& fixture) {
         const fs::path logs = fixture.dir.path() / "recovery-output";
         std::ofstream(logs) << "not a directory";
         return fmt::format("{} is not a directory owned by this user.", logs.string());
       });
     }},
    {"LogsAnotherUsers", "another user's directory where the relaunch logs go",
     [](ServeFixture& fixture) {
       return project_server(fixture, [](ServeFixture& fixture) {
         const fs::path logs = fixture.dir.path() / "recovery-output";
         fs::create_directory(logs);
         if (::chown(logs.c_str(), 65534, 65534) != 0) throw std::runtime_error("chown needs root");
         return fmt::format("{} is not a directory owned by this user.", logs.string());
       });
     }},
    {"DirectoryLinkedElsewhere", "a server outside any project whose directory became a link to another",
     [](ServeFixture& fixture) {
       const fs::path plain = fixture.dir.make_dir("plain");
       Prepared prepared;
       const auto served = serve_from(fixture, plain, testing::kPython);
       prepared.port = served.port;
       prepared.pid = served.pid;
       std::optional<records::PortEntry> entry;
       EXPECT_TRUE(eventually([&] { return (entry = fixture.shown(prepared.pid, prepared.port)) && entry->launch; }));
       if (!entry || !entry->launch) throw std::runtime_error("not recognised");
       EXPECT_FALSE(entry->launch->projectId);
       EXPECT_TRUE(entry->restartable) << entry->restartReason;
       prepared.id = entry->launch->id;
       // Another server's directory, which would answer on the same port, now stands at the path.
       const fs::path other = fixture.dir.make_dir("other");
       fs::copy_file(plain / "serve.py", other / "serve.py");
       fs::copy_file(plain / "behaviour", other / "behaviour");
       fs::rename(plain, fixture.dir.path() / "plain-before");
       fs::create_directory_symlink(other, plain);
       prepared.message = capture::kDirectoryReplaced;
       return prepared;
     }},
    {"ProjectMadeAgain", "a project directory made again under its path",
     [](ServeFixture& fixture) { return project_server(fixture, [](ServeFixture& f) { return move_project(f, true); }); }},
    {"ProjectRemoved", "a project directory removed",
     [](ServeFixture& fixture) { return project_server(fixture, [](ServeFixture& f) { return move_project(f, false); }); }},
};

// Names the case in the test's name.
void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

class RestartRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(RestartRefusals, NothingIsStoppedWhenTheRelaunchCouldNotRunAsRecorded) {
  const Refusal& item = GetParam();
  SCOPED_TRACE(item.name);
  ServeFixture fixture;
  const Prepared prepared = item.prepare(fixture);
  const auto identity = identity_of(prepared.pid);
  const auto refused = restart::run(*fixture.recovery, prepared.id, identity, prepared.port, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), prepared.message);
  const auto status = fixture.recovery->status(prepared.id);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, State::CommandNotRecoverable);
  EXPECT_FALSE(status->newPid);
  // Nothing was stopped: the old server still holds its port.
  EXPECT_TRUE(capture::alive(identity));
  EXPECT_EQ(fixture.listener(prepared.port), prepared.pid);
}

INSTANTIATE_TEST_SUITE_P(Spoiled, RestartRefusals, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.id); });

}  // namespace
}  // namespace kelvane::recovery

#endif  // KELVANE_BINARY
