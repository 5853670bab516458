// recovery_bench: the recovery service's share of every port scan.
//
//   recovery_bench [--compare] [rounds]
//   200 forked children each listen on a loopback port; 20 of them have a launch context (a shell
//   launch). Printed:
//   1. enrich over the 200 scanned entries: the cold first run (every owner's ancestry read, every
//      run started) and the warm run in which nothing changed (target: no write statement), with
//      the statements each runs;
//   2. one new port of a known command: the write transactions it takes (target: exactly one);
//   3. scan_ports through the dispatcher with the step and with it skipped (target: at most 1.2x);
//   4. a history file with 500 stored contexts whose launch roots are gone: start-up, the first
//      enrichment (which ends their runs) and the next one;
//   5. how often a new owner's ancestry is read per scan, and what the timeline's second read of it
//      would cost for 5 new owners against taking it from the recovery cache, as the set-up wires it;
//   6. 200 more listeners that launch recognition knows from their own arguments (`python3 …`, a
//      copy of sleep holding a socket made for it): scan_ports with their 200 contexts against the
//      same scan without the step, in wall and CPU time and reply bytes (target: at most 1.5x).
//   No other tool keeps launch contexts, so --compare prints the figures beside their targets and
//   fails when one is missed. The children are killed and reaped by pid at the end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/dispatch.hpp"
#include "app/services.hpp"
#include "app/setup.hpp"
#include "base/sqlite_trace.hpp"
#include "capture/display_context.hpp"
#include "capture/launch_context.hpp"
#include "masking/sanitizer.hpp"
#include "platform/environment.hpp"
#include "commands/table.hpp"
#include "recovery/service.hpp"
#include "support/bench_loop.hpp"
#include "support/child_fleet.hpp"
#include "support/stats.hpp"
#include "timeline/ancestry.hpp"

namespace {

namespace fs = std::filesystem;
using kelvane::bench::BenchLoop;
using kelvane::bench::Clock;
using kelvane::bench::median;
using kelvane::bench::milliseconds;
using kelvane::records::PortEntry;
using kelvane::recovery::Recovery;

constexpr int kOwners = 200;
constexpr std::size_t kWithContexts = 20;
constexpr std::size_t kStoredDead = 500;


struct Statements {
  std::size_t all = 0;
  std::size_t writes = 0;
  std::size_t transactions = 0;
};

Statements counted(const kelvane::base::sqlite::StatementTrace& trace) {
  Statements figures;
  for (const auto& text : trace.statements()) {
    ++figures.all;
    if (!text.starts_with("SELECT")) ++figures.writes;
    if (text == "BEGIN IMMEDIATE") ++figures.transactions;
  }
  return figures;
}

fs::path scratch() {
  std::string pattern = (fs::temp_directory_path() / "kelvane-recovery-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

kelvane::capture::Capture dev_capture(const fs::path& cwd, int index) {
  kelvane::capture::Capture capture;
  capture.argv = {"npm", "run", "dev", "--", "--port", std::to_string(5000 + index)};
  capture.executable = "/bin/sh";
  capture.cwd = cwd.string();
  capture.env = {{"PATH", "/usr/bin:/bin"}};
  return capture;
}

std::vector<PortEntry> scan(kelvane::app::SharedScanner& scanner, const kelvane::bench::ChildFleet& fleet) {
  auto locked = scanner.lock();
  auto entries = (*locked)->scan();
  if (!entries) throw std::runtime_error(entries.error());
  std::erase_if(*entries, [&](const PortEntry& entry) { return !fleet.owns(entry.pid); });
  return *entries;
}

// One enrichment of a copy of the entries, timed, with the statements it ran.
std::pair<double, Statements> enrich_once(Recovery& recovery, const std::vector<PortEntry>& entries) {
  auto copy = entries;
  auto persistence = recovery.persistence().lock();
  kelvane::base::sqlite::StatementTrace trace((**persistence)->connection());
  persistence = std::unexpected(kelvane::base::LockFailure::Busy);
  const auto start = Clock::now();
  recovery.enrich(copy);
  const double took = milliseconds(Clock::now() - start);
  return {took, counted(trace)};
}

double cpu_milliseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

struct ScanFigures {
  double wall_ms = 0;
  double cpu_ms = 0;  // of the whole process, the pool's threads included
  std::size_t bytes = 0;
};

ScanFigures scan_ports_measured(kelvane::app::Dispatcher& dispatcher) {
  std::promise<kelvane::app::Reply> answer;
  auto future = answer.get_future();
  const double cpu = cpu_milliseconds();
  const auto start = Clock::now();
  dispatcher.dispatch("scan_ports", nlohmann::json{{"recordHistory", false}},
                      [&](kelvane::app::Reply reply) { answer.set_value(std::move(reply)); });
  auto reply = future.get();
  if (!reply) throw std::runtime_error(reply.error());
  return {milliseconds(Clock::now() - start), cpu_milliseconds() - cpu, reply->size()};
}

double scan_ports_once(kelvane::app::Dispatcher& dispatcher) { return scan_ports_measured(dispatcher).wall_ms; }

// Listeners that launch recognition takes for development servers: each is a copy of sleep named
// python3, started with `python3 infinity` in `directory` and handed a loopback socket that
// listens. Killed and reaped by pid at the end.
class RecognisedServers {
 public:
  RecognisedServers(const fs::path& directory, int count) {
    fs::create_directories(directory);
    const fs::path program = directory / "python3";
    fs::copy_file("/bin/sleep", program, fs::copy_options::overwrite_existing);
    fs::permissions(program, fs::perms::owner_all);
    for (int i = 0; i < count; ++i) start(program, directory);
  }
  ~RecognisedServers() {
    for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (const pid_t pid : pids_) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  RecognisedServers(const RecognisedServers&) = delete;
  RecognisedServers& operator=(const RecognisedServers&) = delete;
  bool owns(std::uint32_t pid) const { return std::find(pids_.begin(), pids_.end(), static_cast<pid_t>(pid)) != pids_.end(); }

 private:
  void start(const fs::path& program, const fs::path& directory) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0)
      throw std::runtime_error("no loopback listener");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fd, 3);
    posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    std::string name = "python3", operand = "infinity";
    char* arguments[] = {name.data(), operand.data(), nullptr};
    char* environment[] = {nullptr};
    pid_t pid = 0;
    const int failed = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, arguments, environment);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fd);
    if (failed != 0) throw std::runtime_error("a recognised server did not start");
    pids_.push_back(pid);
  }
  std::vector<pid_t> pids_;
};

