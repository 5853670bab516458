// scan_bench: the socket scanner against what a user would otherwise run.
//
//   scan_bench            times repeated scans of this machine
//   scan_bench --json     prints one scan as the JSON array that scan_ports returns
//   scan_bench --compare [N]  builds a loopback fixture (200 processes with 5 listeners each, 10,000
//                         padding descriptors, 1,000 established loopback connections), then times,
//                         alternating, our scan, `ss -Hltnp` + `ss -Haunp`, and
//                         `lsof -nP -w -iTCP -sTCP:LISTEN -iUDP`, and a scan that must walk every
//                         process again (a listener new to the scanner opened just before it, as
//                         any new socket does, besides the walk every 30 s); checks parity with ss
//                         for the fixture's pids and that memory stays flat over N (10,000) scans.
//                         Exits 1 when either scan takes more than 0.1x ss, the steady scan more
//                         than 0.1x lsof, or the parity fails.
//   scan_bench --compare-large [N]  the same at scale: 2,000 processes with 5 listeners and 20
//                         padding descriptors each (50,000 descriptors), no connections, N (100)
//                         scans for memory. Exits 1 when the steady scan takes more than 0.1x ss
//                         or 0.1x lsof, or the parity fails; the full walk is reported.
//
// SCAN_BENCH_REUSE=1 hands each list back to the scanner after it was timed (`Scanner::reuse`),
// as a caller that is done with its list does.
//
// The fixture's processes are forked children that die with this process (PR_SET_PDEATHSIG) and
// are killed and reaped by pid when the run ends.
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "ports/scanner.hpp"
#include "records/port_entry_json.hpp"
#include "support/child_fleet.hpp"
#include "support/stats.hpp"
#include "support/tools.hpp"

extern char** environ;

namespace {

using kelvane::bench::Clock;
using kelvane::bench::median;
using kelvane::bench::milliseconds;
using kelvane::bench::output_of;
using kelvane::records::PortEntry;
using kelvane::ports::scanner::Scanner;

constexpr int kListenersPerProcess = 5;

// The processes of a fixture and what each holds besides its listeners.
struct FixtureSize {
  int processes;
  int padding;      // descriptors of /dev/null
  int connections;  // established loopback connections, both ends held by the process
  bool full_walk_judged;
};
constexpr FixtureSize kBenchFixture{200, 50, 5, true};       // 10,000 padding, 1,000 connections
constexpr FixtureSize kLargeFixture{2'000, 20, 0, false};    // 50,000 descriptors in all
constexpr int kRounds = 15;
constexpr int kMemoryScans = 10'000;
constexpr int kLargeMemoryScans = 100;
constexpr double kTargetRatio = 0.1;  // of ss, for the steady scan and the full walk alike

long resident_kib() {
  long pages = 0, resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "re")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Minor page faults of this process so far.
long minor_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// The first three fields of /proc/loadavg and a line break.
std::string load_average() {
  char text[128] = {};
  if (FILE* file = std::fopen("/proc/loadavg", "re")) {
    if (!std::fgets(text, sizeof text, file)) text[0] = '\0';
    std::fclose(file);
  }
  std::string_view fields{text};
  std::size_t end = 0;
  for (int field = 0; field < 3 && end != std::string_view::npos; ++field) end = fields.find(' ', end + (field ? 1 : 0));
  return std::string(fields.substr(0, end)) + "\n";
}

void raise_descriptor_limit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  rlimit wanted = limit;
  wanted.rlim_cur = wanted.rlim_max = std::max<rlim_t>(limit.rlim_max, 65536);
  if (::setrlimit(RLIMIT_NOFILE, &wanted) != 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

std::vector<kelvane::records::PortEntry> scan_or_die(Scanner& scanner) {
  auto entries = scanner.scan();
  if (!entries) throw std::runtime_error(entries.error());
  return std::move(*entries);
}

// A scan whose list is let go at once: handed back to the scanner with SCAN_BENCH_REUSE=1.
std::size_t scan_and_drop(Scanner& scanner) {
  static const bool reuse = std::getenv("SCAN_BENCH_REUSE") != nullptr;
  auto entries = scan_or_die(scanner);
  const std::size_t count = entries.size();
  if (reuse) scanner.reuse(std::move(entries));
  return count;
}

// ---- the fixture ------------------------------------------------------------------------------

struct Listener {
  bool tcp;
  const char* address;
};
constexpr std::array<Listener, kListenersPerProcess> kListeners = {{
    {true, "127.0.0.1"}, {true, "::1"}, {true, "127.0.0.1"}, {false, "127.0.0.1"}, {false, "::1"}}};

[[noreturn]] void child_fail() { ::_exit(3); }

int open_listener(const Listener& listener, std::uint16_t& port) {
  const bool v6 = std::strchr(listener.address, ':') != nullptr;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, (listener.tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  if (fd < 0) child_fail();
  sockaddr_storage storage{};
  socklen_t length;
  if (v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, listener.address, &in6->sin6_addr);
    length = sizeof *in6;
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
    in4->sin_family = AF_INET;
    ::inet_pton(AF_INET, listener.address, &in4->sin_addr);
    length = sizeof *in4;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) < 0) child_fail();
  if (listener.tcp && ::listen(fd, 64) < 0) child_fail();
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) < 0) child_fail();
  port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                  : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  return fd;
}

