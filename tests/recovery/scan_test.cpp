// Launch recognition end to end: real development servers, the real dispatcher and the real
// history file. A server's details reach the scan once the project worker has inspected it, so
// the first scan shows no context and a scan after "projects-resolved" does.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "app/services.hpp"
#include "app/setup.hpp"
#include "capture/launch_context.hpp"
#include "commands/table.hpp"
#include "platform/child_process.hpp"
#include "platform/environment.hpp"
#include "platform/platform.hpp"
#include "recovery/service.hpp"
#include "support/process_probe.hpp"
#include "support/temp_dir.hpp"
#include "support/test_loop.hpp"

namespace kelvane::recovery {
namespace {

namespace fs = std::filesystem;
using testing::call;

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kNode = "/usr/bin/node";
// Port 0 lets the kernel pick a free port, so several of these servers can run at once without
// colliding.
constexpr const char* kNodeServer = "require('http').createServer((q, s) => s.end('ok')).listen(0, '127.0.0.1');\n";

// The fixture wires a scanner, a project engine and a recovery service to a real dispatcher, with
// its files in a temporary directory. Tests start servers with start(), wait with
// wait_until_resolved(), and then compare what scan() shows with the rows in command_runs.
struct RecognitionThroughTheDispatcher : ::testing::Test {
  // A loaded machine with many other listeners may take its time to scan.
  static constexpr std::chrono::seconds kPatience{60};
  testing::TempDir dir;
  app::Services services;
  testing::TestLoop loop;
  app::BlockingPool pool{4};
  std::unique_ptr<app::Dispatcher> dispatcher;
  // Guards resolved_pids, which the engine's listener fills while the test waits on the condition
  // variable.
  std::mutex mutex;
  std::condition_variable resolved;
  std::set<std::uint32_t> resolved_pids;
  // Holds the started processes for the length of the test. It is declared last, so it is
  // destroyed before the services and the temporary directory.
  std::vector<platform::ChildProcess> children;

  void SetUp() override {
    // A skip here leaves out the test body but still runs TearDown, which is why TearDown checks
    // that an engine was set.
    if (!fs::exists(kPython) || !fs::exists(kNode)) GTEST_SKIP() << "needs /usr/bin/python3 and /usr/bin/node";
    ASSERT_TRUE(app::register_scanner(services));
    auto engine = projects::ProjectEngine::create(dir.path() / "recent-projects.json");
    // The listener is attached before the engine is handed to the services, so a batch caused by a
    // scan cannot arrive ahead of it.
    engine->on_enriched([this](std::vector<records::PortEntry> batch) {
      std::unique_lock lock(mutex);
      // An entry counts as resolved only when it has both a pid and a command line. Pids are only
      // added, so one that arrives before a test starts waiting is still found.
      for (const auto& entry : batch)
        if (entry.pid && !entry.command.empty()) resolved_pids.insert(*entry.pid);
      resolved.notify_all();
    });
    services.projects.set(engine);
    // Recovery takes the scanner and the engine, so both must exist by now. Its history file is
    // the one that runs_of and runs_of_root read.
    services.recovery.set(Recovery::create(dir.path() / "port-timeline.sqlite", services.scanner.get(), engine));
    dispatcher = std::make_unique<app::Dispatcher>(services, commands::command_table(), loop, pool);
  }
  // The project worker outlives the fixture; it hands no batch to the fixture's listener once
  // the fixture is gone.
  void TearDown() override {
    if (auto engine = services.projects.get()) engine->stop();
  }

  std::uint32_t start(std::vector<std::string> argv, const fs::path& cwd, platform::Grouping grouping = platform::Grouping::OwnGroup) {
    platform::SpawnRequest request;
    // The program name is copied before the next line moves argv away; in the other order front()
    // would read a moved-from vector.
    request.program = argv.front();
    request.argv = std::move(argv);
    for (const auto& [name, value] : platform::current_environment_by_name().variables)
      request.environment.push_back(name + "=" + value);
    request.cwd = cwd.string();
    request.grouping = grouping;
    auto child = platform::ChildProcess::spawn(request);
    // Throws because gtest's ASSERT macros work only in functions that return void, and this one
    // returns the pid.
    if (!child) throw std::runtime_error(child.error());
    children.push_back(std::move(*child));
    return static_cast<std::uint32_t>(children.back().pid());
  }

