#pragma once
// A development server that launch recognition knows (`python3 <dir>/serve.py`) in a project of
// its own, whose behaviour comes from a file beside it, so a relaunch can behave differently, and
// the recovery service that restarts it with the real scanner and the real supervisor.
#include <signal.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/services.hpp"
#include "platform/child_process.hpp"
#include "platform/environment.hpp"
#include "recovery/service.hpp"
#include "support/temp_dir.hpp"
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fstream>
#include <stdexcept>
#include "app/setup.hpp"
#include "base/unique_fd.hpp"
#include "capture/launch_context.hpp"
#include "platform/platform.hpp"
#include "process/inspector.hpp"
#include <gtest/gtest.h>
#include "support/process_probe.hpp"

namespace kelvane::recovery::testing {

namespace fs = std::filesystem;

inline constexpr const char* kPython = "/usr/bin/python3";

// A loopback TCP port nobody uses at this moment.
std::uint16_t unused_port();

struct ServeFixture {
  kelvane::testing::TempDir dir;
  fs::path project;
  app::Services services;
  std::shared_ptr<projects::ProjectEngine> engine;
  std::shared_ptr<Recovery> recovery;
  std::optional<platform::ChildProcess> server;
  std::vector<std::uint32_t> stray;  // pids to kill at the end: relaunches and helpers

  ServeFixture();
  ~ServeFixture();

  // Lines of key=value: tcp=P (listen on P), udp=1 (also bind UDP P), exit=1 (exit at once),
  // trap=1 (ignore SIGTERM), helper=FILE (on SIGTERM hand the port to a detached helper, its pid
  // written to FILE, then exit), delay=MS (before listening).
  void behave(const std::string& lines);
  // Starts the server with `interpreter` and waits until it listens on `port`.
  std::uint32_t start(std::uint16_t port, const std::string& interpreter = kPython);
  // The entry of `pid` on `port` as the interface sees it: cached projects, then launch contexts.
  std::optional<records::PortEntry> shown(std::uint32_t pid, std::uint16_t port);
  // The pid listening on `port` over TCP in a fresh scan, if any.
  std::optional<std::uint32_t> listener(std::uint16_t port);
};

namespace detail {

inline constexpr const char* kServer = R"PY(import os, signal, socket, subprocess, sys, time
here = os.path.dirname(os.path.abspath(__file__))
conf = {}
for line in open(os.path.join(here, 'behaviour')):
    if '=' in line:
        key, value = line.strip().split('=', 1)
        conf[key] = value
if conf.get('exit'):
    sys.exit(3)
time.sleep(int(conf.get('delay', '0')) / 1000)
port = int(conf['tcp'])
def bound(kind):
    s = socket.socket(socket.AF_INET, kind)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(('127.0.0.1', port))
    return s
sockets = [bound(socket.SOCK_STREAM)]
sockets[0].listen(16)
if conf.get('udp'):
    sockets.append(bound(socket.SOCK_DGRAM))
HELPER = '''import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', int(sys.argv[1])))
s.listen(1)
open(sys.argv[2], 'w').write('ready')
time.sleep(60)
'''
def reclaim(signum, frame):
    for s in sockets:
        s.close()
    ready = conf['helper'] + '.ready'
    helper = subprocess.Popen([sys.executable, '-c', HELPER, str(port), ready], start_new_session=True)
    open(conf['helper'], 'w').write(str(helper.pid))
    while not os.path.exists(ready):
        time.sleep(0.01)
    time.sleep(0.2)
    os._exit(0)
if conf.get('trap'):
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
elif conf.get('helper'):
    signal.signal(signal.SIGTERM, reclaim)
while True:
    connection, _ = sockets[0].accept()
    connection.sendall(b'ok')
    connection.close()
)PY";

}  // namespace detail

inline std::uint16_t unused_port() {
  base::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("no free port");
  socklen_t size = sizeof address;
  ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(address.sin_port);
}

inline ServeFixture::ServeFixture() {
  project = dir.make_dir("web-app");
  dir.write("web-app/package.json", R"({"name": "web-app", "scripts": {"dev": "python3 serve.py"}})");
  dir.write("web-app/serve.py", detail::kServer);
  if (auto registered = app::register_scanner(services); !registered) throw std::runtime_error(registered.error());
  engine = projects::ProjectEngine::create(dir.path() / "recent-projects.json");
  recovery = Recovery::create(dir.path() / "port-timeline.sqlite", services.scanner.get(), engine,
                              {.path = KELVANE_BINARY});
}

