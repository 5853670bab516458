// timeline_bench: the port timeline's observation step and its history file.
//
//   timeline_bench [--compare] [Google Benchmark flags]
//   1. ObserveUnchanged: an observation in which nothing changed, 500 owners: time per observation
//      and the SQLite statements it runs (target: under 1 ms, and none);
//   2. ObserveFiveChanges/<events>: 200 owners held by real sleeping processes, 5 of which hand their
//      port to another process in every scan, so every scan reads 5 real launch ancestries from /proc
//      and records 5 events, on history files of 10k, 100k and 1M events (target: under 20 ms); with
//      the bytes this process writes per recorded scan and the size of the owners row among them;
//   3. PruneOneDay/<events>: deleting the oldest day of a 10k, 100k and 1M-event file in the
//      timeline's bounded batches (target for 1M: under 1 s), with the longest batch, which is how
//      long one pruning step holds the timeline's lock.
//   The history files come from a seeded generator (40 days of events over 300 endpoints), built once
//   into $KELVANE_BENCH_CACHE (default ${XDG_CACHE_HOME:-~/.cache}/kelvane-bench) and copied into a
//   temporary directory for each run, so the cached files are never written. No other tool keeps an
//   ownership history, so --compare prints the figures beside their targets, and fails when one
//   is missed.
//
// The sleeping processes are killed and reaped by pid when the benchmark ends.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/sqlite_trace.hpp"
#include "platform/child_process.hpp"
#include "platform/platform.hpp"
#include "support/fixture_cache.hpp"
#include "support/stats.hpp"
#include "timeline/models_json.hpp"
#include "timeline/reconciler.hpp"
#include "timeline/repository.hpp"
#include "timeline/timeline.hpp"

