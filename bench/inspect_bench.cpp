// inspect_bench: the metadata inspector beside the socket scanner.
//
//   inspect_bench [--compare]   starts a loopback fixture (200 processes with 5 listeners each,
//                               bounded, killed and reaped by pid at the end), then measures:
//   1. scans alone, scans while an `enrich` pass runs beside them on another thread (the scan only
//      tries the metadata cache lock, so it must not slow down), and `ss -Hltnp` + `ss -Haunp`;
//   2. a full `enrich` of the fixture's 200 new processes (1,000 entries) against what a user would
//      otherwise run for the same details: `ps -ww -o pid=,args= -p ...` plus
//      `lsof -a -d cwd,txt -Fpn -p ...`.
//
// The fixture's processes are forked children that die with this process (PR_SET_PDEATHSIG).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ports/scanner.hpp"
#include "process/inspector.hpp"
#include "support/child_fleet.hpp"
#include "support/stats.hpp"
#include "support/tools.hpp"

extern char** environ;

namespace {

using kelvane::bench::ChildFleet;
using kelvane::bench::Clock;
using kelvane::bench::median;
using kelvane::bench::milliseconds;
using kelvane::bench::percentile;
using kelvane::bench::time_of;
using kelvane::records::PortEntry;
using kelvane::ports::scanner::Scanner;
namespace inspector = kelvane::process::inspector;

constexpr int kProcesses = 200;
constexpr int kListenersPerProcess = 5;
constexpr int kScanRounds = 40;
constexpr int kEnrichRounds = 15;
// The scan target set for the scanner: at most the time of the two `ss` calls together.
constexpr double kScanTargetRatio = 1.0;


// ---- the fixture ------------------------------------------------------------------------------

// What each fixture process holds: three TCP listeners and two UDP sockets on 127.0.0.1.
void set_up_fixture_process() {
  for (int i = 0; i < kListenersPerProcess; ++i) {
    const bool tcp = i < 3;
    const int fd = ::socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) ::_exit(3);
    if (tcp && ::listen(fd, 16) < 0) ::_exit(3);
  }
}


// ---- the tools a user would run -------------------------------------------------------------------



// ---- measurements ---------------------------------------------------------------------------------

std::vector<kelvane::records::PortEntry> scan(Scanner& scanner) {
  auto entries = scanner.scan();
  if (!entries) throw std::runtime_error(entries.error());
  return std::move(*entries);
}

std::vector<kelvane::records::PortEntry> fixture_entries(Scanner& scanner, const ChildFleet& fixture) {
  auto entries = scan(scanner);
  std::erase_if(entries, [&](const kelvane::records::PortEntry& entry) { return !fixture.owns(entry.pid); });
  return entries;
}

struct ScanFigures {
  std::vector<double> alone, beside_enrich, ss;
  long passes_beside = 0;
};

// Alternates, round by round, a scan alone, a scan while full `enrich` passes run one after
// another on another thread (each forgetting what the last one cached), and the two `ss` calls,
// so that a change in the machine's load affects all three alike.
ScanFigures measure_scans(const ChildFleet& fixture) {
  Scanner scanner;
  const auto entries = fixture_entries(scanner, fixture);
  ScanFigures figures;

  std::atomic<bool> stop{false};
  std::atomic<bool> active{false};
  std::atomic<long> passes_started{0};
  std::thread beside([&]() noexcept {
    try {
      while (!stop.load()) {
        if (!active.load()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        inspector::explicit_retry();
        auto copy = entries;
        ++passes_started;
        inspector::enrich(copy);
      }
    } catch (...) {
    }
  });

  for (int round = 0; round < kScanRounds; ++round) {
    auto started = Clock::now();
    scan(scanner);
    figures.alone.push_back(milliseconds(Clock::now() - started));

    const long before = passes_started.load();
    active.store(true);
    while (passes_started.load() == before) std::this_thread::yield();
    started = Clock::now();
    scan(scanner);
    figures.beside_enrich.push_back(milliseconds(Clock::now() - started));
    active.store(false);

    figures.ss.push_back(time_of({"ss", "-Hltnp"}) + time_of({"ss", "-Haunp"}));
  }
  stop.store(true);
  beside.join();
  figures.passes_beside = passes_started.load();
  return figures;
}

struct EnrichFigures {
  std::vector<double> enrich, tools;
  std::size_t entries = 0, identities = 0, available = 0;
};

EnrichFigures measure_enrich(const ChildFleet& fixture) {
  Scanner scanner;
  const auto entries = fixture_entries(scanner, fixture);
  EnrichFigures figures;
  figures.entries = entries.size();
  const std::string pids = fixture.pid_list();
  for (int round = 0; round < kEnrichRounds; ++round) {
    inspector::explicit_retry();
    auto copy = entries;
    const auto started = Clock::now();
    inspector::enrich(copy);
    figures.enrich.push_back(milliseconds(Clock::now() - started));
    figures.identities = inspector::cache().map.size();
    figures.available = static_cast<std::size_t>(std::count_if(
        copy.begin(), copy.end(), [](const kelvane::records::PortEntry& entry) { return !entry.permissionLimited; }));

    figures.tools.push_back(time_of({"ps", "-ww", "-o", "pid=,args=", "-p", pids}) +
                            time_of({"lsof", "-nP", "-w", "-a", "-d", "cwd,txt", "-Fpn", "-p", pids}));
  }
  return figures;
}

}  // namespace

int main(int, char**) {
  try {
    ::signal(SIGPIPE, SIG_IGN);
    ChildFleet fixture(kProcesses, set_up_fixture_process);
    std::printf("fixture: %d processes, %d listeners each\n", kProcesses, kListenersPerProcess);

    const auto scans = measure_scans(fixture);
    const double alone = median(scans.alone), beside = median(scans.beside_enrich), ss = median(scans.ss);
    std::printf("scan alone:            median %.2f ms, p95 %.2f ms\n", alone, percentile(scans.alone, 0.95));
    std::printf("scan beside enrich:    median %.2f ms, p95 %.2f ms (%ld full passes ran beside)\n", beside,
                percentile(scans.beside_enrich, 0.95), scans.passes_beside);
    std::printf("ss -Hltnp + ss -Haunp: median %.2f ms\n", ss);
    const double ratio = beside / ss;
    std::printf("scan beside enrich / ss: %.2fx (target <= %.1fx) %s\n", ratio, kScanTargetRatio,
                ratio <= kScanTargetRatio ? "ok" : "OVER TARGET");

    const auto enrich = measure_enrich(fixture);
    const double pass = median(enrich.enrich), tools = median(enrich.tools);
    std::printf("full enrich: %zu entries, %zu new processes: median %.2f ms, p95 %.2f ms (%zu entries fully read)\n",
                enrich.entries, enrich.identities, pass, percentile(enrich.enrich, 0.95), enrich.available);
    std::printf("ps + lsof for the same pids: median %.2f ms; enrich / tools: %.2fx\n", tools, pass / tools);
    return ratio <= kScanTargetRatio ? 0 : 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "inspect_bench: %s\n", error.what());
    return 2;
  }
}
