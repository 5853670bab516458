// dispatch_bench: the full scan_ports command path (argument decoding, the dispatcher, the
// blocking pool, the scan, the JSON reply, the answer back on the event loop) against
// `ss -Hltnp` + `ss -Haunp`, what a user would otherwise run.
//
//   dispatch_bench [--compare] [--large] [rounds]
//                                         starts 100 processes holding five loopback listeners
//                                         each (500 in all, every owner read on every scan, as
//                                         on a developer's machine), then times both,
//                                         alternating, prints medians and the ratio, and exits 1
//                                         when scan_ports takes more than 0.2x ss. With --large,
//                                         2,000 processes of five listeners and 20 more open
//                                         files each (50,000 descriptors), a busy build host.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/application.hpp"
#include "commands/table.hpp"
#include "support/bench_loop.hpp"
#include "support/child_fleet.hpp"
#include "support/stats.hpp"

namespace {

using kelvane::bench::BenchLoop;
using kelvane::bench::Clock;
using kelvane::bench::median;

constexpr int kOwners = 100;
constexpr int kLargeOwners = 2'000;
constexpr int kListenersPerOwner = 5;
constexpr int kLargePadding = 20;  // per owner: with the listeners, 50,000 descriptors in all
constexpr double kTargetRatio = 0.2;

double ms(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

std::size_t run_ss() {
  std::size_t bytes = 0;
  for (const char* command : {"ss -Hltnp", "ss -Haunp"}) {
    FILE* pipe = ::popen(command, "r");
    if (!pipe) continue;
    char buffer[65536];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) bytes += got;
    ::pclose(pipe);
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  bool large = false;
  std::optional<int> asked_rounds;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--large") large = true;
    else if (argument != "--compare") asked_rounds = std::max(3, std::atoi(argv[i]));
  }
  const int owner_count = large ? kLargeOwners : kOwners;
  const int padding = large ? kLargePadding : 0;
  const int rounds = asked_rounds.value_or(large ? 15 : 30);

  kelvane::bench::ChildFleet owners(owner_count, [padding] {
    kelvane::bench::hold_loopback_listeners(kListenersPerOwner);
    for (int i = 0; i < padding; ++i)
      if (::open("/dev/null", O_RDONLY | O_CLOEXEC) < 0) ::_exit(3);
  });

  // The application's wiring without its set-up step: the scan is timed alone, without the
  // timeline and the project engine, and nothing is written to the data directory.
  BenchLoop loop;
  auto application = kelvane::app::Application::start(loop, kelvane::commands::command_table());
  if (!application) return 1;
  kelvane::app::Dispatcher& dispatcher = (*application)->dispatcher();

  const auto scan_once = [&]() -> std::size_t {
    std::promise<kelvane::app::Reply> answer;
    auto future = answer.get_future();
    dispatcher.dispatch("scan_ports", nlohmann::json{{"recordHistory", true}},
                        [&](kelvane::app::Reply reply) { answer.set_value(std::move(reply)); });
    auto reply = future.get();
    if (!reply) {
      std::fprintf(stderr, "scan_ports failed: %s\n", reply.error().c_str());
      std::exit(1);
    }
    return reply->size();
  };

  scan_once();
  run_ss();
  std::vector<double> ours, theirs;
  std::size_t reply_bytes = 0, ss_bytes = 0;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    reply_bytes = scan_once();
    ours.push_back(ms(Clock::now() - start));
    start = Clock::now();
    ss_bytes = run_ss();
    theirs.push_back(ms(Clock::now() - start));
  }
  const double our_median = median(ours), ss_median = median(theirs);
  std::printf("scan_ports through the dispatcher (%zu bytes of JSON): median %.2f ms over %d rounds\n", reply_bytes,
              our_median, rounds);
  std::printf("ss -Hltnp + ss -Haunp (%zu bytes of text): median %.2f ms\n", ss_bytes, ss_median);
  const double ratio = our_median / ss_median;
  std::printf("%d owners x %d listeners (%d more files each); ratio scan_ports / ss: %.2fx (target <= %.1fx: %s)\n",
              owner_count, kListenersPerOwner, padding, ratio, kTargetRatio, ratio <= kTargetRatio ? "met" : "MISSED");
  return ratio <= kTargetRatio ? 0 : 1;
}