namespace {

namespace fs = std::filesystem;
namespace models = kelvane::timeline::models;
namespace repository = kelvane::timeline::repository;
using kelvane::bench::Clock;
using kelvane::bench::median;
using kelvane::bench::milliseconds;
using kelvane::platform::ChildProcess;
using kelvane::records::PortEntry;
using kelvane::timeline::Timeline;
using kelvane::timeline::TimelineClock;

// Fixes the sequence of random draws. The order of the calls to next() and uuid() is part of the
// result too, so moving one changes the events that follow it.
constexpr std::uint64_t kSeed = 0x6b656c76616e65;
// Part of the cached file's name. Raise it whenever the generator's output changes: history_file()
// checks just that the file exists, so an old file would otherwise go on being used.
constexpr int kGeneratorVersion = 1;
constexpr std::uint64_t kHistoryStart = 1'760'000'000;
constexpr std::uint64_t kHistoryDays = 40;
constexpr std::uint64_t kRetentionDays = 30;
// Six hours a session gives 160 sessions over the 40 days.
constexpr std::uint64_t kSessionSeconds = 6 * 3'600;
// A batch is also cut at a session boundary. With 1M events a session holds 6,250 of them, written
// as six full batches and one of 250.
constexpr std::size_t kEventsPerTransaction = 1'000;
constexpr int kEndpoints = 300;
constexpr std::size_t kUnchangedOwners = 500;
// Must not exceed kEndpoints, because the changing scan gives owner i the endpoint i without
// wrapping around.
constexpr std::size_t kChangingOwners = 200;
constexpr std::size_t kChangesPerScan = 5;
// Two scans' worth of changes. A process that loses its port waits behind ten others, so it is
// absent from at least one whole scan before it gets another port.
constexpr std::size_t kSpareProcesses = 10;
// Each round uses up one day of the generated history, so this has to stay below kHistoryDays.
constexpr int kPrunedDays = 5;
// Observations happen "now" as far as the timeline knows: just after the generated history.
constexpr std::uint64_t kNow = kHistoryStart + kHistoryDays * repository::kSecondsPerDay;

double maximum(const std::vector<double>& values) {
  return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

// Throws instead of exiting, so that the work directories are removed on the way out and main()
// still gets to end the sleeping processes.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// Bytes this process has handed to write(2) and friends so far.
std::uint64_t bytes_written() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  // The file consists of "name: number" pairs, and the extracted key keeps its colon. Callers
  // subtract two readings, as the counter runs from the start of the process.
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  fail("cannot read /proc/self/io");
}

// A clock that stays where it is put: no session gap, no hourly prune during a run.
TimelineClock fixed_clock() {
  // Captured by value, so the steady clock stands still together with the wall clock.
  const auto instant = Clock::now();
  return {[] { return kNow; }, [instant] { return instant; }};
}

// ---- the figures printed by --compare ----------------------------------------------------------

struct ObserveFigures {
  double median_ms = 0;
  double max_ms = 0;
  // Total over the timed observations, not per observation; the target is zero, so a single
  // statement misses it.
  std::size_t statements = 0;
  std::size_t iterations = 0;
  double written_per_scan = 0;
  // Size of the owners as JSON text, measured after the last scan.
  std::size_t owners_text = 0;
  // Summed JSON size of the events of one scan.
  std::size_t events_payload = 0;
};

struct PruneFigures {
  double median_ms = 0;
  double max_ms = 0;
  // The longest single prune() call of the whole run, whereas the two figures above are for a full
  // day of such calls.
  double longest_batch_ms = 0;
  std::size_t events_per_day = 0;
  std::size_t batches = 0;
};

struct Figures {
  std::optional<ObserveFigures> unchanged;
  std::map<std::size_t, ObserveFigures> changes;  // by history size
  std::map<std::size_t, PruneFigures> prunes;     // by history size
};

// Google Benchmark gives its functions no way to return a result, so they leave their figures here
// for print_figures(). A function may be run several times while the library settles on an
// iteration count; each run overwrites the entry, and the last one is what gets printed.
Figures& figures() {
  static Figures all;
  return all;
}

// ---- temporary files ---------------------------------------------------------------------------

fs::path scratch_root() {
  // Created on the first call and shared by the whole process; main() removes it at the end.
  static const fs::path root = [] {
    std::string pattern = (fs::temp_directory_path() / "kelvane-timeline-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp failed");
    return fs::path(pattern);
  }();
  return root;
}

// A fresh directory for one benchmark run, removed with everything in it at the end of the run.
struct WorkDirectory {
  fs::path path;
  explicit WorkDirectory(const std::string& name) : path(scratch_root() / name) {
    // Starts empty even when an earlier run of the same name left something behind, so no
    // benchmark opens another run's database.
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~WorkDirectory() {
    std::error_code ignored;
    // The error_code overload does not throw for a file that cannot be removed, which would end
    // the program if it happened while an exception is unwinding.
    fs::remove_all(path, ignored);
  }
  fs::path file() const { return path / "port-timeline.sqlite"; }
};

// ---- the seeded history generator --------------------------------------------------------------

struct Endpoint {
  std::uint16_t port = 0;
  std::string protocol;
  std::string address;
};

std::vector<Endpoint> endpoints() {
  static const char* kAddresses[] = {"127.0.0.1", "::1", "0.0.0.0", "*"};
  std::vector<Endpoint> all;
  for (int index = 0; index < kEndpoints; ++index) {
    // The step of 7 keeps the ports distinct, from 3000 up to 5093. Index 9, for example, is UDP
    // port 3063 on ::1.
    all.push_back({static_cast<std::uint16_t>(3000 + index * 7), index % 10 == 9 ? "UDP" : "TCP",
                   kAddresses[index % 4]});
  }
  return all;
}

// A port owner as scans report one: a development server in a project directory, with its
// details and (for two in three) a project attribution.
kelvane::records::PortEntry owner_entry(const Endpoint& endpoint, std::uint32_t pid, std::uint64_t started, std::uint32_t parent,
                      std::uint64_t memory) {
  // Everything but the pid, start time, parent and memory follows from the endpoint, so the same
  // endpoint describes the same service on each call. Port 3007 gives service 7: 7 % 4 is 3, so it
  // is a "go" worker, and 7 % 3 is 1, so it has a project.
  const int service = endpoint.port % 24;
  const std::string root = fmt::format("/home/dev/src/service-{}", service);
  kelvane::records::PortEntry entry;
  entry.protocol = endpoint.protocol;
  entry.address = endpoint.address;
  entry.port = endpoint.port;
  entry.pid = pid;
  // Built from the fields set just above, so it has to come after them.
  entry.id = kelvane::records::entry_id(entry.protocol, entry.address, entry.port, entry.pid);
  entry.startedAt = started;
  entry.parentPid = parent;
  entry.user = "dev";
  entry.memory = memory;
  entry.cpu = 0.5f + static_cast<float>(service);
  entry.system = false;
  entry.isProtected = false;
  entry.permissionLimited = false;
  entry.cwd = root;
  switch (service % 4) {
    case 0:
      entry.process = "node";
      entry.executable = "/usr/bin/node";
      entry.command = {"node", root + "/node_modules/.bin/vite", "--port", std::to_string(endpoint.port)};
      break;
    case 1:
      entry.process = "python3";
      entry.executable = "/usr/bin/python3.11";
      entry.command = {"python3", "-m", "uvicorn", "app.main:app", "--reload", "--port", std::to_string(endpoint.port)};
      break;
    case 2:
      entry.process = fmt::format("edge-{}", service);
      entry.executable = root + fmt::format("/target/debug/edge-{}", service);
      entry.command = {entry.process, "--listen", fmt::format("{}:{}", endpoint.address, endpoint.port)};
      break;
    default:
      entry.process = "go";
      entry.executable = "/tmp/go-build123456/b001/exe/worker";
      entry.command = {"/tmp/go-build123456/b001/exe/worker", "-addr", fmt::format(":{}", endpoint.port)};
  }
  if (service % 3 != 0) {
    kelvane::records::ProjectIdentity project;
    project.name = fmt::format("service-{}", service);
    project.rootPath = root;
    project.displayPath = fmt::format("~/src/service-{}", service);
    project.projectType = "Node.js";
    project.frameworks = {"Vite", "React"};
    project.gitBranch = "main";
    project.gitDirty = service % 2 == 0;
    project.evidence = "package.json";
    project.manifests = {"package.json"};
    entry.project = std::move(project);
    entry.serviceName = "Vite";
  }
  return entry;
}

// Invents two ancestors whose pids chain together. For pid 5000 they are npm as 4999 and zsh as
// 4998, and npm's entry ends with 4998, the pid of the shell. Pids must be above 2, or the
// unsigned subtraction wraps; the generator starts at 2,000.
std::vector<models::Ancestor> launch_ancestry(const kelvane::records::PortEntry& entry) {
  const auto pid = entry.pid.value_or(1000);
  const auto started = entry.startedAt.value_or(kHistoryStart);
  return {{{pid - 1, started - 2}, "npm", {"npm", "run", "dev"}, entry.cwd, pid - 2},
          {{pid - 2, started - 600}, "zsh", {"-zsh"}, std::string("/home/dev"), 1200}};
}

class HistoryGenerator {
 public:
  HistoryGenerator() : random_(kSeed), endpoints_(endpoints()) {}