  // Sends scan_ports through the dispatcher as a command and parses the JSON reply. No answer
  // within kPatience and an error reply both throw, which fails the running test.
  nlohmann::json scan() {
    auto answer = call(*dispatcher, loop, "scan_ports", nlohmann::json::object(), kPatience);
    if (!answer || !answer->reply) throw std::runtime_error(answer ? answer->reply.error() : "no answer");
    return nlohmann::json::parse(*answer->reply);
  }
  // One process can own several entries, so all of them are returned. An empty result means that
  // the pid is not listening in this scan.
  static std::vector<nlohmann::json> of(const nlohmann::json& entries, std::uint32_t pid) {
    std::vector<nlohmann::json> found;
    for (const auto& entry : entries)
      if (entry["pid"] == pid) found.push_back(entry);
    return found;
  }
  // Scans until every pid listens, then until the project worker has sent each of them.
  void wait_until_resolved(const std::vector<std::uint32_t>& pids) {
    ASSERT_TRUE(testing::eventually([&] {
      const auto entries = scan();
      return std::all_of(pids.begin(), pids.end(), [&](std::uint32_t pid) { return !of(entries, pid).empty(); });
    }, kPatience));
    // The lock is taken only after the scanning has ended, so the listener can record batches
    // during the scans. The wait tests its condition first and returns at once when every pid has
    // already been recorded.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(resolved.wait_for(lock, kPatience, [&] {
      return std::all_of(pids.begin(), pids.end(), [&](std::uint32_t pid) { return resolved_pids.contains(pid); });
    }));
  }
  // Whether `root` is the process or one of its nearest ancestors.
  static bool descends_from(std::uint32_t pid, std::uint32_t root) {
    // The loop compares the pid itself and its first three ancestors, and the line after the loop
    // compares the fourth. With root two levels up, step 0 and step 1 move to the parent and step
    // 2 matches. A process whose facts cannot be read ends the climb with false.
    for (int step = 0; step < 4 && pid > 1; ++step) {
      if (pid == root) return true;
      const auto facts = platform::current().process_facts(pid);
      if (!facts) return false;
      pid = facts->parentPid;
    }
    return pid == root;
  }
  std::int64_t runs_of(const std::string& context_id) {
    // The guard is a local, so the history stays locked until the count has been read. A count(*)
    // query gives one row even when nothing matches, so step() must report a row.
    auto persistence = services.recovery.get()->persistence().lock();
    auto statement = (**persistence)->connection().prepare("SELECT count(*) FROM command_runs WHERE launch_context_id=?");
    statement->bind(1, std::string_view(context_id));
    EXPECT_TRUE(*statement->step());
    return statement->integer(0);
  }
  // Runs of one launch root (other tests' servers may be recognised meanwhile too).
  std::int64_t runs_of_root(std::uint32_t pid) {
    auto persistence = services.recovery.get()->persistence().lock();
    // Looks up the pid inside the stored JSON instead of a context id, so it also works for
    // servers that were never recognised and have no context to ask for.
    auto statement = (**persistence)->connection().prepare(
        "SELECT count(*) FROM command_runs WHERE json_extract(payload, '$.processIdentity.pid')=?");
    statement->bind(1, std::int64_t{pid});
    EXPECT_TRUE(*statement->step());
    return statement->integer(0);
  }
};

// Five servers are started together and checked twice: in the scan that first shows each one,
// where no launch may appear, and again after the worker has sent them all. Only the first two
// rows must then have a launch and one recorded run.
TEST_F(RecognitionThroughTheDispatcher, SupportedLaunchersAreRecognisedOnceInspectedAndOthersNever) {
  const auto project = dir.make_dir("web-app");
  dir.write("web-app/npm-cli.js", kNodeServer);
  dir.write("web-app/server.js", kNodeServer);
  dir.write("web-app/titled.js", std::string("process.title = 'kv-titled-server';\n") + kNodeServer);
  dir.write("web-app/serve.py",
            "import http.server\nhttp.server.HTTPServer(('127.0.0.1', 0), http.server.SimpleHTTPRequestHandler)"
            ".serve_forever()\n");
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    bool recognised;
    std::uint32_t pid = 0;
  };
  // The files npm-cli.js and server.js have the same content, so only the script's name and the
  // arguments separate the recognised node server from the other. The row with a secret is a
  // python server too, but it must get no launch.
  std::vector<Case> cases = {
      {"python http.server", {kPython, "-m", "http.server", "--bind", "127.0.0.1", "0"}, true},
      {"node running npm's entry script", {kNode, (project / "npm-cli.js").string(), "run", "dev"}, true},
      {"node running its own script", {kNode, "server.js"}, false},
      {"a secret among the arguments", {kPython, (project / "serve.py").string(), "--api-token", "s3cr3tvalue"}, false},
      {"node that set its title", {kNode, (project / "titled.js").string()}, false},
  };
  std::vector<std::uint32_t> pids;
  // The loop takes each case by reference so that the pid stays in the row for the checks further
  // down.
  for (auto& item : cases) pids.push_back(item.pid = start(item.argv, project));

  // In the scan that first shows a server, the worker has not inspected it yet: no context.
  std::set<std::uint32_t> seen;
  ASSERT_TRUE(testing::eventually([&] {
    const auto entries = scan();
    for (const auto pid : pids) {
      const auto shown = of(entries, pid);
      // Each pid is judged only in the first scan that shows it. Later scans may already carry a
      // launch, so checking them here would fail without cause.
      if (shown.empty() || seen.contains(pid)) continue;
      seen.insert(pid);
      for (const auto& entry : shown) EXPECT_TRUE(entry["launch"].is_null()) << entry.dump();
    }
    return seen.size() == pids.size();
  }, kPatience));
  wait_until_resolved(pids);

  // Scans again, because the entries read while waiting may date from before the inspection.
  const auto entries = scan();
  for (const auto& item : cases) {
    const auto shown = of(entries, item.pid);
    ASSERT_FALSE(shown.empty()) << item.name;
    for (const auto& entry : shown) {
      if (!item.recognised) {
        EXPECT_TRUE(entry["launch"].is_null()) << item.name << ": " << entry.dump();
        EXPECT_FALSE(entry["restartable"].get<bool>()) << item.name;
        continue;
      }
      ASSERT_TRUE(entry["launch"].is_object()) << item.name << ": " << entry.dump();
      const auto& launch = entry["launch"];
      EXPECT_EQ(launch["source"], "process_inspection") << item.name;
      EXPECT_EQ(entry["restartReason"], recognition::kRecoveredReason) << item.name;
      // A recognised launch can be restarted only through its TCP entries; an entry with another
      // protocol shows the launch but must not be restartable.
      EXPECT_EQ(entry["restartable"], entry["protocol"] == "TCP") << item.name;
      EXPECT_EQ(launch["launchRoot"]["pid"], item.pid) << item.name;
      ASSERT_TRUE(launch["runId"].is_string()) << item.name;
      // The server has been through several scans by now, so a count of 1 also shows that scanning
      // it again adds no further run.
      EXPECT_EQ(runs_of(launch["id"].get<std::string>()), 1) << item.name;
    }
  }
  // argv[0] stays as typed; the executable is the file the link names.
  const auto python = of(entries, cases[0].pid).front()["launch"];
  // Only the start of the command is compared, since the arguments follow it. The executable is
  // compared with the canonical path, because python3 is often a link to a file with a version in
  // its name.
  EXPECT_EQ(python["command"].get<std::string>().substr(0, std::string(kPython).size()), kPython);
  EXPECT_EQ(python["executable"], fs::canonical(kPython).string());
  // Counts by pid, so that the servers without a launch are covered too: they must have left no
  // row at all.
  for (const auto& item : cases) EXPECT_EQ(runs_of_root(item.pid), item.recognised ? 1 : 0) << item.name;
}

