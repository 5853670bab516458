// wrapper_bench: what the shell wrapper costs a development command.
//
//   wrapper_bench [--compare]
//   1. `detector::detect` on 32 KiB of coloured server output that ends in a port clash, beside
//      `clean_output` of the same text (target: detect at most 1 ms);
//   2. the wall time `kelvane --autopilot-run true` adds over a direct `true` in the same run, with
//      no capture server (target at most 15 ms) and with an idle one (target at most 50 ms), and
//      how much of it is the executable's own start (`kelvane --autopilot-run` with no command),
//      and the same wrapper code started from this benchmark's executable, which does not load the
//      window's libraries (`wrapper_bench --run true`).
//
// Part 2 needs a non-root user and a /tmp of its own: run as root, the benchmark runs that part of
// itself as uid 65534 through tests/autopilot/run-private-tmp, from copies of itself and of the
// executable staged under /var/tmp (a build under /tmp is hidden there).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "autopilot/detector.hpp"
#include "autopilot/ipc_server.hpp"
#include "autopilot/wrapper.hpp"
#include "capture/output_text.hpp"
#include "platform/child_process.hpp"
#include "platform/environment.hpp"
#include "support/private_tmp.hpp"
#include "support/stats.hpp"

namespace {

using kelvane::bench::Clock;
using kelvane::bench::median;
using kelvane::bench::milliseconds;
using kelvane::bench::self_path;
namespace autopilot = kelvane::autopilot;
namespace platform = kelvane::platform;

constexpr int kDetectRounds = 200;
constexpr int kRunRounds = 40;
constexpr double kDetectTarget = 1.0;
constexpr double kNoServerTarget = 15.0;
constexpr double kIdleServerTarget = 50.0;

std::string server_output() {
  std::string text;
  int line = 0;
  while (text.size() < 32 * 1024 - 200) {
    text += "\x1b[2m12:00:0" + std::to_string(line % 10) + "\x1b[22m \x1b[36m[vite]\x1b[39m hmr update /src/page" +
            std::to_string(line) + ".tsx, port 5173 idle\r\n";
    ++line;
  }
  text += "Error: listen EADDRINUSE: address already in use 127.0.0.1:5173\n    at Server.setupListenHandle\n";
  return text;
}

int compare_detection() {
  const std::string text = server_output();
  std::vector<double> detect_times, clean_times;
  std::optional<std::uint16_t> port;
  for (int round = 0; round < kDetectRounds; ++round) {
    auto start = Clock::now();
    port = autopilot::detector::detect(text, true);
    detect_times.push_back(milliseconds(Clock::now() - start));
    start = Clock::now();
    const std::string cleaned = kelvane::capture::clean_output(text);
    clean_times.push_back(milliseconds(Clock::now() - start));
    if (cleaned.empty()) return 1;
  }
  const double detect_median = median(detect_times);
  std::printf("detect on %zu bytes: median %.3f ms (port %u; target <= %.1f ms: %s)\n", text.size(), detect_median,
              port.value_or(0), kDetectTarget, detect_median <= kDetectTarget ? "met" : "MISSED");
  std::printf("clean_output of the same text: median %.3f ms\n", median(clean_times));
  return detect_median <= kDetectTarget && port == 5173 ? 0 : 1;
}

double run_once(const std::vector<std::string>& argv) {
  platform::SpawnRequest request;
  request.program = argv.front();
  request.argv = argv;
  request.environment = platform::current_environment();
  const auto start = Clock::now();
  auto child = platform::ChildProcess::spawn(request);
  if (!child) throw std::runtime_error(child.error());
  (void)child->wait();
  return milliseconds(Clock::now() - start);
}

struct Medians {
  double direct = 0, wrapped = 0, start_only = 0, light = 0;
};

Medians time_runs(const std::string& kelvane) {
  std::vector<double> direct, wrapped, start_only, light;
  const std::vector<std::string> plain = {"/usr/bin/true"};
  const std::vector<std::string> through = {kelvane, "--autopilot-run", "--", "true"};
  const std::vector<std::string> usage = {kelvane, "--autopilot-run"};
  const std::vector<std::string> lighter = {self_path(), "--run", "--", "true"};
  for (int i = 0; i < 3; ++i) run_once(through);  // page cache warm
  for (int round = 0; round < kRunRounds; ++round) {
    direct.push_back(run_once(plain));
    wrapped.push_back(run_once(through));
    start_only.push_back(run_once(usage));
    light.push_back(run_once(lighter));
  }
  return {median(direct), median(wrapped), median(start_only), median(light)};
}

class IdleEngine final : public autopilot::ipc::CaptureEngine {
 public:
  std::expected<std::string, std::string> register_capture(const kelvane::capture::Capture&) override {
    return "conflict";
  }
  std::expected<std::string, std::string> observe_launch(const kelvane::capture::Capture&,
                                                         const kelvane::records::ProcessIdentity&) override {
    return "launch";
  }
};

// Prints what kv added in one setting; whether the target was met.
bool report(const char* setting, const Medians& medians, double target) {
  const double added = medians.wrapped - medians.direct;
  std::printf("true: median %.2f ms; kv true, %s: median %.2f ms; the executable's start alone: %.2f ms\n",
              medians.direct, setting, medians.wrapped, medians.start_only);
  std::printf("added by kv, %s: %.2f ms, of which the executable's start %.2f ms (target <= %.0f ms: %s)\n", setting,
              added, medians.start_only - medians.direct, target, added <= target ? "met" : "MISSED");
  std::printf("added by the same wrapper without the window's libraries, %s: %.2f ms\n", setting,
              medians.light - medians.direct);
  return added <= target;
}

// As an unprivileged user with /tmp to itself.
int compare_wrapper(const std::string& kelvane) {
  bool met = report("no server", time_runs(kelvane), kNoServerTarget);
  auto server = autopilot::ipc::start_in("/tmp", std::make_shared<IdleEngine>());
  if (!server) {
    std::printf("capture server: %s\n", server.error().c_str());
    return 1;
  }
  met = report("idle server", time_runs(kelvane), kIdleServerTarget) && met;
  return met ? 0 : 1;
}

int compare() {
  int failed = compare_detection();
  if (::geteuid() != 0) return compare_wrapper(KELVANE_BINARY) | failed;
  return failed | kelvane::bench::run_self_in_private_tmp(KELVANE_PRIVATE_TMP_RUNNER, {"--wrapper"}, {KELVANE_BINARY});
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "--wrapper") return compare_wrapper(kelvane::bench::beside_self("kelvane", KELVANE_BINARY));
    if (mode == "--run") {
      const int code = autopilot::wrapper::run(std::vector<std::string>(argv + 2, argv + argc));
      std::fflush(nullptr);
      std::_Exit(code);
    }
    if (mode == "--compare" || mode.empty()) return compare();
    std::fprintf(stderr, "usage: wrapper_bench [--compare]\n");
    return 2;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "wrapper_bench: %s\n", error.what());
    return 1;
  }
}