  // Writes `total` events in time order. Events gather in `batch` until a session boundary or the
  // size limit, and flush() then records them together with the session they belong to. The path
  // should not hold a database yet, since the events are added to whatever is there.
  void write(const fs::path& path, std::size_t total) {
    auto opened = repository::Repository::open(path);
    if (!opened) fail(opened.error());
    auto& store = *opened;
    const std::uint64_t span = kHistoryDays * repository::kSecondsPerDay;
    std::vector<models::Event> batch;
    std::optional<std::uint64_t> batch_session;
    models::MonitoringSession session;
    std::optional<models::MonitoringSession> ended;
    // Sets the session's last observation from the batch's newest event before recording. `ended`
    // goes along with the first batch of the following session and is then cleared, so each
    // closing is handed over once. An empty batch writes nothing.
    auto flush = [&] {
      if (batch.empty()) return;
      session.lastObserved = batch.back().timestamp;
      if (auto recorded = store.record(batch, {}, session, ended); !recorded) fail(recorded.error());
      ended.reset();
      batch.clear();
    };
    for (std::size_t index = 0; index < total; ++index) {
      // Multiplying before dividing spreads the events evenly over the whole span: with 10,000
      // events they lie 345.6 seconds apart, rounded down. The largest product, about 3.5e12, fits
      // easily in 64 bits.
      const std::uint64_t timestamp = kHistoryStart + index * span / total;
      const std::uint64_t session_index = (timestamp - kHistoryStart) / kSessionSeconds;
      // An empty batch_session compares unequal to any index, so the first event opens the first
      // session; the flush that follows then finds an empty batch.
      if (batch_session != session_index || batch.size() >= kEventsPerTransaction) {
        // Must run before `session` is replaced: it writes the old session's events and updates
        // lastObserved, which becomes the closing time below.
        flush();
        if (batch_session != session_index) {
          if (batch_session) {
            ended = session;
            ended->endedAt = session.lastObserved;
            ended->reason = "Monitoring interrupted (sleep, pause, or clock change)";
          }
          session = {uuid(), timestamp, timestamp, std::nullopt, "Monitoring resumed"};
          batch_session = session_index;
        }
      }
      batch.push_back(event(timestamp, session.id));
      if (total >= 100'000 && index % 100'000 == 0) std::fprintf(stderr, "  %zu of %zu events\r", index, total);
    }
    // The last batch is usually not full and meets no boundary. The session it belongs to is left
    // without an end.
    flush();
    // Moves the write-ahead log into the main file and empties it. history_file() renames the main
    // file alone, so events still in the log would be lost.
    if (auto checkpoint = store.connection().execute("PRAGMA wal_checkpoint(TRUNCATE);"); !checkpoint) {
      fail(checkpoint.error());
    }
  }

