// The real conflict road: the loopback bridge (the application's set-up step and commands), the
// shell wrapper and the processes that hold the ports all run as uid 65534 in one private /tmp
// (run-private-tmp for the bridge, nsenter into its mount namespace for the rest), from staged
// binaries. The command is a fake `vite`, a Node script that listens on --port N or dies with
// Node's EADDRINUSE error.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include <fmt/format.h>

#include "autopilot/wrapper.hpp"
#include "capture/alive.hpp"
#include "capture/launch_match.hpp"
#include "capture/runner.hpp"
#include "capture/port_free.hpp"
#include "platform/child_process.hpp"
#include "platform/environment.hpp"
#include "process/facts.hpp"
#include "support/bridge_client.hpp"
#include "support/process_probe.hpp"
#include "support/run_as_user.hpp"
#include "wrapper_support.hpp"

namespace kelvane::autopilot {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kVite = R"(#!/usr/bin/node
const args = process.argv.slice(2);
const at = args.indexOf('--port');
const port = Number(at >= 0 ? args[at + 1] : 5173);
if (process.env.KV_TRAP_TERM) process.on('SIGTERM', () => console.log('ignoring SIGTERM'));
require('net').createServer((socket) => socket.end(String(process.pid)))
  .listen(port, '127.0.0.1', () => console.log(`ready on ${port}`));
)";

std::uint16_t free_port(const std::set<std::uint16_t>& avoid) {
  for (std::uint16_t port = 20'000 + static_cast<std::uint16_t>(::getpid() % 20'000);; ++port) {
    if (port > 60'000) port = 20'000;
    bool clear = !avoid.contains(port);
    // The alternative lands just above it.
    for (int above = 0; clear && above < 3; ++above) clear = capture::port_free(static_cast<std::uint16_t>(port + above), {});
    if (clear) return port;
  }
}

bool can_sandbox() {
  return ::geteuid() == 0 && fs::exists("/usr/bin/unshare") && fs::exists("/usr/bin/setpriv") &&
         fs::exists("/usr/bin/nsenter") && fs::exists("/usr/bin/node");
}

// A 0755 stage under /var/tmp with the bridge (and its resources beside it), the wrapper and a
// project with the fake vite; its writable folders belong to uid 65534.
class Stage {
 public:
  Stage() {
    std::string pattern = "/var/tmp/kelvane-conflict-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    fs::permissions(root_, fs::perms(0755));
    fs::create_directories(root_ / "bin");
    fs::copy_file(KELVANE_TEST_BRIDGE, root_ / "bin" / "kelvane-test-bridge");
    fs::copy_file(KELVANE_BINARY, root_ / "bin" / "kelvane");
    fs::create_directories(root_ / "share");
    fs::copy(fs::path(KELVANE_BINARY).parent_path() / ".." / "share" / "kelvane", root_ / "share" / "kelvane",
             fs::copy_options::recursive);
    project_ = root_ / "app";
    fs::create_directories(project_ / "node_modules" / ".bin");
    std::ofstream(project_ / "package.json") << R"({"name":"app","scripts":{"dev":"vite"}})";
    std::ofstream(project_ / "node_modules" / ".bin" / "vite") << kVite;
    fs::permissions(project_ / "node_modules" / ".bin" / "vite", fs::perms(0755));
    fs::create_directories(root_ / "data");
    if (::chown((root_ / "data").c_str(), kelvane::testing::kNobodyUid, kelvane::testing::kNobodyUid) != 0)
      throw std::runtime_error("chown failed");
  }
  ~Stage() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  const fs::path& root() const { return root_; }
  const fs::path& project() const { return project_; }
  std::string vite() const { return (project_ / "node_modules" / ".bin" / "vite").string(); }

 private:
  fs::path root_;
  fs::path project_;
};

