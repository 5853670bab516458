// history_query_bench: history pages on a history file of one million events.
//
//   history_query_bench [--compare] [--with-lock-contrast] [benchmark flags]
//
// The fixture (1,000,000 events on 200 endpoints of 20 projects over about 20 days, in 100
// monitoring sessions, the newest at a fixed time) is generated once into
// $KELVANE_BENCH_CACHE (default ${XDG_CACHE_HOME:-~/.cache}/kelvane-bench) and copied to a
// scratch directory for each run, so the cached file is never written.
//
// Measured, as `timeline_query` does it (memory copied under the timeline's lock, then the
// page read and written as JSON with the lock released):
//   - the first page unfiltered, by port and by event type (target < 20 ms each);
//   - a search that hits recent events (target < 50 ms);
//   - the timeline part of scan_ports (lock, observe, write) every 50 ms while a search that
//     matches nothing (so reads every event; its time is reported) runs on another thread,
//     against scans with nothing else running; with --with-lock-contrast also while the same
//     search runs with the timeline's lock held for its whole duration.
// --compare is accepted for `make bench`; there is no outside tool doing the same.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/guarded.hpp"
#include "base/json.hpp"
#include "support/fixture_cache.hpp"
#include "support/stats.hpp"
#include "timeline/history_query.hpp"
#include "timeline/models_json.hpp"
#include "timeline/reconciler.hpp"
#include "timeline/repository.hpp"
#include "timeline/timeline.hpp"