// What each fixture process opens and holds: its listeners, the padding and its own connections.
FixtureSize fixture_size = kBenchFixture;
void set_up_fixture_process() {
  const int padding = fixture_size.padding, connections = fixture_size.connections;
  std::array<std::uint16_t, kListenersPerProcess> ports{};
  std::array<int, kListenersPerProcess> fds{};
  for (int i = 0; i < kListenersPerProcess; ++i) fds[i] = open_listener(kListeners[i], ports[i]);
  for (int i = 0; i < padding; ++i) {
    if (::open("/dev/null", O_RDONLY | O_CLOEXEC) < 0) child_fail();
  }
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(ports[0]);
  ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
  for (int i = 0; i < connections; ++i) {
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&server), sizeof server) < 0) child_fail();
    if (::accept4(fds[0], nullptr, nullptr, SOCK_CLOEXEC) < 0) child_fail();
  }
}


// ---- the other tools --------------------------------------------------------------------------


const std::vector<std::string> kSsTcp = {"ss", "-Hltnp"};
const std::vector<std::string> kSsUdp = {"ss", "-Haunp"};
const std::vector<std::string> kLsof = {"lsof", "-nP", "-w", "-iTCP", "-sTCP:LISTEN", "-iUDP"};

using Row = std::tuple<std::string, std::string, std::uint16_t, std::uint32_t>;  // protocol, address, port, pid

// Rows of `ss -H...np` output whose holder is one of `pids`.
std::set<Row> ss_rows(std::string_view output, const char* protocol, const std::set<std::uint32_t>& pids) {
  std::set<Row> rows;
  while (!output.empty()) {
    std::size_t end = output.find('\n');
    if (end == std::string_view::npos) end = output.size();
    const std::string line{output.substr(0, end)};
    output.remove_prefix(std::min(end + 1, output.size()));
    char state[32], local[128];
    unsigned long receive, send;
    if (std::sscanf(line.c_str(), "%31s %lu %lu %127s", state, &receive, &send, local) != 4) continue;
    std::string address{local};
    const std::size_t colon = address.rfind(':');
    if (colon == std::string::npos) continue;
    const auto port = static_cast<std::uint16_t>(std::stoul(address.substr(colon + 1)));
    address.resize(colon);
    if (address.size() >= 2 && address.front() == '[') address = address.substr(1, address.size() - 2);
    if (const std::size_t scope = address.find('%'); scope != std::string::npos) address.resize(scope);
    for (std::size_t at = line.find("pid="); at != std::string::npos; at = line.find("pid=", at + 4)) {
      const auto pid = static_cast<std::uint32_t>(std::stoul(line.substr(at + 4)));
      if (pids.contains(pid)) rows.emplace(protocol, address, port, pid);
    }
  }
  return rows;
}