 private:
  // A value from 0 to bound - 1. A bound of 0 would wrap around to the full 64-bit range, so
  // callers pass at least 1.
  std::uint64_t next(std::uint64_t bound) { return std::uniform_int_distribution<std::uint64_t>(0, bound - 1)(random_); }

  // Takes two draws from the seeded generator, which makes the ids repeatable as well. The fixed 4
  // and the 0x8000 set the version and variant bits of a random (version 4) UUID.
  std::string uuid() {
    const std::uint64_t high = random_(), low = random_();
    return fmt::format("{:08x}-{:04x}-4{:03x}-{:04x}-{:012x}", high >> 32, (high >> 16) & 0xffff, high & 0xfff,
                       0x8000 | (low >> 48 & 0x3fff), low & 0xffffffffffff);
  }

  models::Observation observation(const Endpoint& endpoint, std::uint64_t timestamp) {
    // Pids run from 2,000 to 401,999, and the start lies less than an hour before the event. The
    // parent passed below is pid - 1, which matches the first ancestor from launch_ancestry().
    const auto pid = static_cast<std::uint32_t>(2'000 + next(400'000));
    const auto started = timestamp - next(3'600);
    auto entry = owner_entry(endpoint, pid, started, pid - 1, 40'000'000 + next(400'000'000));
    // Reads the entry, so it must run before the entry is moved into the result.
    auto ancestors = launch_ancestry(entry);
    return {std::move(entry), std::move(ancestors)};
  }