namespace {

namespace fs = std::filesystem;
using kelvane::bench::Clock;
using kelvane::bench::milliseconds;
using kelvane::bench::percentile;
using kelvane::timeline::Timeline;
using kelvane::timeline::models::Event;
using kelvane::timeline::models::EventType;
using kelvane::timeline::models::MonitoringSession;
using kelvane::timeline::models::Observation;
using kelvane::timeline::models::Query;
namespace history = kelvane::timeline::history;
namespace repository = kelvane::timeline::repository;

constexpr std::size_t kEvents = 1'000'000;
// Must divide both kEvents and kEventsPerSession: sessions change only at the start of a batch,
// and a last batch that did not fit would run past kEvents. As set, a session is two batches.
constexpr std::size_t kBatch = 5'000;
constexpr std::size_t kEventsPerSession = 10'000;
constexpr std::uint16_t kPorts = 200;
constexpr std::uint16_t kFirstPort = 3000;
constexpr std::uint64_t kStart = 1'798'000'000;  // first event; about 1.7 s between events
// Integer arithmetic: 1,000,000 * 17 / 10 is 1,700,000 seconds, a little under 20 days after
// kStart.
constexpr std::uint64_t kEnd = kStart + kEvents * 17 / 10;
// The cached file is reused whenever this name exists, so a change to the generated events needs a
// new name to take effect where an older fixture is already cached.
constexpr const char* kFixtureName = "history-1m-v1.sqlite";


// Ten ports share each project: 3007, 3027 and so on up to 3187 are project-07.
std::string project_name(std::uint16_t port) { return fmt::format("project-{:02}", port % 20); }

// One owner as a development server of one of the 20 projects would be observed.
Observation owner(std::uint16_t port, std::uint32_t pid, std::uint64_t started) {
  // The result depends only on the three arguments. Generation and the later scans both call this,
  // and equal arguments must give equal owners for a scan to recognise what the fixture recorded.
  kelvane::records::PortEntry entry;
  entry.protocol = "TCP";
  entry.address = "127.0.0.1";
  entry.port = port;
  entry.pid = pid;
  entry.id = kelvane::records::entry_id(entry.protocol, entry.address, port, pid);
  entry.process = "node";
  const auto name = project_name(port);
  const auto root = "/home/dev/src/" + name;
  entry.command = {"node", root + "/node_modules/.bin/vite", "--port", std::to_string(port), "--host", "127.0.0.1"};
  entry.executable = "/usr/bin/node";
  entry.cwd = root;
  entry.parentPid = pid - 1;
  entry.user = "dev";
  entry.startedAt = started;
  entry.memory = 180'000'000 + pid % 1000;
  entry.cpu = 1.5f;
  entry.system = false;
  entry.isProtected = false;
  entry.permissionLimited = false;
  kelvane::records::ProjectIdentity project;
  project.name = name;
  project.rootPath = root;
  project.displayPath = "~/src/" + name;
  project.projectType = "node";
  project.frameworks = {"vite", "react"};
  project.gitBranch = "main";
  project.gitDirty = false;
  project.evidence = "package.json";
  project.manifests = {"package.json"};
  entry.project = std::move(project);
  entry.serviceName = "Vite dev server";
  Observation observation{std::move(entry), {}};
  // The chain links up by pid: npm sits at pid - 1 and its last number, 900 + port % 20, is the
  // pid of the zsh entry below. For port 3042 that is 902, shared by all ports of the project.
  observation.ancestors.push_back({{pid - 1, started - 1}, "npm", {"npm", "run", "dev"}, root, 900 + port % 20});
  observation.ancestors.push_back({{900u + port % 20, kStart - 3600}, "zsh", {"-zsh"}, root, 1});
  return observation;
}

// A pure function of the index, so the fixture is the same on every machine. Since kPorts is a
// multiple of ten, the port also fixes index % 10, and so each port sees a single kind of event:
// 3042 gets only PortReclaimed.
Event fixture_event(std::size_t index, const std::string& session) {
  // 7919 shares no factor with 200, so any 200 consecutive events touch each port once, in
  // scattered order: index 0 is port 3000, index 1 is 3119, index 2 is 3038. Each port ends up
  // with 5,000 events.
  const auto port = static_cast<std::uint16_t>(kFirstPort + (index * 7919) % kPorts);
  // Whole seconds, one or two apart: indexes 0, 1, 2 and 3 fall at 0, 1, 3 and 5 seconds after
  // kStart. Times never go backwards.
  const auto timestamp = kStart + index * 17 / 10;
  // Stays within 10,000 to 59,999, clear of the pids from 60,000 up that the last owners get and
  // those from 200,000 up that the scans bring in.
  const auto pid = static_cast<std::uint32_t>(10'000 + index % 50'000);
  const auto current = owner(port, pid, timestamp - 5);
  const auto previous = owner(port, pid - 7, timestamp - 400);
  using kelvane::timeline::reconciler::event;
  // Of every ten events three are claims, three releases, and one each of the other four kinds, so
  // a rare type such as ProcessRestarted still has 100,000 events. A release has no current owner;
  // a claim and an observation have no previous one.
  switch (index % 10) {
    case 0: case 1: case 2:
      return event(current, std::nullopt, EventType::PortClaimed, timestamp, session, false, std::nullopt);
    case 3: case 4: case 5:
      return event(std::nullopt, previous, EventType::PortReleased, timestamp, session, false, std::nullopt);
    case 6:
      return event(current, previous, EventType::OwnerChanged, timestamp, session, false, std::nullopt);
    case 7:
      return event(current, previous, EventType::ProcessRestarted, timestamp, session, false, std::nullopt);
    case 8:
      return event(current, previous, EventType::PortReclaimed, timestamp, session, false, "release-id");
    default:
      return event(current, std::nullopt, EventType::Observed, timestamp, session, true, std::nullopt);
  }
}

// Writes under a temporary name and renames at the end, so a run that is interrupted never leaves
// a half-filled file under the name main looks for.
void generate_fixture(const fs::path& path) {
  std::printf("generating %zu events into %s (once)...\n", kEvents, path.c_str());
  std::fflush(stdout);
  const auto started = Clock::now();
  const auto partial = fs::path(path.string() + ".partial");
  // Clears what an interrupted run left, including SQLite's write-ahead log and shared-memory
  // files. Otherwise the new events would be added to the old ones.
  for (const auto* suffix : {"", "-wal", "-shm"}) fs::remove(partial.string() + suffix);
  {
    // The store lives in its own block so that it is destroyed before the rename, which moves only
    // the main database file and not a log beside it.
    auto store = repository::Repository::open(partial);
    if (!store) throw std::runtime_error(store.error());
    std::optional<MonitoringSession> open;
    std::vector<Event> batch;
    for (std::size_t index = 0; index < kEvents; index += kBatch) {
      std::optional<MonitoringSession> closed;
      const auto first_time = kStart + index * 17 / 10;
      // True at index 0, so open holds a session before the first event asks for its id, and again
      // at every second batch.
      if (index % kEventsPerSession == 0) {
        if (open) {
          // The ended session is handed to the same record call that writes the first batch of its
          // successor. Its end is the time of its last event. The hundredth session has no
          // successor and is left open.
          closed = *open;
          closed->endedAt = closed->lastObserved;
          closed->reason = "Monitoring interrupted (sleep, pause, or clock change)";
        }
        open = MonitoringSession{fmt::format("session-{:03}", index / kEventsPerSession), first_time, first_time,
                                 std::nullopt, "Monitoring resumed"};
      }
      batch.clear();
      for (std::size_t offset = 0; offset < kBatch; ++offset) batch.push_back(fixture_event(index + offset, open->id));
      // Has to come before record, which stores the session with this time.
      open->lastObserved = batch.back().timestamp;
      std::vector<Observation> owners;
      // Only the last batch carries current owners: 200 of them, with pids 60,000, 60,002 and so
      // on to 60,398. scan_entries builds the same ones, so the first scans find the ports as the
      // fixture left them.
      if (index + kBatch >= kEvents) {
        for (std::uint16_t port = 0; port < kPorts; ++port) {
          owners.push_back(owner(kFirstPort + port, 60'000 + port * 2, kEnd - 1000));
        }
      }
      if (auto recorded = store->record(batch, owners, *open, closed); !recorded) throw std::runtime_error(recorded.error());
    }
  }
  // The rename is the last step: from here on the fixture exists for main, and it is complete.
  fs::rename(partial, path);
  std::printf("generated in %.1f s, %.0f MiB\n", milliseconds(Clock::now() - started) / 1000.0,
              static_cast<double>(fs::file_size(path)) / (1 << 20));
}

// The fixture copied for this run, removed at exit.
struct Scratch {
  fs::path directory;
  fs::path file;
  Scratch() {
    // mkdtemp writes the chosen name over the six X's, so the pattern has to be a writable string
    // and not a literal or path.
    std::string pattern = (fs::temp_directory_path() / "kelvane-history-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    directory = pattern;
    file = directory / "port-timeline.sqlite";
  }
  ~Scratch() {
    // The overload with an error code does not throw, which a destructor must not do. A directory
    // that cannot be removed is left behind.
    std::error_code ignored;
    fs::remove_all(directory, ignored);
  }
};

using SharedTimeline = kelvane::base::Guarded<Timeline>;
// Points at the timeline in main's frame and owns nothing. main sets it before any benchmark or
// scan runs, because page_benchmark and scans_during read it unchecked.
SharedTimeline* g_timeline = nullptr;
// Milliseconds by case name. page_benchmark appends and main summarises. The library may run a
// benchmark several times while it settles on an iteration count, and the samples of all those
// runs are kept.
std::map<std::string, std::vector<double>> g_samples;

// timeline_query's work: copy under the lock, read and write JSON without it.
std::string query_page(SharedTimeline& shared, const Query& query) {
  // Declared outside the locked block because the copy has to outlive the lock: answer works from
  // it alone.
  history::QueryInputs inputs;
  {
    auto locked = shared.lock();
    if (!locked) throw std::runtime_error("timeline poisoned");
    inputs = (*locked)->query_inputs();
  }
  auto page = history::answer(inputs, query);
  if (!page) throw std::runtime_error(page.error());
  return kelvane::json::write(kelvane::timeline::models::to_json(*page));
}

// The same, with the timeline's lock held for the whole query.
std::string query_page_holding_lock(SharedTimeline& shared, const Query& query) {
  // Held until the function returns, so writing the JSON also happens under the lock.
  auto locked = shared.lock();
  if (!locked) throw std::runtime_error("timeline poisoned");
  auto page = (*locked)->query(query);
  if (!page) throw std::runtime_error(page.error());
  return kelvane::json::write(kelvane::timeline::models::to_json(*page));
}

// Times query_page with its own clock beside the library's, since the summary needs single samples
// for its median and p95.
void page_benchmark(benchmark::State& state, const std::string& name, const Query& query, std::size_t expect_events) {
  auto& samples = g_samples[name];
  for (auto _ : state) {
    const auto start = Clock::now();
    auto text = query_page(*g_timeline, query);
    samples.push_back(milliseconds(Clock::now() - start));
    benchmark::DoNotOptimize(text);
  }
  // One more query, untimed, checks the number of events on the page, so that a quick but empty or
  // short answer does not pass as a good time.
  const auto page = nlohmann::json::parse(query_page(*g_timeline, query));
  if (page["events"].size() != expect_events) {
    state.SkipWithError(fmt::format("{}: {} events on the page, expected {}", name, page["events"].size(), expect_events).c_str());
  }
}

// Owners of the fixture's last scan, with the owner of one port replaced per scan so that
// every scan writes.
std::vector<kelvane::records::PortEntry> scan_entries(std::size_t round) {
  std::vector<kelvane::records::PortEntry> entries;
  for (std::uint16_t port = 0; port < kPorts; ++port) {
    auto pid = 60'000u + port * 2;
    // In round 5 the sixth port gets pid 200,005, while the fifth, replaced in round 4, returns to
    // its usual 60,008. The round is part of the pid, so a replacement is new each time, even
    // after 200 rounds bring the same port up again.
    if (port == round % kPorts) pid = 200'000u + static_cast<std::uint32_t>(round);
    // Only the port entry is kept, as a scan would supply it; the ancestors that owner made are
    // dropped.
    entries.push_back(owner(kFirstPort + port, pid, kEnd - 1000).process);
  }
  return entries;
}

// All times are in milliseconds. background_ms is written by the other thread and may be read only
// after it has been joined.
struct ScanFigures {
  std::vector<double> scans;
  double background_ms = 0;
};

// Scans every 50 ms for as long as `background` runs on another thread.
template <class Background>
ScanFigures scans_during(std::size_t& round, Background&& background) {
  // Set by the background thread as its last act; the scanning loop looks at it once per round.
  // The round counter belongs to the caller and runs on from one call to the next, so replacement
  // pids are not repeated between phases.
  std::atomic<bool> done{false};
  ScanFigures figures;
  std::thread other([&] {
    const auto start = Clock::now();
    // An exception that left the thread's function would end the whole process, so it is caught
    // and printed here.
    try {
      background();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "background query failed: %s\n", error.what());
    }
    figures.background_ms = milliseconds(Clock::now() - start);
    done.store(true);
  });
  while (!done.load()) {
    // The entries are built before the clock starts. What is timed is the wait for the lock plus
    // observe, and that wait is where a query holding the lock would show.
    const auto entries = scan_entries(round++);
    const auto start = Clock::now();
    {
      auto locked = g_timeline->lock();
      if (!locked) throw std::runtime_error("timeline poisoned");
      (*locked)->observe(entries);
    }
    figures.scans.push_back(milliseconds(Clock::now() - start));
    // The pause follows the scan, so scans start 50 ms plus their own duration apart. After the
    // background work ends the loop may sleep once more, which background_ms does not include.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  other.join();
  return figures;
}

// Needs at least one sample, because the result of max_element is dereferenced.
void print_scans(const char* what, const std::vector<double>& times) {
  std::printf("  scans %-44s n=%4zu  median %7.2f ms  p95 %8.2f ms  max %8.2f ms\n", what, times.size(),
              percentile(times, 0.5), percentile(times, 0.95), *std::max_element(times.begin(), times.end()));
}

}  // namespace

int main(int argc, char** argv) {
  try {
    ::signal(SIGPIPE, SIG_IGN);
    // Collects the arguments without this program's two flags, which the benchmark library does
    // not know. The program name stays first, as Initialize expects.
    std::vector<char*> args;
    bool with_lock_contrast = false;
    for (int index = 0; index < argc; ++index) {
      if (std::strcmp(argv[index], "--with-lock-contrast") == 0) {
        with_lock_contrast = true;
      } else if (std::strcmp(argv[index], "--compare") != 0) {
        args.push_back(argv[index]);
      }
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());

    const auto cache = kelvane::bench::fixture_cache();
    fs::create_directories(cache);
    const auto fixture = cache / kFixtureName;
    if (!fs::exists(fixture)) generate_fixture(fixture);

    // Declared before the timeline, so it is destroyed after it: the database is closed before its
    // directory is removed.
    Scratch scratch;
    {
      const auto start = Clock::now();
      fs::copy_file(fixture, scratch.file);
      std::printf("fixture %s (%.0f MiB) copied in %.1f s\n", fixture.c_str(),
                  static_cast<double>(fs::file_size(fixture)) / (1 << 20), milliseconds(Clock::now() - start) / 1000.0);
    }
    const auto opened_at = Clock::now();
    SharedTimeline timeline(std::in_place, scratch.file,
                            kelvane::timeline::TimelineClock{
                                [opened_at] {
                                  // The timeline's clock starts one second after the fixture's end
                                  // and runs at real speed in whole seconds: 3.4 s after opening
                                  // it reads kEnd + 4. The newest events therefore count as recent
                                  // whatever the date of the run.
                                  return kEnd + 1 +
                                         static_cast<std::uint64_t>(
                                             std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - opened_at)
                                                 .count());
                                },
                                [] { return Clock::now(); }},
                            kelvane::timeline::AncestryLookup(
                                [](const kelvane::records::PortEntry&) { return std::vector<kelvane::timeline::models::Ancestor>{}; }));
    g_timeline = &timeline;
    {
      // A page of one event shows early that the copied file can be read, before any time is spent
      // on benchmarks.
      auto page = query_page(timeline, {.limit = 1});
      if (page.find("\"error\":null") == std::string::npos) throw std::runtime_error("the fixture does not read");
    }

    struct PageCase {
      // Both the benchmark's name and the key into g_samples, so two cases with the same name
      // would mix their samples.
      std::string name;
      Query query;
      std::size_t events;
      double target_ms;
      int iterations;  // 0: as many as the library chooses
    };
    // Each case expects a full page of 100, and each has far more matches than that: 5,000 for
    // port 3042 and 100,000 for restarts. The searches are spelled in another case than the stored
    // text, "Project-07" for project-07, so they also rely on matching that ignores case.
    const std::vector<PageCase> cases = {
        {"first page, unfiltered", {}, 100, 20, 0},
        {"first page, by port", {.port = 3042}, 100, 20, 0},
        {"first page, by event type", {.eventType = "PROCESS_RESTARTED"}, 100, 20, 0},
        {"search hitting recent events (project name)", {.search = "Project-07"}, 100, 50, 0},
        {"search hitting recent events (type words)", {.search = "port reclaimed"}, 100, 50, 0},
    };
    for (const auto& c : cases) {
      // The case is copied into the function, which runs only later, from RunSpecifiedBenchmarks.
      auto* registered = benchmark::RegisterBenchmark(c.name.c_str(), [c](benchmark::State& state) {
        page_benchmark(state, c.name, c.query, c.events);
      });
      // Real time makes the library choose its iteration count by elapsed time and not by this
      // thread's CPU time, in line with the samples.
      registered->Unit(benchmark::kMillisecond)->UseRealTime();
      if (c.iterations > 0) registered->Iterations(c.iterations);
    }
    benchmark::RunSpecifiedBenchmarks();

    std::printf("\nhistory pages on %zu events (median of each run; JSON written as timeline_query answers):\n", kEvents);
    bool missed = false;
    for (const auto& c : cases) {
      const auto& samples = g_samples[c.name];
      // A benchmark flag can filter cases out. Such a case has no samples and counts neither as
      // met nor as missed.
      if (samples.empty()) continue;
      const double median = percentile(samples, 0.5);
      // The target is strict: a median of exactly 20 ms against a target of 20 is a miss.
      missed = missed || median >= c.target_ms;
      std::printf("  %-46s median %8.2f ms  p95 %8.2f ms  (target < %.0f ms) %s\n", c.name.c_str(), median,
                  percentile(samples, 0.95), c.target_ms, median < c.target_ms ? "ok" : "OVER TARGET");
    }

    // scan_ports' timeline step beside a search that reads every event.
    std::printf("\nthe timeline part of scan_ports (200 owners, one replaced per scan, one write each):\n");
    const Query nothing{.search = "no-such-text-anywhere"};
    // Shared by all the phases below, so each goes on with fresh replacement pids where the one
    // before stopped.
    std::size_t round = 0;
    // The first scan opens a session (a baseline pass writing every owner); not measured.
    scans_during(round, [] { std::this_thread::sleep_for(std::chrono::milliseconds(500)); });
    // Three seconds at one scan per 50 ms or more gives at most about 60 samples as the baseline
    // for the delay below.
    const auto quiet = scans_during(round, [] { std::this_thread::sleep_for(std::chrono::seconds(3)); });
    print_scans("with nothing else running", quiet.scans);
    const auto beside = scans_during(round, [&] {
      // An empty page confirms that nothing matched, so the search could not stop early at a full
      // page.
      if (nlohmann::json::parse(query_page(timeline, nothing))["events"].size() != 0) {
        throw std::runtime_error("the no-match search matched");
      }
    });
    print_scans("during a no-match search (lock released)", beside.scans);
    std::printf("  search matching nothing (reads all %zu events): %.0f ms (reported)\n", kEvents, beside.background_ms);
    if (with_lock_contrast) {
      const auto holding = scans_during(round, [&] { query_page_holding_lock(timeline, nothing); });
      print_scans("during a no-match search holding the lock", holding.scans);
      std::printf("  (search %.0f ms; shown for contrast only)\n", holding.background_ms);
    }
    // Compares the two p95 values, not single scans: 3 ms alone and 9 ms beside the search give
    // +6.00. The result can be negative when the quiet run happened to be slower.
    const double delay = percentile(beside.scans, 0.95) - percentile(quiet.scans, 0.95);
    std::printf("  p95 scan delay from a concurrent no-match search: %+.2f ms %s\n", delay,
                delay < 20 ? "ok (not held up)" : "HELD UP");
    // A delay of 20 ms or more fails the run just as a slow page does. The lock-holding contrast
    // has no part in the result.
    missed = missed || delay >= 20;
    benchmark::Shutdown();
    return missed ? 1 : 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "history_query_bench: %s\n", error.what());
    return 2;
  }
}