std::set<Row> our_rows(const std::vector<kelvane::records::PortEntry>& entries, const std::set<std::uint32_t>& pids) {
  std::set<Row> rows;
  for (const kelvane::records::PortEntry& entry : entries) {
    if (entry.pid && pids.contains(*entry.pid)) rows.emplace(entry.protocol, entry.address, entry.port, *entry.pid);
  }
  return rows;
}

// ---- modes ------------------------------------------------------------------------------------

int print_json() {
  Scanner scanner;
  const auto entries = scanner.scan();
  if (!entries) {
    std::fprintf(stderr, "%s\n", entries.error().c_str());
    return 1;
  }
  std::printf("%s\n", kelvane::records::to_json_text(*entries).c_str());
  return 0;
}

int time_scans() {
  Scanner scanner;
  std::size_t count = scan_or_die(scanner).size();
  std::vector<double> times;
  for (int i = 0; i < 200; ++i) {
    const auto start = Clock::now();
    count = scan_or_die(scanner).size();
    times.push_back(milliseconds(Clock::now() - start));
  }
  std::sort(times.begin(), times.end());
  std::printf("scan: %zu entries, median %.3f ms, p90 %.3f ms, max %.3f ms over %zu scans\n", count,
              median(times), times[times.size() * 9 / 10], times.back(), times.size());
  return 0;
}