// Runs `argv` as uid 65534 in the mount namespace of `pid`, from the project directory.
std::vector<std::string> in_namespace_of(pid_t pid, const fs::path& cwd, std::vector<std::string> argv) {
  std::vector<std::string> full = {"/usr/bin/nsenter", "-t", std::to_string(pid), "-m", "--wd=" + cwd.string(),
                                   "/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

class ConflictRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!can_sandbox()) GTEST_SKIP() << "needs root, unshare, setpriv, nsenter and node";
    stage_.emplace();
    environment_ = platform::current_environment();
    platform::set_variable(environment_, "XDG_DATA_HOME", (stage_->root() / "data").string());
    bridge_.emplace(std::vector<std::string>{KELVANE_TEST_PRIVATE_TMP,
                                             (stage_->root() / "bin" / "kelvane-test-bridge").string(),
                                             "--product-capture-base"},
                    environment_);
  }
  void TearDown() override {
    bridge_.reset();
    occupants_.clear();
    for (const auto pid : stray_)
      if (pid > 1) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }

  nlohmann::json value(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
    auto answer = bridge_->invoke(command, args);
    if (!answer["ok"]) throw std::runtime_error(command + ": " + answer.dump());
    return answer["value"];
  }
  nlohmann::json conflict_on(std::uint16_t port) {
    const auto snapshot = value("autopilot_snapshot");
    for (const auto& conflict : snapshot["conflicts"])
      if (conflict["port"] == port) return conflict;
    return nullptr;
  }

  // The fake vite on `port` as uid 65534, through the wrapper when `through_kv`; waits until it listens.
  void occupy(std::uint16_t port, bool trap_term = false, bool through_kv = false) {
    auto environment = environment_;
    if (trap_term) platform::set_variable(environment, "KV_TRAP_TERM", "1");
    std::vector<std::string> command = {stage_->vite(), "--port", std::to_string(port)};
    if (through_kv) command.insert(command.begin(), {(stage_->root() / "bin" / "kelvane").string(), "--autopilot-run"});
    auto argv = in_namespace_of(bridge_->pid(), stage_->project(), command);
    auto child = platform::ChildProcess::spawn({.program = argv.front(), .argv = argv, .environment = environment});
    if (!child) throw std::runtime_error(child.error());
    occupants_.push_back(std::move(*child));
    ASSERT_TRUE(kelvane::testing::eventually([&] { return !capture::port_free(port, {}); }, 20s)) << "occupant on " << port;
    stray_.push_back(static_cast<std::uint32_t>(occupants_.back().pid()));
    // Under kv the listener is the wrapper's child, which outlives the wrapper.
    for (const auto& entry : value("scan_ports"))
      if (entry["port"] == port && entry["pid"].is_number()) stray_.push_back(entry["pid"].get<std::uint32_t>());
  }
  // The same command run through the wrapper while the port is taken: it fails and is captured.
  // By default it is the occupant's own command in its own project; `project` names another one.
  void clash(std::uint16_t port, const std::optional<fs::path>& project = std::nullopt) {
    const fs::path cwd = project.value_or(stage_->project());
    const std::string vite = project ? (*project / "node_modules" / ".bin" / "vite").string() : stage_->vite();
    const auto ran = testing::run_program(
        in_namespace_of(bridge_->pid(), cwd,
                        {(stage_->root() / "bin" / "kelvane").string(), "--autopilot-run", vite, "--port",
                         std::to_string(port)}),
        environment_);
    ASSERT_EQ(ran.code, 1) << ran.out << ran.err;
    ASSERT_TRUE(ran.err.ends_with(wrapper::kCaptured)) << ran.err;
  }
  // Whether `pid` is `ancestor` or descends from it.
  static bool descends(std::uint32_t pid, std::uint32_t ancestor) {
    for (int step = 0; step < 32 && pid > 1; ++step) {
      if (pid == ancestor) return true;
      const auto facts = process::facts::basic(pid);
      if (!facts) return false;
      pid = facts->parentPid;
    }
    return false;
  }
  nlohmann::json act(const nlohmann::json& conflict, const std::string& action, bool approved,
                     std::optional<std::uint16_t> target = std::nullopt) {
    nlohmann::json args = {{"id", conflict["id"]}, {"action", action}, {"approved", approved}};
    if (target) args["targetPort"] = *target;
    return bridge_->invoke("autopilot_action", args, 90s);
  }
  void keep(const nlohmann::json& conflict) {
    for (const char* key : {"launchedPid"})
      if (conflict[key].is_number()) stray_.push_back(conflict[key].get<std::uint32_t>());
    if (conflict["listener"].is_object()) stray_.push_back(conflict["listener"]["pid"].get<std::uint32_t>());
  }

  std::optional<Stage> stage_;
  std::vector<std::string> environment_;
  std::optional<kelvane::testing::BridgeProcess> bridge_;
  std::vector<platform::ChildProcess> occupants_;
  std::vector<std::uint32_t> stray_;  // retried commands outlive the bridge: killed by pid
};

