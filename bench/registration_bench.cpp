// registration_bench: how long a port conflict takes from the shell wrapper's request to the
// engine's reply, with 200 listeners of 20 projects on the machine.
//
//   registration_bench [--compare] [rounds]
//   The real capture server and conflict engine, with the recovery service and the project engine,
//   serve /tmp; the benchmark sends the conflict over the socket as the wrapper does (the same
//   client code) and times the reply. Registration runs on the capture server thread: a scan, its
//   process details and the bind tests of the alternative, then the recovery service's fresh scan
//   (process details again, synchronous project resolve). Printed beside each other:
//   1. warm: project and process caches filled; the median, p95 and worst of `rounds` (default 30)
//      registrations (target: p95 at most 500 ms and at most 2x the median of Recovery::scan, which
//      is timed in the same run);
//   2. with the project worker mid-pass: its caches just dropped and all 200 entries queued, so
//      registration waits for the worker's resolve;
//   3. cold: new services for each of 8 rounds, nothing cached; how many of those took longer than
//      the wrapper waits (5 s) while the conflict was still recorded.
//   Run as root, it runs itself as uid 65534 in a /tmp of its own (tests/autopilot/run-private-tmp),
//   as the socket refuses root. --compare fails when the target is missed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/services.hpp"
#include "app/setup.hpp"
#include "autopilot/engine.hpp"
#include "autopilot/ipc_client.hpp"
#include "autopilot/ipc_protocol.hpp"
#include "autopilot/ipc_server.hpp"
#include "capture/port_free.hpp"
#include "platform/child_process.hpp"
#include "platform/platform.hpp"
#include "process/inspector.hpp"
#include "recovery/service.hpp"
#include "support/child_fleet.hpp"
#include "support/private_tmp.hpp"
#include "support/stats.hpp"

namespace {

namespace fs = std::filesystem;
using kelvane::bench::Clock;
using kelvane::bench::median;
using kelvane::bench::milliseconds;
using kelvane::bench::percentile;
namespace autopilot = kelvane::autopilot;
namespace base = kelvane::base;

constexpr int kListeners = 200;
constexpr int kProjects = 20;
constexpr int kColdRounds = 8;
constexpr double kTargetMs = 500;

// A block of kListeners free loopback ports with room above for alternatives.
std::uint16_t free_block() {
  for (unsigned start = 30'000 + static_cast<unsigned>(::getpid() % 1000) * 20;; start += 250) {
    if (start + kListeners + 10 > 65'000) start = 30'000;
    bool free = true;
    for (unsigned port = start; free && port < start + kListeners + 3; ++port)
      free = kelvane::capture::port_free(static_cast<std::uint16_t>(port), {});
    if (free) return static_cast<std::uint16_t>(start);
  }
}

struct Engine {
  kelvane::app::Services services;
  std::shared_ptr<autopilot::Autopilot> autopilot;
  std::unique_ptr<autopilot::ipc::CaptureServer> server;
};

std::unique_ptr<Engine> start_engine(const fs::path& data) {
  auto engine = std::make_unique<Engine>();
  if (!kelvane::app::register_scanner(engine->services)) throw std::runtime_error("no scanner");
  auto projects = kelvane::projects::ProjectEngine::create(data / "recent-projects.json");
  engine->services.projects.set(projects);
  auto recovery =
      kelvane::recovery::Recovery::create(data / "port-timeline.sqlite", engine->services.scanner.get(), projects);
  engine->services.recovery.set(recovery);
  engine->autopilot = autopilot::Autopilot::create(engine->services.scanner.get(), "", recovery);
  auto server = autopilot::ipc::start_in("/tmp", engine->autopilot);
  if (!server) throw std::runtime_error(server.error());
  engine->server = std::move(*server);
  if (auto on = engine->autopilot->enable(true); !on) throw std::runtime_error(on.error());
  return engine;
}

// One conflict sent the wrapper's way: milliseconds to the reply, and the reply.
std::pair<double, std::expected<std::string, std::string>> register_once(const kelvane::capture::Capture& capture,
                                                                         const std::string& socket) {
  const auto start = Clock::now();
  auto reply = autopilot::ipc::send(capture, std::nullopt, socket);
  return {milliseconds(Clock::now() - start), std::move(reply)};
}

void print(const char* what, const std::vector<double>& samples) {
  std::printf("%s: median %.1f ms, p95 %.1f ms, worst %.1f ms (%zu registrations)\n", what, median(samples),
              percentile(samples, 0.95), percentile(samples, 1.0), samples.size());
}

// In a fleet child: listens on the first port of the block no earlier child took, from the
// directory of its project.
void listen_in_block(std::uint16_t first_port, const fs::path& code) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  for (int index = 0; index < kListeners; ++index) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(first_port + index));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) continue;
    if (::listen(fd, 16) != 0 || ::chdir((code / ("site-" + std::to_string(index % kProjects))).c_str()) != 0)
      ::_exit(2);
    return;
  }
  ::_exit(2);
}