inline ServeFixture::~ServeFixture() {
  for (const auto pid : stray)
    if (pid > 1 && kelvane::testing::running(static_cast<pid_t>(pid))) ::kill(static_cast<pid_t>(pid), SIGKILL);
  if (server) {
    server->kill(SIGKILL);
    (void)server->wait();
  }
}

// Stops the fixture's first server and forgets it.
inline void stop_server(ServeFixture& fixture) {
  fixture.server->kill(SIGTERM);
  (void)fixture.server->wait();
  fixture.server.reset();
}

// The context as the service answers for it now.
inline records::DisplayLaunchContext context_of(ServeFixture& fixture, const std::string& id) {
  auto context = fixture.recovery->context(id);
  if (!context) throw std::runtime_error(context.error());
  return *context;
}

inline void ServeFixture::behave(const std::string& lines) {
  std::ofstream(project / "behaviour", std::ios::trunc) << lines;
}

inline std::uint32_t ServeFixture::start(std::uint16_t port, const std::string& interpreter) {
  platform::SpawnRequest request;
  request.program = interpreter;
  request.argv = {interpreter, (project / "serve.py").string()};
  for (const auto& [name, value] : platform::current_environment_by_name().variables)
    request.environment.push_back(name + "=" + value);
  request.cwd = project.string();
  request.grouping = platform::Grouping::OwnGroup;
  auto child = platform::ChildProcess::spawn(request);
  if (!child) throw std::runtime_error(child.error());
  server.emplace(std::move(*child));
  const auto pid = static_cast<std::uint32_t>(server->pid());
  if (!kelvane::testing::eventually([&] { return listener(port) == pid; }, std::chrono::seconds(10)))
    throw std::runtime_error("the server did not listen");
  return pid;
}

inline std::optional<records::PortEntry> ServeFixture::shown(std::uint32_t pid, std::uint16_t port) {
  std::vector<records::PortEntry> entries;
  {
    auto scanner = services.scanner.get()->lock();
    auto scanned = (*scanner)->scan_fresh();
    if (!scanned) return std::nullopt;
    entries = std::move(*scanned);
  }
  // What the project worker reads for the interface before a launch can be recognised.
  process::inspector::refresh_for_action(entries);
  engine->resolve(entries, false);
  engine->enrich(entries, false);
  recovery->enrich(entries);
  for (auto& entry : entries)
    if (entry.pid == pid && entry.port == port && entry.protocol == "TCP") return entry;
  return std::nullopt;
}

inline std::optional<std::uint32_t> ServeFixture::listener(std::uint16_t port) {
  auto scanner = services.scanner.get()->lock();
  auto scanned = (*scanner)->scan_fresh();
  if (!scanned) return std::nullopt;
  for (const auto& entry : *scanned)
    if (entry.port == port && entry.protocol == "TCP" && entry.pid) return entry.pid;
  return std::nullopt;
}

inline records::ProcessIdentity identity_of(std::uint32_t pid) {
  const auto facts = platform::current().process_facts(pid);
  if (!facts) throw std::runtime_error("no facts");
  return {pid, facts->startSecond};
}

// A recognised server on a fresh port, with the context id the interface would act on.
struct Started {
  std::uint16_t port = 0;
  std::uint32_t pid = 0;
  std::string id;
};

inline Started start_recognised(ServeFixture& fixture, const std::string& behaviour,
                                const std::string& interpreter = kPython) {
  Started started;
  started.port = unused_port();
  fixture.behave("tcp=" + std::to_string(started.port) + "\n" + behaviour);
  started.pid = fixture.start(started.port, interpreter);
  std::optional<records::PortEntry> entry;
  EXPECT_TRUE(kelvane::testing::eventually([&] {
    entry = fixture.shown(started.pid, started.port);
    return entry && entry->launch && entry->launch->projectId;
  }, std::chrono::seconds(10)));
  if (!entry || !entry->launch) throw std::runtime_error("the server was not recognised");
  EXPECT_TRUE(entry->restartable) << entry->restartReason;
  started.id = entry->launch->id;
  return started;
}

}  // namespace kelvane::recovery::testing