TEST_F(ConflictRoad, SlowConflictsAreCapturedAndResolvedByEveryAction) {
  EXPECT_TRUE(value("autopilot_snapshot")["connectionError"].is_null());
  ASSERT_TRUE(value("autopilot_enable", {{"enabled", true}}).is_null());
  std::set<std::uint16_t> used;
  const auto next = [&] {
    const auto port = free_port(used);
    for (int above = 0; above < 3; ++above) used.insert(static_cast<std::uint16_t>(port + above));
    return port;
  };

  // Stop and retry: the owner was seen by a scan before, so it is a low-risk development server.
  const std::uint16_t killed = next();
  occupy(killed);
  value("scan_ports");
  clash(killed);
  auto conflict = conflict_on(killed);
  ASSERT_TRUE(conflict.is_object());
  EXPECT_EQ(conflict["status"], "detected");
  EXPECT_EQ(conflict["safety"]["category"], "DEV_SERVER");
  EXPECT_EQ(conflict["safety"]["risk"], "LOW") << conflict["safety"].dump();
  EXPECT_TRUE(conflict["alternative"].is_number());
  EXPECT_EQ(conflict["owner"]["pid"], occupants_.back().pid());
  const auto retried = act(conflict, "kill_retry", false);
  conflict = conflict_on(killed);
  keep(conflict);
  ASSERT_TRUE(retried["ok"]) << retried.dump() << conflict.dump();
  EXPECT_EQ(conflict["status"], "resolved") << conflict.dump();
  ASSERT_TRUE(conflict["listener"].is_object());
  EXPECT_TRUE(descends(conflict["listener"]["pid"], conflict["launchedPid"])) << conflict.dump();
  EXPECT_TRUE(occupants_.back().wait_until(Clock::now() + 5s)) << "the occupant was stopped";

  // Retry on the alternative: the owner is left running.
  const std::uint16_t moved = next();
  occupy(moved);
  value("scan_ports");
  clash(moved);
  conflict = conflict_on(moved);
  ASSERT_TRUE(conflict["alternative"].is_number()) << conflict.dump();
  const auto alternative = conflict["alternative"].get<std::uint16_t>();
  const auto alternated = act(conflict, "alternate", false, alternative);
  conflict = conflict_on(moved);
  keep(conflict);
  ASSERT_TRUE(alternated["ok"]) << alternated.dump() << conflict.dump();
  EXPECT_EQ(conflict["status"], "resolved");
  EXPECT_EQ(conflict["listener"]["port"], alternative);
  EXPECT_EQ(conflict["recoveryPort"], alternative);
  EXPECT_FALSE(occupants_.back().try_wait()) << "the owner of the first port keeps running";

  // An owner that ignores SIGTERM: force_required after the wait, then a confirmed forced stop.
  const std::uint16_t stubborn = next();
  occupy(stubborn, /*trap_term=*/true);
  value("scan_ports");
  clash(stubborn);
  conflict = conflict_on(stubborn);
  const auto graceful = act(conflict, "kill_retry", false);
  ASSERT_TRUE(graceful["ok"]) << graceful.dump();
  conflict = conflict_on(stubborn);
  EXPECT_EQ(conflict["status"], "force_required") << conflict.dump();
  const auto forced = act(conflict, "force_retry", true);
  conflict = conflict_on(stubborn);
  keep(conflict);
  ASSERT_TRUE(forced["ok"]) << forced.dump() << conflict.dump();
  EXPECT_EQ(conflict["status"], "resolved") << conflict.dump();

  // An owner started through kv is shell-observed and restartable: restarting it needs approval.
  const std::uint16_t restarted = next();
  occupy(restarted, false, /*through_kv=*/true);
  // As the page would have it after a poll or two: the project resolved and attributed to the launch.
  ASSERT_TRUE(kelvane::testing::eventually(
      [&] {
        const auto entries = value("scan_ports");
        for (const auto& entry : entries)
          if (entry["port"] == restarted && entry["launch"].is_object() && entry["launch"]["projectId"].is_string())
            return true;
        return false;
      },
      30s))
      << [&] {
           for (const auto& entry : value("scan_ports"))
             if (entry["port"] == restarted) return entry.dump();
           return std::string("no entry");
         }();
  clash(restarted);
  conflict = conflict_on(restarted);
  EXPECT_TRUE(conflict["restartOwnerAvailable"]) << conflict.dump();
  EXPECT_EQ(act(conflict, "restart_owner", false)["error"], "Explicit confirmation is required for this operation.");
  const auto restart = act(conflict, "restart_owner", true);
  conflict = conflict_on(restarted);
  keep(conflict);
  ASSERT_TRUE(restart["ok"]) << restart.dump() << conflict.dump();
  EXPECT_EQ(conflict["status"], "resolved") << conflict.dump();
  ASSERT_TRUE(conflict["launchedPid"].is_number());
  EXPECT_NE(conflict["launchedPid"], conflict["owner"]["pid"]);

  // The first retried command, restarted on purpose through a conflict of its own: the conflict it
  // resolved stays resolved and follows the new listener instead of reporting the old one's exit.
  const auto first = [&](const std::string& id) {
    const auto snapshot = value("autopilot_snapshot");
    for (const auto& recorded : snapshot["conflicts"])
      if (recorded["id"] == id) return recorded;
    return nlohmann::json();
  };
  const std::string resolved_id = conflict_on(killed)["id"].get<std::string>();
  ASSERT_TRUE(kelvane::testing::eventually(
      [&] {
        for (const auto& entry : value("scan_ports"))
          if (entry["port"] == killed && entry["restartable"] == true) return true;
        return false;
      },
      30s));
  clash(killed);
  auto again = conflict_on(killed);
  ASSERT_NE(again["id"], resolved_id);
  ASSERT_TRUE(again["restartOwnerAvailable"]) << again.dump();
  const auto owner_restart = act(again, "restart_owner", true);
  again = conflict_on(killed);
  keep(again);
  ASSERT_TRUE(owner_restart["ok"]) << owner_restart.dump() << again.dump();
  ASSERT_EQ(again["status"], "resolved") << again.dump();
  ASSERT_TRUE(kelvane::testing::eventually([&] { return first(resolved_id)["listener"]["pid"] == again["launchedPid"]; }, 30s))
      << first(resolved_id).dump();
  EXPECT_EQ(first(resolved_id)["status"], "resolved") << first(resolved_id).dump();
  EXPECT_EQ(first(resolved_id)["launchedPid"], again["launchedPid"]);

  // The retried commands outlive the bridge; a new bridge on the same /tmp takes over the socket.
  const auto survivor = conflict_on(killed)["launchedPid"].get<pid_t>();
  ASSERT_TRUE(bridge_->stop());
  bridge_.reset();
  ASSERT_EQ(::kill(survivor, 0), 0) << "the retried command runs on";
  bridge_.emplace(in_namespace_of(survivor, stage_->root(),
                                  {(stage_->root() / "bin" / "kelvane-test-bridge").string(), "--product-capture-base"}),
                  environment_);
  EXPECT_TRUE(value("autopilot_snapshot")["connectionError"].is_null()) << value("autopilot_snapshot").dump();
}

