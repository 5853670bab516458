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

// The verification the fixture gives the service: a minute for a relaunch to hold its ports, since
// a python server may take that long to start on a busy machine. A test of the deadline itself
// passes the service's own numbers (`Numbers{}`).
inline const port_waits::Numbers kBusyMachineVerification{.wait = std::chrono::minutes(1)};

struct ServeFixture {
  kelvane::testing::TempDir dir;
  fs::path project;
  app::Services services;
  std::shared_ptr<projects::ProjectEngine> engine;
  std::shared_ptr<Recovery> recovery;
  std::optional<platform::ChildProcess> server;
  std::vector<std::uint32_t> stray;  // pids to kill at the end besides those in the project

  explicit ServeFixture(port_waits::Numbers verification = kBusyMachineVerification);
  // Stops every process that runs in the project directory (relaunched servers and their
  // helpers too, whatever the test learnt of them), then the pids in `stray`.
  ~ServeFixture();

  // Lines of key=value: tcp=P (listen on P; tcp=0 on a port the kernel hands out, which the
  // server then writes back as tcp=P, so a relaunch binds it again), udp=1 (also bind UDP P),
  // exit=1 (exit at once), trap=1 (ignore SIGTERM), helper=FILE (on SIGTERM hand the port to a
  // detached helper, its pid written to FILE, then exit), delay=MS (before listening),
  // say=TEXT (print TEXT as a line at start; one line for each say).
  void behave(const std::string& lines);
  // The port the behaviour names now: 0 until a server reported the one it bound for tcp=0.
  std::uint16_t behaviour_port() const;
  struct Listening {
    std::uint32_t pid = 0;
    std::uint16_t port = 0;
  };
  // Starts the server with `interpreter` and waits until it listens on the behaviour's port.
  Listening start(const std::string& interpreter = kPython);
  // The entry of `pid` on `port` as the interface sees it: cached projects, then launch contexts.
  std::optional<records::PortEntry> shown(std::uint32_t pid, std::uint16_t port);
  // The pid listening on `port` over TCP in a fresh scan, if any.
  std::optional<std::uint32_t> listener(std::uint16_t port);
};

// The port the behaviour file in `directory` names: 0 until its server wrote back the one it bound.
std::uint16_t behaviour_port_in(const fs::path& directory);

namespace detail {

inline constexpr const char* kServer = R"PY(import os, signal, socket, subprocess, sys, time
here = os.path.dirname(os.path.abspath(__file__))
conf = {}
said = []
for line in open(os.path.join(here, 'behaviour')):
    if '=' in line:
        key, value = line.strip().split('=', 1)
        conf[key] = value
        if key == 'say':
            said.append(value)
for text in said:
    print(text, flush=True)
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
if port == 0:
    port = sockets[0].getsockname()[1]
if conf.get('udp'):
    sockets.append(bound(socket.SOCK_DGRAM))
if conf['tcp'] == '0':
    kept = ''.join(line for line in open(os.path.join(here, 'behaviour')) if not line.startswith('tcp='))
    open(os.path.join(here, 'behaviour.new'), 'w').write('tcp=%d\n%s' % (port, kept))
    os.replace(os.path.join(here, 'behaviour.new'), os.path.join(here, 'behaviour'))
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

inline ServeFixture::ServeFixture(port_waits::Numbers verification) {
  project = dir.make_dir("web-app");
  dir.write("web-app/package.json", R"({"name": "web-app", "scripts": {"dev": "python3 serve.py"}})");
  dir.write("web-app/serve.py", detail::kServer);
  if (auto registered = app::register_scanner(services); !registered) throw std::runtime_error(registered.error());
  engine = projects::ProjectEngine::create(dir.path() / "recent-projects.json");
  recovery = Recovery::create(dir.path() / "port-timeline.sqlite", services.scanner.get(), engine,
                              {.supervisor = {.path = KELVANE_BINARY}, .verification = verification});
}

inline ServeFixture::~ServeFixture() {
  std::error_code error;
  for (const auto& process : fs::directory_iterator("/proc", error)) {
    const auto name = process.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto cwd = fs::read_symlink(process.path() / "cwd", error).string();
    if (error || (cwd != project.string() && !cwd.starts_with(project.string() + "/"))) continue;
    if (const auto pid = std::stoi(name); pid > 1 && pid != ::getpid()) ::kill(pid, SIGKILL);
  }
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

inline std::uint16_t behaviour_port_in(const fs::path& directory) {
  std::ifstream in(directory / "behaviour");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("tcp=")) return static_cast<std::uint16_t>(std::stoul(line.substr(4)));
  return 0;
}

inline std::uint16_t ServeFixture::behaviour_port() const { return behaviour_port_in(project); }

inline ServeFixture::Listening ServeFixture::start(const std::string& interpreter) {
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
  std::uint16_t port = 0;
  if (!kelvane::testing::eventually([&] { return (port = behaviour_port()) != 0 && listener(port) == pid; },
                                    std::chrono::seconds(60)))
    throw std::runtime_error("the server did not listen");
  return {pid, port};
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

inline std::optional<std::uint32_t> parent_of(std::uint32_t pid) {
  const auto facts = platform::current().process_facts(pid);
  if (!facts) return std::nullopt;
  return facts->parentPid;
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
  fixture.behave("tcp=0\n" + behaviour);
  const auto listening = fixture.start(interpreter);
  started.pid = listening.pid;
  started.port = listening.port;
  std::optional<records::PortEntry> entry;
  EXPECT_TRUE(kelvane::testing::eventually([&] {
    entry = fixture.shown(started.pid, started.port);
    return entry && entry->launch && entry->launch->projectId;
  }, std::chrono::seconds(60)));
  if (!entry || !entry->launch) throw std::runtime_error("the server was not recognised");
  EXPECT_TRUE(entry->restartable) << entry->restartReason;
  started.id = entry->launch->id;
  return started;
}

}  // namespace kelvane::recovery::testing