bool check(bool compare, bool met, const char* what) {
  if (compare) std::printf("  target %-58s %s\n", what, met ? "met" : "MISSED");
  return met;
}

}  // namespace

int main(int argc, char** argv) try {
  bool compare = false;
  int rounds = 30;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--compare") compare = true;
    else rounds = std::max(3, std::atoi(argv[i]));
  }
  const fs::path root = scratch();
  const fs::path project = root / "web-app";
  fs::create_directories(project);

  kelvane::bench::ChildFleet fleet(kOwners, [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0)
      ::_exit(1);
  });

  kelvane::app::Services services;
  kelvane::app::register_scanner(services);
  auto scanner = services.scanner.get();
  auto engine = kelvane::projects::ProjectEngine::create(std::nullopt);
  services.projects.set(engine);
  auto recovery = Recovery::create(root / "port-timeline.sqlite", scanner, engine);
  services.recovery.set(recovery);
  if (recovery->storage_error()) throw std::runtime_error(*recovery->storage_error());

  const auto entries = scan(*scanner, fleet);
  if (entries.size() != static_cast<std::size_t>(kOwners)) throw std::runtime_error("not every child was scanned");
  {
    auto store = recovery->store().lock();
    for (std::size_t index = 0; index < kWithContexts; ++index) {
      const auto owner = *entries[index * (entries.size() / kWithContexts)].identity();
      const auto capture = dev_capture(project, static_cast<int>(index));
      auto context = kelvane::capture::display::from_capture(capture, owner, kelvane::records::Source::ShellObserved);
      (*store)->contexts.emplace(context.id, kelvane::recovery::HeldContext{context, capture});
    }
  }

  bool met = true;
  // 1. Cold, then warm with nothing changed.
  const auto [cold_ms, cold] = enrich_once(*recovery, entries);
  const auto cold_lineages = recovery->lineage_reads();
  std::vector<double> warm;
  Statements unchanged;
  for (int round = 0; round < rounds; ++round) {
    auto [took, statements] = enrich_once(*recovery, entries);
    warm.push_back(took);
    unchanged = statements;
  }
  std::printf("enrich, 200 entries, 20 with contexts: cold %.2f ms (%zu ancestries read, %zu statements, %zu write "
              "transactions)\n",
              cold_ms, cold_lineages, cold.all, cold.transactions);
  std::printf("enrich, nothing changed: median %.3f ms over %d rounds, %zu statements, %zu writes\n", median(warm),
              rounds, unchanged.all, unchanged.writes);
  met &= check(compare, unchanged.writes == 0, "nothing changed: no write statement");

  // 2. One new port of a command with a context.
  std::vector<double> added_ms;
  Statements added;
  for (int round = 0; round < rounds; ++round) {
    auto grown = entries;
    PortEntry extra = entries.front();
    extra.protocol = "UDP";
    extra.port = static_cast<std::uint16_t>(40000 + round);
    extra.id = kelvane::records::entry_id(extra.protocol, extra.address, extra.port, extra.pid);
    grown.push_back(extra);
    auto [took, statements] = enrich_once(*recovery, grown);
    added_ms.push_back(took);
    added = statements;
  }
  std::printf("enrich, one new port: median %.3f ms, %zu statements, %zu write transactions\n", median(added_ms),
              added.all, added.transactions);
  met &= check(compare, added.transactions == 1, "one new port: exactly one write transaction");

  // 3. scan_ports through the dispatcher, with and without the step.
  kelvane::app::Services without;
  kelvane::app::register_scanner(without);
  without.projects.set(engine);
  BenchLoop loop;
  kelvane::app::BlockingPool pool{4};
  kelvane::app::Dispatcher with_step(services, kelvane::commands::command_table(), loop, pool);
  kelvane::app::Dispatcher skipped(without, kelvane::commands::command_table(), loop, pool);
  scan_ports_once(with_step);
  scan_ports_once(skipped);
  std::vector<double> ours, base;
  for (int round = 0; round < rounds; ++round) {
    ours.push_back(scan_ports_once(with_step));
    base.push_back(scan_ports_once(skipped));
  }
  const double ratio = median(ours) / median(base);
  std::printf("scan_ports: median %.2f ms with the step, %.2f ms without: ratio %.2f\n", median(ours), median(base),
              ratio);
  met &= check(compare, ratio <= 1.2, "scan_ports with the step at most 1.2x without");

  // 4. 500 stored contexts whose roots are gone, each with an open run.
  const fs::path dead_file = root / "dead" / "port-timeline.sqlite";
  {
    auto store = kelvane::recovery::Persistence::open(dead_file);
    if (!store) throw std::runtime_error(store.error());
    for (std::size_t index = 0; index < kStoredDead; ++index) {
      const auto capture = dev_capture(project, static_cast<int>(index));
      auto context = kelvane::capture::display::from_capture(
          capture, {static_cast<std::uint32_t>(3'000'000 + index), 1}, kelvane::records::Source::ShellObserved);
      if (!store->save_capture(context, capture) || !store->start_run(context)) throw std::runtime_error("seed failed");
    }
  }
  auto start = Clock::now();
  auto loaded = Recovery::create(dead_file, scanner, engine);
  const double load_ms = milliseconds(Clock::now() - start);
  const auto [first_ms, first] = enrich_once(*loaded, entries);
  const auto [next_ms, next] = enrich_once(*loaded, entries);
  std::printf("500 stored contexts with ended roots: start-up %.2f ms; first enrich %.2f ms (%zu statements, %zu write "
              "transactions); next %.2f ms (%zu statements)\n",
              load_ms, first_ms, first.all, first.transactions, next_ms, next.all);

  // 5. Ancestry reads of new owners.
  std::size_t before = recovery->lineage_reads();
  auto renewed = entries;
  for (std::size_t index = 0; index < 5; ++index) renewed[index].parentPid = 0;  // five owners new to the cache
  enrich_once(*recovery, renewed);
  const auto read_here = recovery->lineage_reads() - before;
  start = Clock::now();
  for (std::size_t index = 0; index < 5; ++index) (void)kelvane::timeline::ancestry::ancestors(renewed[index]);
  const double reread_ms = milliseconds(Clock::now() - start);
  std::size_t cached = 0;
  start = Clock::now();
  for (std::size_t index = 0; index < 5; ++index) cached += recovery->cached_ancestry(renewed[index]).has_value();
  const double cached_ms = milliseconds(Clock::now() - start);
  std::printf("5 new owners in a scan: %zu ancestries read by recovery; the timeline reading them again would take "
              "%.3f ms, taking them from the recovery cache (%zu of 5 found) %.3f ms\n",
              read_here, reread_ms, cached, cached_ms);

  // 6. 200 recognised entries, each carrying its launch context in the reply: as built now, and
  // as earlier builds built them, listing the application's own environment in every context.
  {
    RecognisedServers servers(root / "servers", kOwners);
    kelvane::app::Services recognising;
    kelvane::app::register_scanner(recognising);
    recognising.projects.set(engine);
    auto recognition = Recovery::create(root / "recognised" / "port-timeline.sqlite", recognising.scanner.get(), engine);
    if (recognition->storage_error()) throw std::runtime_error(*recognition->storage_error());
    recognising.recovery.set(recognition);
    kelvane::app::Dispatcher with_contexts(recognising, kelvane::commands::command_table(), loop, pool);
    const auto ours = [&](const kelvane::recovery::HeldContext& held) {
      return held.context->source == kelvane::records::Source::ProcessInspection &&
             servers.owns(held.context->launchRoot.pid);
    };
    const auto recognised = [&] {
      auto store = recognition->store().lock();
      return std::count_if((*store)->contexts.begin(), (*store)->contexts.end(),
                           [&](const auto& item) { return ours(item.second); });
    };
    // Every server listens from its start, so the first scan sees them all.
    for (int round = 0; round < 3 && recognised() < kOwners; ++round) scan_ports_once(with_contexts);
    if (recognised() != kOwners) throw std::runtime_error("not every server was recognised");

    struct Series {
      std::vector<double> wall, cpu;
      std::size_t bytes = 0;
      void add(const ScanFigures& figures) {
        wall.push_back(figures.wall_ms);
        cpu.push_back(figures.cpu_ms);
        bytes = figures.bytes;
      }
    };
    const auto measure = [&](Series& contexts, Series& plain) {
      scan_ports_once(with_contexts);
      for (int round = 0; round < rounds; ++round) {
        contexts.add(scan_ports_measured(with_contexts));
        plain.add(scan_ports_measured(skipped));
      }
    };
    const auto report = [&](const char* form, const Series& contexts, const Series& plain) {
      const double ratio = median(contexts.cpu) / median(plain.cpu);
      std::printf("scan_ports, 200 recognised entries, %s: median %.2f ms wall / %.2f ms CPU, %zu reply bytes; "
                  "without the step %.2f ms wall / %.2f ms CPU, %zu reply bytes: CPU ratio %.2f, wall ratio %.2f\n",
                  form, median(contexts.wall), median(contexts.cpu), contexts.bytes, median(plain.wall),
                  median(plain.cpu), plain.bytes, ratio, median(contexts.wall) / median(plain.wall));
      return ratio;
    };
    Series now, now_plain, listed, listed_plain;
    measure(now, now_plain);
    {
      // The display environment earlier builds gave a recognised launch: every variable of the
      // application's own, secret-named ones without a value.
      std::vector<kelvane::records::EnvironmentVariable> own;
      for (const auto& [name, value] : kelvane::platform::current_environment_by_name().variables)
        own.push_back({name, kelvane::masking::sanitizer::sensitive(name)
                                 ? std::nullopt
                                 : std::optional(kelvane::masking::sanitizer::assignments(value))});
      auto store = recognition->store().lock();
      for (auto& [id, held] : (*store)->contexts)
        if (ours(held)) held.change([&](kelvane::records::DisplayLaunchContext& context) { context.environment = own; });
    }
    measure(listed, listed_plain);
    report("contexts listing the own environment (earlier builds)", listed, listed_plain);
    const double ratio = report("contexts as built now", now, now_plain);
    met &= check(compare, ratio <= 1.5, "200 recognised entries: scan at most 1.5x without contexts");
  }

  fs::remove_all(root);
  if (compare && !met) return 1;
  return 0;
} catch (const std::exception& error) {
  std::fprintf(stderr, "recovery_bench: %s\n", error.what());
  return 1;
}