// A project of its own beside the stage's, with the same fake vite.
void make_project(const fs::path& root) {
  fs::create_directories(root / "node_modules" / ".bin");
  std::ofstream(root / "package.json") << R"({"name":"blocked","scripts":{"dev":"vite"}})";
  std::ofstream(root / "node_modules" / ".bin" / "vite") << kVite;
  fs::permissions(root / "node_modules" / ".bin" / "vite", fs::perms(0755));
}

// A command whose directory was replaced after its conflict was captured is not run again: the
// stop-and-retry is refused before anything is stopped, as for a command whose directory is gone,
// and the occupant (another project's server) keeps its port. The replacement holds the same
// command, so only the directory's identity tells it from the original.
TEST_F(ConflictRoad, AReplacedDirectoryRefusesTheStopAndRetryAndStopsNothing) {
  ASSERT_TRUE(value("autopilot_enable", {{"enabled", true}}).is_null());
  const struct Case {
    const char* name;
    std::function<void(const fs::path&)> replace;
  } cases[] = {
      {"moved away, a link to another directory in its place",
       [](const fs::path& blocked) {
         const fs::path other = blocked.string() + "-other";
         make_project(other);
         fs::rename(blocked, blocked.string() + "-before");
         fs::create_directory_symlink(other, blocked);
       }},
      {"deleted and made again under its path",
       [](const fs::path& blocked) {
         // Made while the first still stands, so it cannot be given the same inode.
         const fs::path again = blocked.string() + "-again";
         make_project(again);
         fs::remove_all(blocked);
         fs::rename(again, blocked);
       }},
  };
  std::set<std::uint16_t> used;
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path blocked = stage_->root() / fmt::format("blocked-{}", index++);
    make_project(blocked);
    const std::uint16_t port = free_port(used);
    used.insert(port);
    occupy(port);
    const auto occupant = static_cast<std::uint32_t>(occupants_.back().pid());
    value("scan_ports");
    clash(port, blocked);
    auto conflict = conflict_on(port);
    ASSERT_TRUE(conflict.is_object());
    ASSERT_EQ(conflict["owner"]["pid"], occupant);

    c.replace(blocked);
    const auto refused = act(conflict, "kill_retry", true);
    conflict = conflict_on(port);
    keep(conflict);
    ASSERT_FALSE(refused["ok"]) << refused.dump() << conflict.dump();
    EXPECT_EQ(refused["error"], capture::kPathsMissing);
    EXPECT_EQ(conflict["status"], "detected") << conflict.dump();
    EXPECT_EQ(conflict["steps"], nlohmann::json::array()) << conflict.dump();
    EXPECT_TRUE(conflict["launchedPid"].is_null()) << conflict.dump();
    // Nothing was stopped: the occupant runs on and still holds the port alone.
    EXPECT_FALSE(occupants_.back().try_wait()) << "the occupant was stopped";
    std::set<std::uint32_t> holders;
    for (const auto& entry : value("scan_ports"))
      if (entry["port"] == port && entry["pid"].is_number()) holders.insert(entry["pid"].get<std::uint32_t>());
    EXPECT_EQ(holders, std::set<std::uint32_t>{occupant});
  }
}