int compare(const FixtureSize& size, int memory_scans) {
  raise_descriptor_limit();
  fixture_size = size;
  const int processes = size.processes;
  const auto built = Clock::now();
  kelvane::bench::ChildFleet fixture(processes, set_up_fixture_process);
  std::printf("fixture: %d processes x %d listeners, %d padding descriptors, %d established connections (%.0f ms)\n",
              processes, kListenersPerProcess, processes * size.padding, processes * size.connections,
              milliseconds(Clock::now() - built));
  std::printf("load average at start: %s", load_average().c_str());

  Scanner scanner;
  for (int i = 0; i < 3; ++i) scan_and_drop(scanner);  // steady state: samples and caches warm

  std::vector<double> ours, full, ss, lsof;
  std::size_t entries = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    entries = scan_and_drop(scanner);
    ours.push_back(milliseconds(Clock::now() - start));

    {
      std::uint16_t port = 0;
      const int fresh = open_listener(kListeners[0], port);
      start = Clock::now();
      scan_and_drop(scanner);
      full.push_back(milliseconds(Clock::now() - start));
      ::close(fresh);
      scan_and_drop(scanner);  // back to the steady state before the next round
    }

    start = Clock::now();
    output_of(kSsTcp);
    output_of(kSsUdp);
    ss.push_back(milliseconds(Clock::now() - start));

    start = Clock::now();
    output_of(kLsof);
    lsof.push_back(milliseconds(Clock::now() - start));
  }
  const double our_median = median(ours), full_median = median(full), ss_median = median(ss),
               lsof_median = median(lsof);
  std::printf("steady scan (%zu entries): median %.2f ms\n", entries, our_median);
  std::printf("scan walking every process (after a new socket): median %.2f ms\n", full_median);
  std::printf("ss -Hltnp + ss -Haunp: median %.2f ms\n", ss_median);
  std::printf("lsof -nP -w -iTCP -sTCP:LISTEN -iUDP: median %.2f ms\n", lsof_median);
  std::printf("load average after the rounds: %s", load_average().c_str());
  const double ss_ratio = our_median / ss_median, full_ratio = full_median / ss_median,
               lsof_ratio = our_median / lsof_median;
  const bool steady_met = ss_ratio <= kTargetRatio, full_met = !size.full_walk_judged || full_ratio <= kTargetRatio,
             lsof_met = lsof_ratio <= kTargetRatio;
  std::printf("steady scan / ss: %.3fx (target <= %.1fx: %s)\n", ss_ratio, kTargetRatio, steady_met ? "met" : "MISSED");
  if (size.full_walk_judged) {
    std::printf("full walk / ss: %.3fx (target <= %.1fx: %s)\n", full_ratio, kTargetRatio, full_met ? "met" : "MISSED");
  } else {
    std::printf("full walk / ss: %.3fx (reported)\n", full_ratio);
  }
  std::printf("steady scan / lsof: %.3fx (target <= %.1fx: %s)\n", lsof_ratio, kTargetRatio, lsof_met ? "met" : "MISSED");

  // Parity: what we and ss say about the fixture's processes.
  const auto scanned = scan_or_die(scanner);
  std::set<Row> theirs = ss_rows(output_of(kSsTcp), "TCP", fixture.pid_set());
  for (const Row& row : ss_rows(output_of(kSsUdp), "UDP", fixture.pid_set())) theirs.insert(row);
  const std::set<Row> mine = our_rows(scanned, fixture.pid_set());
  const bool parity = mine == theirs && mine.size() == static_cast<std::size_t>(processes * kListenersPerProcess);
  std::printf("parity with ss for the fixture's pids: %s (ours %zu rows, ss %zu rows)\n", parity ? "equal" : "DIFFERENT",
              mine.size(), theirs.size());
  if (!parity) {
    for (const Row& row : mine) {
      if (!theirs.contains(row)) std::printf("  only ours: %s %s %u %u\n", std::get<0>(row).c_str(), std::get<1>(row).c_str(), std::get<2>(row), std::get<3>(row));
    }
    for (const Row& row : theirs) {
      if (!mine.contains(row)) std::printf("  only ss: %s %s %u %u\n", std::get<0>(row).c_str(), std::get<1>(row).c_str(), std::get<2>(row), std::get<3>(row));
    }
  }

  // Memory over many scans of the fixture, after the allocator has settled.
  for (int i = 0; i < std::min(memory_scans, 100); ++i) scan_and_drop(scanner);
  const long before = resident_kib();
  const long faults_before = minor_faults();
  const std::size_t heap_before = ::mallinfo2().uordblks;
  const auto memory_start = Clock::now();
  for (int i = 0; i < memory_scans; ++i) {
    scan_and_drop(scanner);
    if (std::getenv("SCAN_BENCH_TRACE") && i % 500 == 0) {
      std::printf("  scan %d: RSS %ld KiB, heap %zu KiB\n", i, resident_kib(), ::mallinfo2().uordblks / 1024);
    }
  }
  const long after = resident_kib();
  const long faults = minor_faults() - faults_before;
  const std::size_t heap_after = ::mallinfo2().uordblks;
  std::printf("memory over %d scans: RSS %ld KiB before, %ld KiB after (%+ld KiB); heap in use %zu KiB before, %zu KiB after (%.1f s)\n",
              memory_scans, before, after, after - before, heap_before / 1024, heap_after / 1024,
              std::chrono::duration<double>(Clock::now() - memory_start).count());
  std::printf("page faults per steady scan: %.1f (%ld over %d scans)\n",
              memory_scans > 0 ? static_cast<double>(faults) / memory_scans : 0.0, faults, memory_scans);
  return parity && steady_met && full_met && lsof_met ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "--json") return print_json();
    if (mode == "--compare") return compare(kBenchFixture, argc > 2 ? std::atoi(argv[2]) : kMemoryScans);
    if (mode == "--compare-large") return compare(kLargeFixture, argc > 2 ? std::atoi(argv[2]) : kLargeMemoryScans);
    if (mode.empty()) return time_scans();
    std::fprintf(stderr, "usage: scan_bench [--json | --compare [N] | --compare-large [N]]\n");
    return 2;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "scan_bench: %s\n", error.what());
    return 1;
  }
}