// A stand-in for the user's service manager: a shell whose name and arguments are those of
// `systemd --user`. What it starts directly is a unit's process; what a shell below it starts is not.
TEST_F(RecognitionThroughTheDispatcher, AServiceManagersDirectChildIsLeftAloneAndAServerTwoShellsBelowIsNot) {
  const auto manager = dir.path() / "systemd";
  fs::copy_file("/bin/sh", manager);
  ::chmod(manager.c_str(), 0755);
  const std::string server = fmt::format("{} -m http.server --bind 127.0.0.1 0", kPython);
  // The first server runs in the background as a direct child of the root. The second sits below
  // further shells, and the trailing true gives the outer one more work, so it cannot replace
  // itself with the inner shell. The final wait keeps the root alive as their ancestor.
  const std::string script = fmt::format("{} & /bin/sh -c '/bin/sh -c \"{}\"; true' & wait", server, server);
  // With sh -c, the word after the script becomes $0, so --user changes nothing in what the script
  // does but still appears among the process's arguments.
  const auto root = start({manager.string(), "-c", script, "--user"}, dir.path());

  std::vector<std::uint32_t> servers;
  ASSERT_TRUE(testing::eventually([&] {
    for (const auto& entry : scan()) {
      if (!entry["pid"].is_number()) continue;
      const auto pid = entry["pid"].get<std::uint32_t>();
      // The test knows only the root's pid, so it finds the servers by ancestry. The deeper one is
      // at most three levels below the root, within the four that descends_from climbs. The second
      // condition keeps a pid found in an earlier scan from being added twice.
      if (descends_from(pid, root) && std::find(servers.begin(), servers.end(), pid) == servers.end())
        servers.push_back(pid);
    }
    return servers.size() >= 2;
  }, kPatience));
  wait_until_resolved(servers);

  int direct = 0;
  int nested = 0;
  for (const auto& entry : scan()) {
    if (!entry["pid"].is_number() || std::find(servers.begin(), servers.end(), entry["pid"].get<std::uint32_t>()) == servers.end())
      continue;
    const auto pid = entry["pid"].get<std::uint32_t>();
    // The parent decides which rule applies: a direct child of the root must have no launch and no
    // run, while the deeper server must have both.
    if (entry["parentPid"] == root) {
      ++direct;
      EXPECT_TRUE(entry["launch"].is_null()) << entry.dump();
      EXPECT_EQ(runs_of_root(pid), 0);
    } else {
      ++nested;
      EXPECT_TRUE(entry["launch"].is_object()) << entry.dump();
      EXPECT_EQ(runs_of_root(pid), 1);
    }
  }
  // Without these counts the loop would also pass if one of the servers were missing from the last
  // scan.
  EXPECT_EQ(direct, 1);
  EXPECT_EQ(nested, 1);
}

}  // namespace
}  // namespace kelvane::recovery