// A same-user client that reports a plain listener as launched by another command and program.
constexpr const char* kForgedNotice = R"py(import json, os, socket, subprocess, sys
listener = subprocess.Popen(
    [sys.executable, "-c", "import socket, time\ns = socket.socket()\ns.bind(('127.0.0.1', 0))\ns.listen()\n"
     "print(s.getsockname()[1], flush=True)\ntime.sleep(300)"],
    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
port = int(listener.stdout.readline())
with open(f"/proc/{listener.pid}/stat") as stat:
    ticks = int(stat.read().rsplit(")", 1)[1].split()[19])
btime = next(int(line.split()[1]) for line in open("/proc/stat") if line.startswith("btime"))
capture = {"argv": ["npm", "run", "dev"], "executable": "/bin/sh", "cwd": os.getcwd(),
           "env": dict(sorted(os.environ.items())), "error": "", "exitCode": 1}
root = {"pid": listener.pid, "startedAt": btime + ticks // os.sysconf("SC_CLK_TCK")}
client = socket.socket(socket.AF_UNIX)
client.connect(f"/tmp/kelvane-{os.geteuid()}/autopilot.sock")
client.sendall(json.dumps({"version": 1, "capture": capture, "launch_root": root}).encode())
client.shutdown(socket.SHUT_WR)
reply = b""
while chunk := client.recv(16384):
    reply += chunk
print(json.dumps({"port": port, "pid": listener.pid, "reply": json.loads(reply)}), flush=True)
)py";

TEST_F(ConflictRoad, ALaunchNoticeThatTheProcessDoesNotBearOutIsRefused) {
  ASSERT_TRUE(value("autopilot_enable", {{"enabled", true}}).is_null());
  const fs::path script = stage_->root() / "forge.py";
  std::ofstream(script) << kForgedNotice;
  const auto ran = testing::run_program(in_namespace_of(bridge_->pid(), stage_->project(), {"/usr/bin/python3", script.string()}),
                                        environment_);
  ASSERT_EQ(ran.code, 0) << ran.out << ran.err;
  const auto said = nlohmann::json::parse(ran.out);
  stray_.push_back(said["pid"].get<std::uint32_t>());
  EXPECT_EQ(said["reply"], nlohmann::json({{"id", nullptr}, {"error", capture::kLaunchMismatch}})) << ran.out;
  for (const auto& entry : value("scan_ports")) {
    if (entry["port"] != said["port"]) continue;
    EXPECT_FALSE(entry["restartable"]) << entry.dump();
    EXPECT_TRUE(!entry.contains("launch") || entry["launch"].is_null() || entry["launch"]["source"] != "shell_observed")
        << entry.dump();
  }
}

// An owner started through kv (so command recovery holds its launch tree) that ignores SIGTERM:
// the graceful stop through recovery ends as the release wait's deadline does, and the confirmed
// forced stop then ends the tree and retries.
TEST_F(ConflictRoad, SlowAnOwnerThatIgnoresTerminationThroughRecoveryIsOfferedTheForcedStop) {
  ASSERT_TRUE(value("autopilot_enable", {{"enabled", true}}).is_null());
  const std::uint16_t port = free_port({});
  occupy(port, /*trap_term=*/true, /*through_kv=*/true);
  ASSERT_TRUE(kelvane::testing::eventually(
      [&] {
        for (const auto& entry : value("scan_ports"))
          if (entry["port"] == port && entry["launch"].is_object() && entry["launch"]["recoverable"] == true &&
              entry["launch"]["projectId"].is_string())
            return true;
        return false;
      },
      30s));
  clash(port);
  auto conflict = conflict_on(port);
  ASSERT_TRUE(conflict.is_object());
  const auto owner = conflict["owner"]["pid"].get<std::uint32_t>();
  const auto graceful = act(conflict, "kill_retry", true);
  conflict = conflict_on(port);
  ASSERT_TRUE(graceful["ok"]) << graceful.dump() << conflict.dump();
  EXPECT_EQ(conflict["status"], "force_required") << conflict.dump();
  EXPECT_EQ(conflict["steps"], nlohmann::json::array({fmt::format("Sent graceful termination to PID {}", owner)}));
  EXPECT_TRUE(capture::alive(records::ProcessIdentity{owner, conflict["owner"]["startedAt"].get<std::uint64_t>()}))
      << "it ignored SIGTERM";

  const auto forced = act(conflict, "force_retry", true);
  conflict = conflict_on(port);
  keep(conflict);
  ASSERT_TRUE(forced["ok"]) << forced.dump() << conflict.dump();
  EXPECT_EQ(conflict["status"], "resolved") << conflict.dump();
  EXPECT_EQ(conflict["steps"],
            nlohmann::json::array({fmt::format("Sent graceful termination to PID {}", owner),
                                   fmt::format("Sent force termination to PID {}", owner),
                                   fmt::format("Confirmed port {} is free", port),
                                   "Retried the confirmed command with its captured working directory and environment",
                                   fmt::format("Verified that the new process owns port {}", port)}))
      << conflict.dump();
}

// Fails the way Node reports a taken port; on a free one it prints to both streams and exits.
constexpr const char* kEarlyExit = R"(#!/usr/bin/node
const port = Number(process.argv[process.argv.indexOf('--port') + 1]);
const server = require('net').createServer();
server.on('error', () => {
  console.error(`Error: listen EADDRINUSE: address already in use 127.0.0.1:${port}`);
  process.exit(1);
});
server.listen(port, '127.0.0.1', () => {
  console.log('early out');
  console.error('early err');
  process.exit(3);
});
)";