int measure(int rounds, bool compare) {
  const fs::path root = fs::path("/tmp") / ("kelvane-registration-" + std::to_string(::getpid()));
  const fs::path code = root / "code";
  for (int project = 0; project < kProjects; ++project) {
    const fs::path dir = code / ("site-" + std::to_string(project));
    fs::create_directories(dir);
    std::ofstream(dir / "package.json") << R"({"name":"site","dependencies":{"vite":"5"}})";
  }
  const std::uint16_t first_port = free_block();
  // Forked before any thread starts.
  kelvane::bench::ChildFleet fleet(kListeners, [&] { listen_in_block(first_port, code); });

  kelvane::capture::Capture capture;
  capture.argv = {"vite", "--port", std::to_string(first_port)};
  capture.executable = "/bin/sh";
  capture.cwd = (code / "site-0").string();
  capture.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", "/tmp"}};
  capture.error = "Error: listen EADDRINUSE: address already in use 127.0.0.1:" + std::to_string(first_port) + "\n";
  capture.exitCode = 1;
  const auto socket = autopilot::ipc::socket_path_in("/tmp", kelvane::platform::current().effective_uid());
  if (!socket) throw std::runtime_error(socket.error());

  std::vector<double> warm, scans, mid_pass;
  int refused = 0;
  {
    fs::create_directories(root / "warm");
    auto engine = start_engine(root / "warm");
    auto recovery = engine->services.recovery.get();
    auto projects = engine->services.projects.get();
    // Warm: every owner's details and project resolved once, as after the page's first polls.
    if (auto scanned = recovery->scan(); !scanned) throw std::runtime_error(scanned.error());
    (void)register_once(capture, *socket);
    for (int round = 0; round < rounds; ++round) {
      auto [took, reply] = register_once(capture, *socket);
      if (!reply) ++refused;
      warm.push_back(took);
      const auto start = Clock::now();
      auto scanned = recovery->scan();
      scans.push_back(milliseconds(Clock::now() - start));
      if (!scanned) throw std::runtime_error(scanned.error());
    }
    // The worker mid-pass: its caches dropped and every entry queued just before the conflict.
    for (int round = 0; round < rounds / 3 + 1; ++round) {
      auto entries = (*engine->services.scanner.get()->lock())->scan();
      if (!entries) throw std::runtime_error(entries.error());
      (void)projects->invalidate();
      projects->enrich(*entries, true);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      auto [took, reply] = register_once(capture, *socket);
      if (!reply) ++refused;
      mid_pass.push_back(took);
    }
  }

  std::vector<double> cold;
  int past_wrapper = 0;
  for (int round = 0; round < kColdRounds; ++round) {
    const fs::path data = root / ("cold-" + std::to_string(round));
    fs::create_directories(data);
    kelvane::process::inspector::explicit_retry();
    auto engine = start_engine(data);
    auto [took, reply] = register_once(capture, *socket);
    cold.push_back(took);
    if (took > std::chrono::duration<double, std::milli>(autopilot::ipc::kClientReadLimit).count()) {
      const auto snapshot = engine->autopilot->snapshot();
      if (snapshot && !snapshot->conflicts.empty()) ++past_wrapper;
    } else if (!reply) {
      ++refused;
    }
  }

  std::printf("%d listeners of %d projects on ports %u-%u, conflict on %u\n", kListeners, kProjects, first_port,
              first_port + kListeners - 1, first_port);
  print("registration, warm", warm);
  std::printf("Recovery::scan, warm: median %.1f ms\n", median(scans));
  print("registration, project worker mid-pass", mid_pass);
  print("registration, cold", cold);
  std::printf("cold registrations past the wrapper's %lld s with the conflict still recorded: %d of %d\n",
              static_cast<long long>(autopilot::ipc::kClientReadLimit.count()), past_wrapper, kColdRounds);
  if (refused > 0) std::printf("refused registrations: %d\n", refused);
  const double p95 = percentile(warm, 0.95);
  const double limit = std::min(kTargetMs, 2 * median(scans));
  const bool met = p95 <= limit && refused == 0;
  std::printf("warm p95 %.1f ms (target <= %.0f ms and <= 2x the scan median, %.1f ms: %s)\n", p95, kTargetMs,
              2 * median(scans), met ? "met" : "MISSED");
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return met || !compare ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    std::vector<std::string> args(argv + 1, argv + argc);
    const bool inside = !args.empty() && args.front() == "--inside";
    if (inside) args.erase(args.begin());
    const bool compare = !args.empty() && args.front() == "--compare";
    if (compare) args.erase(args.begin());
    const int rounds = args.empty() ? 30 : std::max(3, std::atoi(args.front().c_str()));
    if (inside || ::geteuid() != 0) return measure(rounds, compare);
    // The socket refuses root: as uid 65534 with /tmp to itself.
    std::vector<std::string> again = {"--inside"};
    if (compare) again.push_back("--compare");
    again.push_back(std::to_string(rounds));
    return kelvane::bench::run_self_in_private_tmp(KELVANE_PRIVATE_TMP_RUNNER, again);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "registration_bench: %s\n", error.what());
    return 1;
  }
}
