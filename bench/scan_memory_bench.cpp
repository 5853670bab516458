// scan_memory_bench: the resident memory of the application when many scan_ports calls arrive at
// once, against one call alone and against `ss -Hltnp` + `ss -Haunp`, what a user would otherwise
// run. The application is the real wiring with its set-up step (timeline and project engine on a
// data directory of its own); 50 processes hold 20 loopback listeners each.
//
//   scan_memory_bench [--compare] [callers]   50 callers unless told otherwise; prints the peak
//                                             resident memory of one call, of the burst and what
//                                             stays after it. Fails when the burst's peak is more
//                                             than 1.5 times one call's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/application.hpp"
#include "commands/table.hpp"
#include "support/bench_loop.hpp"
#include "support/child_fleet.hpp"
#include "support/stats.hpp"

namespace {

using kelvane::bench::Clock;

constexpr int kOwners = 50;
constexpr int kListenersPerOwner = 20;
constexpr double kAllowedRatio = 1.5;

using kelvane::bench::BenchLoop;

struct NoEvents final : kelvane::app::EventSink {
  void emit(std::string_view, std::string) override {}
};

// A line of /proc/self/status ("VmHWM", "VmRSS") in MiB.
double status_mib(const std::string& key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(key + ":")) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  return 0;
}

// Starts the peak over from what is resident now.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }


// The largest resident size of `ss` for the same question, in MiB.
double ss_peak_mib() {
  double peak = 0;
  for (const char* command : {"ss -Hltnp >/dev/null", "ss -Haunp >/dev/null"}) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    if (pid > 0 && ::wait4(pid, &status, 0, &usage) == pid) peak = std::max(peak, usage.ru_maxrss / 1024.0);
  }
  return peak;
}

}  // namespace

int main(int argc, char** argv) {
  int callers = 50;
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) != "--compare") callers = std::max(2, std::atoi(argv[i]));

  kelvane::bench::ChildFleet owners(kOwners, [] { kelvane::bench::hold_loopback_listeners(kListenersPerOwner); });
  // Measured while this process is still small: a forked child starts with the parent's pages
  // counted as its own.
  const double ss_peak = ss_peak_mib();

  char pattern[] = "/tmp/kelvane-scan-memory-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::filesystem::path data_home = pattern;
  ::setenv("XDG_DATA_HOME", pattern, 1);

  BenchLoop loop;
  auto application = kelvane::app::Application::start(loop, kelvane::commands::command_table());
  if (!application) return 1;
  NoEvents events;
  std::promise<void> set_up;
  loop.post([&] {
    // Without resources beside the benchmark the step stops after the services that keep files.
    (void)(*application)->setup(events, data_home);
    set_up.set_value();
  });
  set_up.get_future().get();
  kelvane::app::Dispatcher& dispatcher = (*application)->dispatcher();

  // Each answer is handed on and dropped as it comes, as the window hands it to the page.
  std::size_t reply_bytes = 0;
  const auto scan_together = [&](int count) {
    std::vector<std::promise<kelvane::app::Reply>> answers(static_cast<std::size_t>(count));
    std::vector<std::future<kelvane::app::Reply>> futures;
    for (auto& answer : answers) futures.push_back(answer.get_future());
    for (auto& answer : answers)
      dispatcher.dispatch("scan_ports", nlohmann::json::object(), [&answer](kelvane::app::Reply reply) {
        answer.set_value(reply ? kelvane::app::Reply(std::to_string(reply->size())) : reply);
      });
    for (auto& future : futures) {
      auto reply = future.get();
      if (!reply) {
        std::fprintf(stderr, "scan_ports failed: %s\n", reply.error().c_str());
        std::exit(1);
      }
      reply_bytes = std::stoul(*reply);
    }
  };

  // The first scans write the history's baseline and let the project engine resolve the owners.
  for (int i = 0; i < 3; ++i) scan_together(1);
  std::this_thread::sleep_for(std::chrono::seconds(2));

  reset_peak();
  const auto single_start = Clock::now();
  scan_together(1);
  const double single_ms = kelvane::bench::milliseconds(Clock::now() - single_start);
  const double single_peak = status_mib("VmHWM");

  double burst_peak = 0, after = 0, burst_ms = 0;
  for (int round = 0; round < 3; ++round) {
    reset_peak();
    const auto start = Clock::now();
    scan_together(callers);
    burst_ms = std::max(burst_ms, kelvane::bench::milliseconds(Clock::now() - start));
    burst_peak = std::max(burst_peak, status_mib("VmHWM"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    after = status_mib("VmRSS");
  }

  std::printf("%d listeners in %d processes, %zu bytes of JSON per reply\n", kOwners * kListenersPerOwner, kOwners,
              reply_bytes);
  std::printf("one scan_ports call: peak resident %.1f MiB, %.0f ms\n", single_peak, single_ms);
  std::printf("%d calls at once: peak resident %.1f MiB (largest of 3 bursts), %.0f ms for the slowest burst\n",
              callers, burst_peak, burst_ms);
  std::printf("resident after the bursts: %.1f MiB\n", after);
  std::printf("ss -Hltnp + ss -Haunp: peak resident %.1f MiB\n", ss_peak);
  std::printf("ratio burst peak / one call's peak: %.2f (target at most %.1f)\n", burst_peak / single_peak,
              kAllowedRatio);

  std::error_code ignored;
  std::filesystem::remove_all(data_home, ignored);
  std::fflush(stdout);
  // The project engine's worker is detached: end without unwinding the application.
  ::_exit(burst_peak <= single_peak * kAllowedRatio ? 0 : 1);
}