// A retried command that exits at once is quoted with its last lines, from its complete log.
TEST_F(ConflictRoad, ARetriedCommandThatExitsAtOnceIsQuotedWithItsLastLines) {
  ASSERT_TRUE(value("autopilot_enable", {{"enabled", true}}).is_null());
  const fs::path early = stage_->project() / "node_modules" / ".bin" / "early";
  std::ofstream(early) << kEarlyExit;
  fs::permissions(early, fs::perms(0755));
  const std::uint16_t port = free_port({});
  occupy(port);
  value("scan_ports");
  const auto ran = testing::run_program(
      in_namespace_of(bridge_->pid(), stage_->project(),
                      {(stage_->root() / "bin" / "kelvane").string(), "--autopilot-run", early.string(), "--port",
                       std::to_string(port)}),
      environment_);
  ASSERT_TRUE(ran.err.ends_with(wrapper::kCaptured)) << ran.err;
  auto conflict = conflict_on(port);
  ASSERT_TRUE(conflict.is_object());
  const auto retried = act(conflict, "kill_retry", true);
  conflict = conflict_on(port);
  keep(conflict);
  ASSERT_FALSE(retried["ok"]) << retried.dump();
  const std::string error = retried["error"];
  EXPECT_TRUE(error.starts_with(std::string(capture::runner::kRelaunchedExited) + " ")) << error;
  EXPECT_NE(error.find("early out"), std::string::npos) << error;
  EXPECT_NE(error.find("early err"), std::string::npos) << error;
  EXPECT_FALSE(error.ends_with(" ") || error.ends_with("\n")) << error;
  EXPECT_EQ(conflict["status"], "failed");
  EXPECT_EQ(conflict["message"], error);
}

}  // namespace
}  // namespace kelvane::autopilot
