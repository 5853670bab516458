// The loopback test bridge as the page's tests meet it: the real executable, real connections.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "autopilot/ipc_protocol.hpp"
#include "base/unique_fd.hpp"
#include "platform/child_process.hpp"
#include "platform/environment.hpp"
#include "support/bridge_client.hpp"
#include "support/process_probe.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::bridge {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A bridge on a data directory of its own.
class RunningBridge {
 public:
  RunningBridge() : process_({KELVANE_TEST_BRIDGE}, environment_for(data_)) {}

  std::uint16_t port() const { return process_.port(); }
  const std::string& token() const { return process_.token(); }
  pid_t pid() const { return process_.pid(); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }
  base::UniqueFd connect() const { return process_.connect(); }

  // The peak resident memory of the bridge so far, in bytes.
  std::size_t peak_resident() const {
    std::ifstream status("/proc/" + std::to_string(pid()) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6)) * 1024;
    return 0;
  }

 private:
  static std::vector<std::string> environment_for(const testing::TempDir& data) {
    auto environment = platform::current_environment();
    platform::set_variable(environment, "XDG_DATA_HOME", data.path().string());
    return environment;
  }

  testing::TempDir data_;
  testing::BridgeProcess process_;
};

// Sends `bytes`, then reads until the bridge closes or `wait` passes; answers the status line,
// or "<none>".
std::string exchange(const base::UniqueFd& fd, std::string_view bytes, std::chrono::milliseconds wait = 60s) {
  if (!bytes.empty() && ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
    return "<not sent>";
  std::string reply;
  const auto deadline = Clock::now() + wait;
  char chunk[4096];
  while (Clock::now() < deadline) {
    pollfd ready{fd.get(), POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (::poll(&ready, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) break;
    const ssize_t got = ::recv(fd.get(), chunk, sizeof chunk, 0);
    if (got <= 0) break;
    reply.append(chunk, static_cast<std::size_t>(got));
  }
  if (reply.empty()) return "<none>";
  return reply.substr(0, reply.find("\r\n"));
}

// Sends one more byte of a header value every 50 ms until the bridge answers or `patience`
// passes; answers the status line, or "<none>".
std::string trickle_until_answered(const base::UniqueFd& fd, std::chrono::milliseconds patience) {
  const auto deadline = Clock::now() + patience;
  while (Clock::now() < deadline) {
    pollfd ready{fd.get(), POLLIN, 0};
    if (::poll(&ready, 1, 50) > 0) return exchange(fd, "", patience);
    if (::send(fd.get(), "x", 1, MSG_NOSIGNAL) != 1) return exchange(fd, "", patience);
  }
  return "<none>";
}

std::string ipc_head(std::string_view headers, std::size_t length) {
  return "POST /ipc HTTP/1.1\r\n" + std::string(headers) + "Content-Type: application/json\r\nContent-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

// Each request is judged on its head: Host and token before any byte of the body is read, and a
// header that the checks read given twice is refused. The refusals come at once, though each
// announces 8 MiB that never follow.
TEST(TestBridge, RequestsAreJudgedOnTheirHead) {
  RunningBridge bridge;
  const std::string host = "Host: " + bridge.host() + "\r\n";
  const std::string token = "X-Kelvane-Token: " + bridge.token() + "\r\n";
  const std::string message = R"({"cmd":"projects_snapshot","args":{}})";
  const std::size_t announced = 8 * 1024 * 1024;
  struct Case {
    std::string name;
    std::string request;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"good", ipc_head(host + token, message.size()) + message, "HTTP/1.1 200 OK"},
      {"no token", ipc_head(host, announced), "HTTP/1.1 401 Unauthorized"},
      {"wrong token", ipc_head(host + "X-Kelvane-Token: " + std::string(48, '0') + "\r\n", announced),
       "HTTP/1.1 401 Unauthorized"},
      {"foreign host", ipc_head("Host: attacker.example:80\r\n" + token, announced), "HTTP/1.1 403 Forbidden"},
      {"host twice, the good one last", ipc_head("Host: attacker.example\r\n" + host + token, announced),
       "HTTP/1.1 400 Bad Request"},
      {"host twice, both good", ipc_head(host + host + token, message.size()) + message, "HTTP/1.1 400 Bad Request"},
      {"token twice", ipc_head(host + token + token, message.size()) + message, "HTTP/1.1 400 Bad Request"},
      {"length twice", ipc_head(host + token + "Content-Length: 0\r\n", message.size()) + message,
       "HTTP/1.1 400 Bad Request"},
  };
  // The refusals come with the headers alone: a bridge that waited for the announced body, which
  // never comes, would answer 408 once the body's wait ran out.
  for (const auto& c : cases) EXPECT_EQ(exchange(bridge.connect(), c.request), c.status) << c.name;
}

// The status line of `request`, sent again while the bridge answers 503: a connection's slot is
// given back a moment after its close, which the other side may read first.
std::string once_a_slot_is_free(const RunningBridge& bridge, std::string_view request) {
  std::string answer;
  testing::eventually([&] {
    answer = exchange(bridge.connect(), request);
    return answer != "HTTP/1.1 503 Service Unavailable";
  }, 60s);
  return answer;
}

// Silent connections and trickled heads are closed after a few seconds, so they cannot hold every
// connection slot for good; a refused sender of a large body never has it kept in memory.
TEST(TestBridge, IdleConnectionsAreClosedAndRefusedBodiesAreNotKept) {
  RunningBridge bridge;
  const std::string good = ipc_head("Host: " + bridge.host() + "\r\nX-Kelvane-Token: " + bridge.token() + "\r\n", 2) + "{}";

  // Together they take all 64 slots.
  std::vector<base::UniqueFd> silent;
  for (int i = 0; i < 63; ++i) silent.push_back(bridge.connect());
  auto trickling = bridge.connect();
  ASSERT_EQ(exchange(trickling, "POST /ipc HTTP/1.1\r\nHost: ", 300ms), "<none>");
  EXPECT_EQ(exchange(bridge.connect(), good), "HTTP/1.1 503 Service Unavailable");
  // The head keeps coming, a byte at a time, and is cut off all the same: its deadline counts from
  // the connection, not from the last byte. A bridge that waited on each byte afresh would never
  // answer, and the trickle would run into its patience.
  EXPECT_EQ(trickle_until_answered(trickling, 60s), "HTTP/1.1 408 Request Timeout");
  for (const auto& fd : silent) EXPECT_EQ(exchange(fd, "", 60s), "HTTP/1.1 408 Request Timeout");
  // The slots are free again once the threads that answered 408 have ended (a moment after the
  // close this side reads): the answer is the command's (an unknown one, as the body is empty).
  EXPECT_EQ(once_a_slot_is_free(bridge, good), "HTTP/1.1 200 OK");

  // Unauthenticated senders of whole 8 MiB bodies, all at once.
  const std::size_t before = bridge.peak_resident();
  const std::string body(8 * 1024 * 1024, 'x');
  std::vector<std::thread> senders;
  for (int i = 0; i < 48; ++i) {
    senders.emplace_back([&] {
      auto fd = bridge.connect();
      const std::string head = ipc_head("Host: " + bridge.host() + "\r\n", body.size());
      ::send(fd.get(), head.data(), head.size(), MSG_NOSIGNAL);
      std::string_view rest = body;
      const auto deadline = Clock::now() + 10s;
      while (!rest.empty() && Clock::now() < deadline) {
        const ssize_t sent = ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
          rest.remove_prefix(static_cast<std::size_t>(sent));
        } else if (errno == EAGAIN) {
          std::this_thread::sleep_for(1ms);
        } else {
          break;  // refused: the bridge closed the connection
        }
      }
    });
  }
  for (auto& sender : senders) sender.join();
  EXPECT_LT(bridge.peak_resident(), before + 64 * 1024 * 1024)
      << "peak " << bridge.peak_resident() / 1024 / 1024 << " MiB, before " << before / 1024 / 1024 << " MiB";
  EXPECT_EQ(once_a_slot_is_free(bridge, good), "HTTP/1.1 200 OK");
}

// One command through /ipc: the envelope the page's shim receives (the bridge answers one request
// per connection and closes it).
nlohmann::json ipc(const RunningBridge& bridge, const nlohmann::json& message) {
  const std::string body = message.dump();
  const auto fd = bridge.connect();
  const std::string request =
      ipc_head("Host: " + bridge.host() + "\r\nX-Kelvane-Token: " + bridge.token() + "\r\n", body.size()) + body;
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    throw std::runtime_error("not sent");
  std::string reply;
  char chunk[65536];
  const auto deadline = Clock::now() + 60s;
  while (Clock::now() < deadline) {
    pollfd ready{fd.get(), POLLIN, 0};
    if (::poll(&ready, 1, 1000) < 0) break;
    const ssize_t got = ::recv(fd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (got == 0) break;
    if (got > 0) reply.append(chunk, static_cast<std::size_t>(got));
  }
  const auto start = reply.find("\r\n\r\n");
  if (start == std::string::npos) throw std::runtime_error("no answer: " + reply);
  return nlohmann::json::parse(reply.substr(start + 4));
}

// The window's restart road: the port list shows a recognised server as restartable,
// recovery_restart replaces it under the bridge as supervisor, recovery_status reads the result.
TEST(TestBridge, RestartsARecognisedServerThroughIpc) {
  RunningBridge bridge;
  testing::TempDir dir;
  const auto project = dir.make_dir("bridge-app");
  dir.write("bridge-app/package.json", R"({"name": "bridge-app", "scripts": {"dev": "python3 serve.py"}})");
  // The first run binds port 0 and writes the port it got into the file, which the relaunch binds.
  dir.write("bridge-app/port", "0");
  dir.write("bridge-app/serve.py", R"PY(import os, socket
here = os.path.dirname(os.path.abspath(__file__))
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', int(open(os.path.join(here, 'port')).read())))
s.listen(16)
with open(os.path.join(here, 'port.new'), 'w') as f:
    f.write(str(s.getsockname()[1]))
os.replace(os.path.join(here, 'port.new'), os.path.join(here, 'port'))
while True:
    s.accept()[0].close()
)PY");
  auto server = platform::ChildProcess::spawn({.program = "/usr/bin/python3",
                                           .argv = {"python3", (project / "serve.py").string()},
                                           .environment = platform::current_environment(),
                                           .cwd = project.string(),
                                           .stdin_mode = platform::Stdio::Null,
                                           .stdout_mode = platform::Stdio::Null,
                                           .stderr_mode = platform::Stdio::Null,
                                           .grouping = platform::Grouping::OwnGroup});
  ASSERT_TRUE(server) << server.error();
  const auto pid = static_cast<std::uint32_t>(server->pid());
  std::uint16_t port = 0;
  ASSERT_TRUE(testing::eventually([&] {
    std::ifstream in(project / "port");
    return in >> port && port != 0;
  }, 60s)) << "the server never reported its port";

  nlohmann::json entry;
  ASSERT_TRUE(testing::eventually([&] {
    const auto scanned = ipc(bridge, {{"cmd", "scan_ports"}, {"args", {{"recordHistory", false}}}});
    for (const auto& item : scanned["value"])
      if (item["pid"] == pid && item["port"] == port && item["restartable"] == true && !item["launch"]["projectId"].is_null())
        entry = item;
    return !entry.is_null();
  }, 60s)) << "the server never showed as restartable";

  const auto restarted = ipc(bridge, {{"cmd", "recovery_restart"},
                                      {"args",
                                       {{"id", entry["launch"]["id"]},
                                        {"identity", {{"pid", pid}, {"startedAt", entry["startedAt"]}}},
                                        {"port", port},
                                        {"force", false}}}});
  ASSERT_EQ(restarted["ok"], true) << restarted.dump();
  const auto fresh = restarted["value"]["newPid"].get<std::uint32_t>();
  EXPECT_EQ(restarted["value"]["state"], "RUNNING");
  EXPECT_NE(fresh, pid);
  const auto status = ipc(bridge, {{"cmd", "recovery_status"}, {"args", {{"id", entry["launch"]["id"]}}}});
  EXPECT_EQ(status["value"]["state"], "RUNNING") << status.dump();
  EXPECT_EQ(status["value"]["newPid"], fresh);
  // The relaunch supervisor, started again from the bridge's own executable, shows in the process
  // table as that program, by its path and by its name.
  const auto supervisor = testing::proc_stat(static_cast<pid_t>(fresh));
  ASSERT_TRUE(supervisor);
  const std::string program = std::filesystem::canonical(KELVANE_TEST_BRIDGE).string();
  EXPECT_EQ(testing::command_line_of(supervisor->parent), (std::vector<std::string>{program, "--recovery-supervise"}));
  EXPECT_EQ(testing::name_of(supervisor->parent), std::filesystem::path(program).filename().string().substr(0, 15));
  if (testing::running(static_cast<pid_t>(fresh))) ::kill(static_cast<pid_t>(fresh), SIGKILL);
}

// The bridge serves the capture socket in a directory of its own, never the user's /tmp one. The
// socket refuses root: run as root (as CI runs), the snapshot says so as its connection error and
// switching on is refused; run as anyone else, it connects.
TEST(TestBridge, TheSnapshotShowsWhyCapturesCannotArrive) {
  testing::TempDir data;
  auto environment = platform::current_environment();
  platform::set_variable(environment, "XDG_DATA_HOME", data.path().string());
  testing::BridgeProcess bridge({KELVANE_TEST_BRIDGE}, environment);
  const auto snapshot = bridge.invoke("autopilot_snapshot");
  ASSERT_TRUE(snapshot["ok"]) << snapshot.dump();
  EXPECT_FALSE(snapshot["value"]["enabled"]);
  const auto enabled = bridge.invoke("autopilot_enable", {{"enabled", true}});
  if (::geteuid() == 0) {
    EXPECT_EQ(snapshot["value"]["connectionError"], autopilot::ipc::kRootRefused);
    EXPECT_EQ(enabled["error"], "Shell integration is unavailable. See the connection status in Autopilot.");
  } else {
    EXPECT_TRUE(snapshot["value"]["connectionError"].is_null()) << snapshot.dump();
    EXPECT_TRUE(enabled["ok"]) << enabled.dump();
  }
}

}  // namespace
}  // namespace kelvane::bridge