  models::Event event(std::uint64_t timestamp, const std::string& session) {
    using models::EventType;
    const auto& endpoint = endpoints_[next(endpoints_.size())];
    const auto roll = next(100);
    // The thresholds are cumulative. In a hundred events there are on average 25 claims, 25
    // releases, 20 observations, 15 restarts, 10 owner changes and 5 reclaims.
    const EventType type = roll < 25   ? EventType::PortClaimed
                           : roll < 50 ? EventType::PortReleased
                           : roll < 70 ? EventType::Observed
                           : roll < 85 ? EventType::ProcessRestarted
                           : roll < 95 ? EventType::OwnerChanged
                                       : EventType::PortReclaimed;
    // A release has just a previous owner; a restart or an owner change has both sides; the other
    // types have just the current process. The two sides are drawn separately, so their pids and
    // start times normally differ while the service stays the same.
    std::optional<models::Observation> process, previous;
    if (type != EventType::PortReleased) process = observation(endpoint, timestamp);
    if (type == EventType::PortReleased || type == EventType::ProcessRestarted || type == EventType::OwnerChanged) {
      previous = observation(endpoint, timestamp);
    }
    std::optional<std::string> correlation;
    if (type == EventType::ProcessRestarted || type == EventType::PortReclaimed) correlation = uuid();
    auto made = kelvane::timeline::reconciler::event(std::move(process), std::move(previous), type, timestamp, session,
                                                     type == EventType::Observed, std::move(correlation));
    // Replaces the id with one from the seeded generator, so that it depends on the seed alone.
    made.id = uuid();
    made.endpointAvailable = type == EventType::PortReleased;
    return made;
  }

