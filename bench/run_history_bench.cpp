// run_history_bench: the run history as the page polls it, beside the port timeline's first page
// on the same history file.
//
//   run_history_bench [--compare] [calls]
//   A history file with 5,000 command runs, 2,000 stored launch contexts with their exact launches
//   (the newest 512 also in memory, as after a start), 50 pinned commands and some 20,000 timeline
//   events. Printed, each through the dispatcher as the page calls it (`calls` times, default 40):
//   1. recovery_history as the three page hooks poll it every 2.5 s while shown: Run History
//      (limit 500), Favorites (limit 1000), the command palette (limit 100) (target: at most 30 ms
//      per call, p95), and the first call, which also closes stale runs;
//      with the share of building the page (the rest is writing its JSON);
//   2. timeline_query's first page on the same file;
//   3. recovery_status of an operation with a 64 KiB relaunch log, answered on the event-loop
//      thread (target: at most 1 ms, p95).
//   No other tool keeps a run history, so --compare prints the figures beside their targets and
//   fails when one is missed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/dispatch.hpp"
#include "app/services.hpp"
#include "base/json_record.hpp"
#include "base/large_blocks.hpp"
#include "base/sqlite.hpp"
#include "base/uuid.hpp"
#include "capture/display_context.hpp"
#include "commands/table.hpp"
#include "platform/memory.hpp"
#include "recovery/run_history.hpp"
#include "recovery/service.hpp"
#include "recovery/persistence.hpp"
#include "support/bench_loop.hpp"
#include "support/dispatch_timing.hpp"
#include "support/scratch_dir.hpp"
#include "support/stats.hpp"
#include "timeline/timeline.hpp"