  std::mt19937_64 random_;
  std::vector<Endpoint> endpoints_;
};


// The generated history file of `events` events: built on first use, then taken from the cache.
fs::path history_file(std::size_t events) {
  const auto directory = kelvane::bench::fixture_cache();
  fs::create_directories(directory);
  const auto path = directory / fmt::format("timeline-{}-events-v{}.sqlite", events, kGeneratorVersion);
  if (fs::exists(path)) return path;
  std::fprintf(stderr, "building %s (once)\n", path.c_str());
  const auto started = Clock::now();
  // Built under another name and renamed when complete, so an interrupted build is never taken for
  // a finished file. Both names are in one directory, which lets the rename happen in a single
  // step.
  const auto partial = fs::path(path.string() + ".partial");
  // Leftovers of an interrupted build, including its write-ahead log, must go first, or SQLite
  // would open them as part of the new database.
  for (const auto* suffix : {"", "-wal", "-shm"}) fs::remove(partial.string() + suffix);
  HistoryGenerator().write(partial, events);
  fs::rename(partial, path);
  std::fprintf(stderr, "built %zu events in %.1f s, %.1f MB\n", events, milliseconds(Clock::now() - started) / 1000,
               static_cast<double>(fs::file_size(path)) / 1e6);
  return path;
}

// A private copy of the generated file that a run may change, on disk before the run starts
// so that writing the copy back does not weigh on what is measured.
fs::path working_copy(std::size_t events, const WorkDirectory& directory) {
  fs::copy_file(history_file(events), directory.file(), fs::copy_options::overwrite_existing);
  const int descriptor = ::open(directory.file().c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0 || ::fsync(descriptor) != 0) fail("cannot flush the working copy");
  ::close(descriptor);
  return directory.file();
}

// ---- real port owners --------------------------------------------------------------------------

struct Sleeper {
  std::unique_ptr<ChildProcess> child;
  std::uint32_t pid = 0;
  std::uint64_t started = 0;
};

// At file scope so that main() can end the processes explicitly, after failures too. Null until
// the first benchmark that needs them.
std::unique_ptr<std::vector<Sleeper>> running_sleepers;

// Starts all 210 processes on the first call and returns the same ones afterwards. They are shared
// by the three history sizes, and each exits by itself after 900 seconds. The pointer is set when
// the whole list is ready, so a failed start leaves it null.
std::vector<Sleeper>& sleepers() {
  if (running_sleepers) return *running_sleepers;
  running_sleepers = std::make_unique<std::vector<Sleeper>>([] {
    std::vector<Sleeper> started;
    auto& system = kelvane::platform::current();
    for (std::size_t index = 0; index < kChangingOwners + kSpareProcesses; ++index) {
      kelvane::platform::SpawnRequest request;
      request.program = "/bin/sleep";
      request.argv = {"sleep", "900"};
      auto child = ChildProcess::spawn(request);
      if (!child) fail(child.error());
      Sleeper sleeper;
      sleeper.pid = static_cast<std::uint32_t>(child->pid());
      sleeper.child = std::make_unique<ChildProcess>(std::move(*child));
      // The real start time, since the scans must describe the process that /proc shows under this
      // pid.
      auto second = system.start_second(sleeper.pid);
      if (!second) fail("cannot read the start of a sleeping process");
      sleeper.started = *second;
      started.push_back(std::move(sleeper));
    }
    return started;
  }());
  return *running_sleepers;
}

// ---- the benchmarks ----------------------------------------------------------------------------

void ObserveUnchanged(benchmark::State& state) {
  WorkDirectory directory("unchanged");
  const auto all = endpoints();
  std::vector<kelvane::records::PortEntry> entries;
  for (std::size_t index = 0; index < kUnchangedOwners; ++index) {
    // Endpoints repeat on other addresses past the first 300.
    auto endpoint = all[index % all.size()];
    if (index >= all.size()) endpoint.address = "192.168.1." + std::to_string(index % 250 + 1);
    const auto pid = static_cast<std::uint32_t>(3'000'000 + index);
    entries.push_back(owner_entry(endpoint, pid, kNow - 3'600 - index, 2'000, 90'000'000 + index));
  }
  Timeline timeline(directory.file(), fixed_clock());
  // Records the baseline outside the timing. Without the check below, a timeline that had stored
  // nothing could pass as a fast one.
  timeline.observe(entries);
  if (!timeline.open_session() || timeline.owners().size() != kUnchangedOwners) fail("the baseline was not recorded");
  const auto session = timeline.open_session()->id;

  // Attached after the baseline, whose own statements would otherwise be counted.
  kelvane::base::sqlite::StatementTrace trace(timeline.store()->connection());
  std::vector<double> samples;
  for (auto _ : state) {
    const auto started = Clock::now();
    timeline.observe(entries);
    const auto elapsed = Clock::now() - started;
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    samples.push_back(milliseconds(elapsed));
  }
  // The same session id shows that the observations continued one session instead of opening new
  // ones.
  if (timeline.open_session()->id != session || timeline.last_error()) fail("the unchanged scans did not continue");
  state.counters["statements"] = benchmark::Counter(static_cast<double>(trace.count()));
  figures().unchanged = ObserveFigures{median(samples), maximum(samples), trace.count(), samples.size()};
}

void ObserveFiveChanges(benchmark::State& state) {
  const auto history = static_cast<std::size_t>(state.range(0));
  WorkDirectory directory(fmt::format("changes-{}", history));
  // A new copy for each run, so events recorded by an earlier run do not make the file larger.
  const auto file = working_copy(history, directory);
  auto& processes = sleepers();
  const auto all = endpoints();
  const auto parent = static_cast<std::uint32_t>(::getpid());

  std::vector<std::size_t> holders;  // per endpoint, the process holding it
  std::deque<std::size_t> spares;
  for (std::size_t index = 0; index < processes.size(); ++index) {
    if (index < kChangingOwners) {
      holders.push_back(index);
    } else {
      spares.push_back(index);
    }
  }
  // Builds what a port scan would report at this moment. Pid, start time and parent are those of
  // real child processes; the rest is made to look like the sleep command. Memory depends on the
  // port index, so it stays the same when the owner changes.
  auto scan = [&] {
    std::vector<kelvane::records::PortEntry> entries;
    entries.reserve(holders.size());
    for (std::size_t index = 0; index < holders.size(); ++index) {
      const auto& sleeper = processes[holders[index]];
      auto entry = owner_entry(all[index], sleeper.pid, sleeper.started, parent, 60'000'000 + index);
      entry.process = "sleep";
      entry.executable = "/usr/bin/sleep";
      entry.command = {"sleep", "900"};
      entries.push_back(std::move(entry));
    }
    return entries;
  };

  Timeline timeline(file, fixed_clock());
  // The copied history precedes this first scan, which sets the 200 owners that the timed scans
  // are compared with.
  timeline.observe(scan());
  if (!timeline.open_session() || timeline.owners().size() != kChangingOwners) fail("the baseline was not recorded");

  std::vector<double> samples;
  std::uint64_t written = 0;
  std::size_t next_port = 0;
  for (auto _ : state) {
    // Hands five ports to other processes. In the first scan, port 0 goes from process 0 to 200
    // and process 0 joins the end of the queue, where it is next in line after ten changes.
    // next_port moves on across scans, so the five ports of a scan are always different.
    for (std::size_t change = 0; change < kChangesPerScan; ++change) {
      auto& holder = holders[next_port];
      spares.push_back(holder);
      holder = spares.front();
      spares.pop_front();
      next_port = (next_port + 1) % holders.size();
    }
    const auto entries = scan();
    // Read after scan() and right around observe(), so the building of the entries adds nothing to
    // the difference.
    const auto before = bytes_written();
    const auto started = Clock::now();
    timeline.observe(entries);
    const auto elapsed = Clock::now() - started;
    written += bytes_written() - before;
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    samples.push_back(milliseconds(elapsed));
  }
  if (timeline.last_error()) fail(*timeline.last_error());

  // What one recorded scan holds: its events and the owners row.
  ObserveFigures result{median(samples), maximum(samples), 0, samples.size()};
  result.written_per_scan = static_cast<double>(written) / static_cast<double>(samples.size());
  result.owners_text = kelvane::json::write(models::to_json(timeline.owners())).size();
  auto latest = timeline.store()->query({.limit = kChangesPerScan});
  if (!latest || latest->size() != kChangesPerScan) fail("the scan's events are missing");
  for (const auto& event : *latest) {
    // A port passes directly from one process to another between two scans, so a claim or a
    // release here would mean that the handover was not recognised.
    if (event.eventType != models::EventType::OwnerChanged && event.eventType != models::EventType::ProcessRestarted) {
      fail("an unexpected event was recorded");
    }
    result.events_payload += kelvane::json::write(models::to_json(event)).size();
  }
  state.counters["written_per_scan"] = benchmark::Counter(result.written_per_scan);
  state.counters["owners_row"] = benchmark::Counter(static_cast<double>(result.owners_text));
  figures().changes[history] = result;
}

void PruneOneDay(benchmark::State& state) {
  const auto history = static_cast<std::size_t>(state.range(0));
  WorkDirectory directory(fmt::format("prune-{}", history));
  const auto file = working_copy(history, directory);
  auto opened = repository::Repository::open(file);
  if (!opened) fail(opened.error());
  auto& store = *opened;

  // Counts with a strict comparison, so an event exactly at the cutoff is not expected to be
  // pruned.
  auto older_than = [&](std::uint64_t cutoff) -> std::size_t {
    auto count = store.connection().prepare("SELECT count(*) FROM port_events WHERE timestamp<?");
    if (!count) fail(count.error());
    count->bind_unsigned(1, cutoff);
    auto row = count->step();
    if (!row || !*row) fail("cannot count events");
    return static_cast<std::size_t>(count->integer(0));
  };

  std::vector<double> samples, batches;
  std::size_t day = 0, deleted = 0, batch_count = 0;
  for (auto _ : state) {
    // Each round is one day later, so the retention takes the next oldest day.
    const std::uint64_t now = kHistoryStart + (kRetentionDays + 1 + day) * repository::kSecondsPerDay;
    // In the first round this is the start plus one day, in the second plus two, so each round
    // finds one more day to delete: 250 events in the 10,000-event file and 25,000 in the 1M one.
    const std::uint64_t cutoff = now - kRetentionDays * repository::kSecondsPerDay;
    const auto before = older_than(cutoff);
    Clock::duration total{};
    // One prune() call deletes a bounded batch and answers whether it was the last. Calls are
    // timed one by one, giving both the day's total and the longest single call; the counting
    // queries stay outside.
    while (true) {
      const auto started = Clock::now();
      auto done = store.prune(kRetentionDays, now);
      const auto elapsed = Clock::now() - started;
      if (!done) fail(done.error());
      total += elapsed;
      batches.push_back(milliseconds(elapsed));
      ++batch_count;
      if (*done) break;
    }
    if (older_than(cutoff) != 0) fail("pruning left old events behind");
    deleted += before;
    state.SetIterationTime(std::chrono::duration<double>(total).count());
    samples.push_back(milliseconds(total));
    ++day;
  }
  // The averages per day divide by at least 1, so a run without rounds does not divide by zero.
  PruneFigures result{median(samples), maximum(samples), maximum(batches), deleted / std::max<std::size_t>(day, 1),
                      batch_count / std::max<std::size_t>(day, 1)};
  state.counters["events_per_day"] = benchmark::Counter(static_cast<double>(result.events_per_day));
  state.counters["longest_batch_ms"] = benchmark::Counter(result.longest_batch_ms);
  figures().prunes[history] = result;
}

// Manual time makes the library report what SetIterationTime() was given, which leaves out the
// preparation and checks inside the loops.
BENCHMARK(ObserveUnchanged)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(ObserveFiveChanges)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// The number of iterations is fixed because each one deletes a day for good; left to choose, the
// library could run past the end of the history.
BENCHMARK(PruneOneDay)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Iterations(kPrunedDays)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Prints the figures; answers whether every target was met.
bool print_figures() {
  bool all_met = true;
  // Also updates all_met, so it is called once for each target, while the printf arguments are
  // evaluated. One miss keeps the result false.
  const auto verdict = [&](bool met) {
    all_met = all_met && met;
    return met ? "met" : "MISSED";
  };
  const auto& all = figures();
  std::printf("timeline observation and history file (medians; no other tool keeps this history)\n");
  // A benchmark left out by a filter has no figures here and does not count as missed.
  if (all.unchanged) {
    const auto& figure = *all.unchanged;
    std::printf("  observe, nothing changed, %zu owners: %.3f ms (max %.3f ms over %zu), %zu SQLite statements"
                "   target < 1 ms and none: %s\n",
                kUnchangedOwners, figure.median_ms, figure.max_ms, figure.iterations, figure.statements,
                verdict(figure.median_ms < 1.0 && figure.statements == 0));
  }
  for (const auto& [history, figure] : all.changes) {
    std::printf("  observe, %zu changes among %zu owners, %7zu-event file: %6.2f ms (max %.2f ms over %zu)"
                "   target < 20 ms: %s\n",
                kChangesPerScan, kChangingOwners, history, figure.median_ms, figure.max_ms, figure.iterations,
                verdict(figure.median_ms < 20.0));
    std::printf("      bytes written per recorded scan: %.0f (owners row %zu bytes of text, the %zu events %zu bytes"
                " of payload and as much again in their search text)\n",
                figure.written_per_scan, figure.owners_text, kChangesPerScan, figure.events_payload);
  }
  for (const auto& [history, figure] : all.prunes) {
    // Just the 1M file has a target, and it is held against the slowest day rather than the
    // median.
    const auto target =
        history == 1'000'000 ? fmt::format("   target < 1 s: {}", verdict(figure.max_ms < 1'000.0)) : std::string();
    std::printf("  prune one day (%zu events) from a %7zu-event file: %7.1f ms (max %.1f ms), %zu batches,"
                " longest batch %.1f ms%s\n",
                figure.events_per_day, history, figure.median_ms, figure.max_ms, figure.batches,
                figure.longest_batch_ms, target.c_str());
  }
  return all_met;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> arguments;
  bool compare = false;
  for (int index = 0; index < argc; ++index) {
    // Taken out before Google Benchmark sees the arguments, since it would reject a flag it does
    // not know. Index 0, the program name, is kept because the library expects it.
    if (std::string(argv[index]) == "--compare") {
      compare = true;
    } else {
      arguments.push_back(argv[index]);
    }
  }
  int count = static_cast<int>(arguments.size());
  int result = 0;
  try {
    benchmark::Initialize(&count, arguments.data());
    // Returning here skips the cleanup below, but no process or directory has been created yet.
    if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (compare && !print_figures()) result = 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "timeline_bench: %s\n", error.what());
    result = 1;
  }
  // Reached after success and after an exception alike. When no benchmark needed a directory,
  // scratch_root() creates one here and it is removed at once.
  running_sleepers.reset();
  std::error_code ignored;
  fs::remove_all(scratch_root(), ignored);
  return result;
}