namespace {

namespace fs = std::filesystem;
using kelvane::bench::Clock;
using kelvane::bench::milliseconds;
using kelvane::bench::call;
using kelvane::bench::print;
using kelvane::bench::timed;
using kelvane::recovery::CommandRun;
using kelvane::recovery::CommandRunState;

constexpr std::size_t kContexts = 2'000;
constexpr std::size_t kRuns = 5'000;
constexpr std::size_t kPins = 50;
constexpr std::size_t kTimelineScans = 200;
constexpr std::uint16_t kTimelinePorts = 100;
constexpr std::uint64_t kNow = 1'800'000'000;
constexpr double kHistoryTargetMs = 30;
constexpr double kStatusTargetMs = 1;

// A development command as a shell launches it, with the environment a shell hands it.
kelvane::capture::Capture command(std::size_t index) {
  kelvane::capture::Capture made;
  const auto project = fmt::format("/home/dev/src/project-{:04}", index % 400);
  made.argv = {"npm", "run", "dev", "--", "--port", std::to_string(3000 + index % 400)};
  made.executable = "/usr/bin/npm";
  made.cwd = project;
  made.env = {{"HOME", "/home/dev"}, {"PATH", "/home/dev/.nvm/versions/node/v20/bin:/usr/local/bin:/usr/bin:/bin"},
              {"NODE_ENV", "development"}, {"LANG", "en_US.UTF-8"}, {"SHELL", "/bin/zsh"}, {"TERM", "xterm-256color"}};
  for (int variable = 0; variable < 20; ++variable) made.env[fmt::format("TOOL_SETTING_{}", variable)] = "value";
  made.exitCode = 1;
  return made;
}

void seed_recovery(const fs::path& database) {
  auto opened = kelvane::recovery::Persistence::open(database);
  if (!opened) throw std::runtime_error(opened.error());
  auto& store = *opened;
  std::vector<kelvane::records::DisplayLaunchContext> contexts;
  auto transaction = kelvane::base::sqlite::WriteTransaction::begin(store.connection());
  if (!transaction) throw std::runtime_error(transaction.error());
  for (std::size_t index = 0; index < kContexts; ++index) {
    const auto capture = command(index);
    auto context = kelvane::capture::display::from_capture(
        capture, {static_cast<std::uint32_t>(4'000'000 + index), kNow - 100'000 + index},
        kelvane::records::Source::ShellObserved);
    context.capturedAt = kNow - 100'000 + index;
    context.projectId = capture.cwd;
    if (auto saved = store.save(context); !saved) throw std::runtime_error(saved.error());
    if (auto saved = store.save_execution(context, capture); !saved) throw std::runtime_error(saved.error());
    contexts.push_back(std::move(context));
  }
  for (std::size_t index = 0; index < kRuns; ++index) {
    const auto& context = contexts[(index * 7) % kContexts];
    CommandRun run;
    run.id = kelvane::base::new_uuid();
    run.launchContextId = context.id;
    run.fingerprint = context.fingerprint;
    run.startedAt = kNow - 90'000 + index * 15;
    run.endedAt = run.startedAt + 600;
    run.state = index % 3 == 0 ? CommandRunState::Stopped : CommandRunState::Completed;
    run.terminationReason = "The process is no longer running.";
    run.projectId = context.projectId;
    run.projectName = fmt::format("Project {:04}", (index * 7) % 400);
    run.processName = "Vite dev server";
    run.observedPorts = {{static_cast<std::uint16_t>(3000 + (index * 7) % 400), "TCP", "127.0.0.1"}};
    run.processIdentity = context.launchRoot;
    if (auto saved = store.save_run(run); !saved) throw std::runtime_error(saved.error());
  }
  if (auto committed = transaction->commit(); !committed) throw std::runtime_error(committed.error());
  for (std::size_t index = 0; index < kPins; ++index)
    if (auto pinned = store.pin(static_cast<std::uint16_t>(8000 + index), contexts[index * 37].id, true); !pinned)
      throw std::runtime_error(pinned.error());
}

// About 20,000 ownership events: every scan replaces the owners of every other port.
void seed_timeline(kelvane::base::Guarded<kelvane::timeline::Timeline>& timeline) {
  for (std::size_t scan = 0; scan < kTimelineScans; ++scan) {
    std::vector<kelvane::records::PortEntry> entries;
    for (std::uint16_t port = 0; port < kTimelinePorts; ++port) {
      kelvane::records::PortEntry entry;
      entry.protocol = "TCP";
      entry.address = "127.0.0.1";
      entry.port = static_cast<std::uint16_t>(5000 + port);
      const auto pid = static_cast<std::uint32_t>(100'000 + port * 1000 + (port % 2 == 0 ? scan : 0));
      entry.pid = pid;
      entry.startedAt = kNow - 3600;
      entry.id = kelvane::records::entry_id(entry.protocol, entry.address, entry.port, pid);
      entry.process = "node";
      entry.command = {"node", "server.js", "--port", std::to_string(entry.port)};
      entry.cwd = fmt::format("/home/dev/src/project-{:04}", port);
      entries.push_back(std::move(entry));
    }
    auto locked = timeline.lock();
    if (!locked) throw std::runtime_error("timeline poisoned");
    (*locked)->observe(entries);
  }
}

bool check(bool compare, bool met, const std::string& what) {
  if (compare) std::printf("  target %-58s %s\n", what.c_str(), met ? "met" : "MISSED");
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const auto arguments = kelvane::bench::run_arguments(argc, argv, 40);
    const bool compare = arguments.compare;
    kelvane::platform::memory::map_large_blocks_separately();  // as the desktop application allocates
    const int calls = arguments.calls;
    const kelvane::bench::ScratchDir scratch("kelvane-run-history-bench");
    const auto database = scratch.directory / "port-timeline.sqlite";
    const auto seeding = Clock::now();
    seed_recovery(database);
    auto timeline = std::make_shared<kelvane::base::Guarded<kelvane::timeline::Timeline>>(
        std::in_place, database, kelvane::timeline::TimelineClock::system(),
        kelvane::timeline::AncestryLookup(
            [](const kelvane::records::PortEntry&) { return std::vector<kelvane::timeline::models::Ancestor>{}; }),
        kelvane::timeline::MetadataInspection([](std::vector<kelvane::records::PortEntry>&) {}));
    seed_timeline(*timeline);
    auto recovery = kelvane::recovery::Recovery::create(database, nullptr, nullptr);
    if (recovery->storage_error()) throw std::runtime_error(*recovery->storage_error());
    std::printf("history file: %zu contexts, %zu runs, %zu pins, %.0f MiB, made in %.1f s\n", kContexts, kRuns, kPins,
                static_cast<double>(fs::file_size(database)) / (1 << 20), milliseconds(Clock::now() - seeding) / 1000);

    kelvane::app::Services services;
    services.timeline.set(timeline);
    services.recovery.set(recovery);
    kelvane::bench::BenchLoop loop;
    kelvane::app::BlockingPool pool{4};
    kelvane::app::Dispatcher dispatcher(services, kelvane::commands::command_table(), loop, pool);

    std::string page;
    const double first = call(dispatcher, "recovery_history", {{"query", {{"limit", 500}}}}, &page);
    const auto answered = nlohmann::json::parse(page);
    std::printf("first recovery_history (limit 500): %.2f ms, %zu runs, %zu commands, %.0f KiB of JSON\n", first,
                answered["runs"].size(), answered["commands"].size(), static_cast<double>(page.size()) / 1024);

    struct Hook {
      const char* name;
      std::uint64_t limit;
    };
    bool met = true;
    std::printf("\nrecovery_history through the dispatcher, %d calls each:\n", calls);
    for (const Hook& hook : {Hook{"Run History (limit 500)", 500}, Hook{"Favorites (limit 1000)", 1000},
                             Hook{"command palette (limit 100)", 100}}) {
      const auto figures =
          timed(calls, [&] { return call(dispatcher, "recovery_history", {{"query", {{"limit", hook.limit}}}}); });
      print(hook.name, figures);
      met &= check(compare, figures.p95 <= kHistoryTargetMs, fmt::format("{} p95 <= {:.0f} ms", hook.name, kHistoryTargetMs));
    }
    // Where a Run History call's time goes: building the page (store reads, decoding, grouping)
    // and writing its JSON.
    std::string written;
    const auto built = timed(calls, [&] {
      const auto start = Clock::now();
      auto answer = recovery->history({.limit = 500});
      if (!answer) throw std::runtime_error(answer.error());
      const double took = milliseconds(Clock::now() - start);
      written = kelvane::base::write_large_text([&](std::string& out) { kelvane::recovery::append_json(out, *answer); });
      return took;
    });
    print("  of which the page built (limit 500)", built);
    const auto timeline_page = timed(calls, [&] { return call(dispatcher, "timeline_query", {{"query", nlohmann::json::object()}}); });
    print("timeline_query first page, same file", timeline_page);

    // An operation's status with a full relaunch log.
    const std::string id = kelvane::base::new_uuid();
    const auto log = scratch.directory / "recovery-output" / (id + ".log");
    fs::create_directories(log.parent_path());
    {
      std::ofstream out(log, std::ios::binary);
      std::string line = "  VITE v5.0.0  ready in 312 ms  ➜  Local:   http://localhost:5173/\n";
      for (std::size_t written = 0; written + line.size() <= 65'536; written += line.size()) out << line;
    }
    {
      auto store = recovery->store().lock();
      (*store)->statuses.insert_or_assign(
          id, kelvane::recovery::RecoveryStatus{kelvane::recovery::RecoveryState::Running, "Restarted.", 1, 2, {5173}, {}});
      (*store)->outputs.insert_or_assign(id, log.string());
    }
    std::string status;
    call(dispatcher, "recovery_status", {{"id", id}}, &status);
    const auto status_figures = timed(calls * 5, [&] { return call(dispatcher, "recovery_status", {{"id", id}}); });
    std::printf("\nrecovery_status with a %.0f KiB log, answered on the event-loop thread (%zu bytes of JSON):\n",
                static_cast<double>(fs::file_size(log)) / 1024, status.size());
    print("recovery_status", status_figures);
    met &= check(compare, status_figures.p95 <= kStatusTargetMs, fmt::format("recovery_status p95 <= {:.0f} ms", kStatusTargetMs));
    return compare && !met ? 1 : 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "run_history_bench: %s\n", error.what());
    return 2;
  }
}
