// autopilot_snapshot_bench: the Conflict Autopilot snapshot as the page polls it once a second,
// in process through the dispatcher, with the engine's most conflicts (32).
//
//   autopilot_snapshot_bench [--compare] [calls]
//   32 recorded conflicts on 32 projects, each with its owner's entry (a shell-captured launch
//   with its environment), the captured output, steps and an alternative port. Printed, `calls`
//   times each (default 200):
//   1. autopilot_snapshot through the dispatcher with nothing changed since the last poll
//      (target: at most 5 ms per call, p95), and with one conflict changed per poll;
//   2. where an unchanged call's time goes: the engine's snapshot (the copy of its conflicts),
//      attaching the cached projects to owners and listeners, and writing the reply.
//   No other tool has this engine, so --compare prints the figures beside their target and fails
//   when it is missed. The page bench (autopilot_page_bench.mjs) measures the same call through
//   the loopback bridge's HTTP, with the real wrapper and engine.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/dispatch.hpp"
#include "app/services.hpp"
#include "autopilot/engine.hpp"
#include "autopilot/records.hpp"
#include "base/clock.hpp"
#include "capture/display_context.hpp"
#include "commands/table.hpp"
#include "projects/engine.hpp"
#include "support/bench_loop.hpp"
#include "support/dispatch_timing.hpp"
#include "support/scratch_dir.hpp"
#include "support/stats.hpp"

namespace {

namespace fs = std::filesystem;
using kelvane::bench::Clock;
using kelvane::bench::milliseconds;
using kelvane::bench::call;
using kelvane::bench::print;
using kelvane::bench::timed;

// Taken from the engine's own limit, so the store is filled exactly to it and the benchmark
// follows if the limit moves.
constexpr std::size_t kConflicts = kelvane::autopilot::kMaxRecords;
// Applies only to the p95 of unchanged polls. The changed-poll figure and the separate parts are
// printed without a target.
constexpr double kTargetMs = 5;

// What a dev server prints when its port is taken, as the wrapper keeps it.
std::string vite_output(std::uint16_t port) {
  // The text is kept twice in each conflict, as evidence and as output, so its length weighs on
  // both the copy and the reply.
  std::string text = fmt::format("> site@0.0.0 dev\n> vite --port {}\n\n", port);
  text += fmt::format("error when starting dev server:\nError: Port {} is already in use\n", port);
  // Twelve stack frames with differing numbers: frame 0 ends in dep-00.js:41000:13 and frame 11 in
  // dep-11.js:41187:24.
  for (int frame = 0; frame < 12; ++frame)
    text += fmt::format("    at Server.onError (file:///home/dev/src/site/node_modules/vite/dist/node/chunks/"
                        "dep-{:02}.js:{}:{})\n",
                        frame, 41000 + frame * 17, 13 + frame);
  return text;
}

// Builds the entry in two halves: a capture turned into the launch by from_capture, then the
// fields a port scan would fill. Both halves must describe the same pid, start and directory.
kelvane::records::PortEntry owner_entry(const fs::path& project, std::uint16_t port, std::uint32_t pid) {
  kelvane::capture::Capture capture;
  capture.argv = {"npm", "run", "dev", "--", "--port", std::to_string(port)};
  capture.executable = "/usr/bin/npm";
  capture.cwd = project.string();
  capture.env = {{"HOME", "/home/dev"}, {"PATH", "/home/dev/.nvm/versions/node/v20/bin:/usr/local/bin:/usr/bin:/bin"},
                 {"NODE_ENV", "development"}, {"LANG", "en_US.UTF-8"}, {"SHELL", "/bin/zsh"}, {"TERM", "xterm-256color"}};
  // With the six variables above, each owner carries an environment of 26.
  for (int variable = 0; variable < 20; ++variable) capture.env[fmt::format("TOOL_SETTING_{}", variable)] = "value";
  // Read once and used for both the launch's identity and startedAt. Two readings could straddle a
  // tick and make the launch and the process disagree about when it started.
  const std::uint64_t started = kelvane::base::now() - 600;
  kelvane::records::PortEntry entry;
  entry.launch = kelvane::capture::display::from_capture(capture, {pid, started},
                                                                kelvane::records::Source::ShellObserved);
  entry.launch->projectId = project.string();
  entry.protocol = "TCP";
  entry.address = "127.0.0.1";
  entry.port = port;
  entry.pid = pid;
  // The id is made from protocol, address, port and pid, so those fields have to be set first.
  entry.id = kelvane::records::entry_id(entry.protocol, entry.address, port, pid);
  entry.process = "node";
  entry.command = {"node", (project / "node_modules/.bin/vite").string(), "--port", std::to_string(port)};
  entry.executable = "/usr/bin/node";
  entry.cwd = project.string();
  entry.parentPid = pid - 1;
  entry.user = "dev";
  entry.startedAt = started;
  entry.memory = 180'000'000;
  entry.cpu = 1.5f;
  entry.system = false;
  entry.isProtected = false;
  entry.restartable = true;
  entry.restartReason = "";
  entry.permissionLimited = false;
  return entry;
}

kelvane::autopilot::Conflict conflict(const fs::path& project, std::size_t index, const fs::path& blocked) {
  using namespace kelvane::autopilot;
  // Ports go up in twos to leave the odd one free for the alternative: index 0 has 21000 and
  // 21001, index 31 has 21062 and 21063, so no two conflicts share a port.
  const auto port = static_cast<std::uint16_t>(21000 + index * 2);
  Conflict made;
  // The index padded to twelve digits ends a UUID-shaped id, so index 7 ends in 000000000007. Ids
  // must differ, because they are the keys of the store's records and a repeated one would not be
  // inserted.
  made.id = fmt::format("00000000-0000-4000-8000-{:012}", index);
  made.port = port;
  made.command = {"npm", "run", "dev", "--", "--port", std::to_string(port)};
  // The blocked command runs in its own directory, not the owner's, which is what the safety
  // reasons below say about the two projects.
  made.cwd = blocked.string();
  made.project = blocked.filename().string();
  // Pids are ten apart, so an owner's parent pid (its own minus one) never equals another owner's
  // pid. The steps below read the pid back through this entry, so it must be set before them.
  made.owner = owner_entry(project, port, static_cast<std::uint32_t>(400'000 + index * 10));
  made.safety = {Category::DevServer, ConflictRisk::Medium, "Looks like a development server",
                 {"Command matches a known development server.", "The process belongs to your user.",
                  "Its project differs from the blocked command's."},
                 project.filename().string(), project.string(), true, false, false};
  made.message = kDetectedMessage;
  made.evidence = vite_output(port);
  made.steps = {"Captured the failed command.", fmt::format("Port {} is held by node (pid {}).", port, *made.owner->pid)};
  made.output = made.evidence;
  made.alternative = static_cast<std::uint16_t>(port + 1);
  made.alternateReason = kAlternateReason;
  made.restartOwnerAvailable = true;
  made.restartOwnerReason = kRestartOwnerReason;
  // Creation times are spread over the last kConflicts ticks of the clock: with 32, index 0 gets
  // now - 32 and index 31 gets now - 1. None lies in the future, and a higher index is newer.
  made.createdAt = kelvane::base::now() - kConflicts + index;
  made.expiresAt = made.createdAt + kLifetime;
  return made;
}

}  // namespace

// Fills the engine's store directly, warms the project cache, then polls through the dispatcher
// and finally times the parts of a poll on their own. The order matters: each later phase works on
// the state the earlier one left. Returns 0, 1 for a missed target under --compare, or 2 when
// something throws.
int main(int argc, char** argv) {
  try {
    const auto arguments = kelvane::bench::run_arguments(argc, argv, 200);
    const bool compare = arguments.compare;
    const int calls = arguments.calls;
    const kelvane::bench::ScratchDir scratch("kelvane-autopilot-bench");
    kelvane::app::Services services;
    // The benchmark keeps its own handle to the engine that the services hold, so the direct
    // enrich calls below use the same cache as the dispatched command.
    auto projects = kelvane::projects::ProjectEngine::create(std::nullopt);
    services.projects.set(projects);
    auto engine = kelvane::autopilot::Autopilot::create(nullptr, "kv_autopilot_on", nullptr);
    services.autopilot.set(engine);

    std::vector<kelvane::records::PortEntry> owners;
    {
      // The guard lives only to the end of this block, so the store is unlocked before anything is
      // polled.
      auto store = engine->store().lock();
      if (!store) throw std::runtime_error("the engine's store is poisoned");
      for (std::size_t index = 0; index < kConflicts; ++index) {
        const auto project = scratch.directory / fmt::format("project-{:02}", index);
        const auto blocked = scratch.directory / fmt::format("blocked-{:02}", index);
        for (const auto& root : {project, blocked}) {
          fs::create_directories(root);
          // The stream is a temporary, closed at the end of the statement, so the manifest is on
          // disk before the projects are resolved. Doubled braces are fmt's escape for single
          // ones.
          std::ofstream(root / "package.json")
              << fmt::format(R"({{"name":"{}","dependencies":{{"vite":"5"}}}})", root.filename().string());
        }
        kelvane::autopilot::Record record;
        record.conflict = conflict(project, index, blocked);
        // Copied before the record is moved into the store, which would leave nothing to copy.
        owners.push_back(*record.conflict.owner);
        (*store)->records.emplace(record.conflict.id, std::move(record));
      }
    }
    // The owners' projects resolved into the cache, as the scans of a running window leave them.
    projects->resolve(owners, false);
    projects->enrich(owners, false);
    // Counted and printed so that a run whose cache was not filled shows itself: such a run would
    // time a smaller reply.
    const auto attached = std::ranges::count_if(owners, [](const auto& owner) { return owner.project.has_value(); });

    kelvane::bench::BenchLoop loop;
    kelvane::app::BlockingPool pool{4};
    kelvane::app::Dispatcher dispatcher(services, kelvane::commands::command_table(), loop, pool);
    std::string reply;
    // Reported apart from the percentiles, since no earlier poll has left anything to reuse.
    const double first = call(dispatcher, "autopilot_snapshot", nlohmann::json::object(), &reply);
    const auto parsed = nlohmann::json::parse(reply);
    std::printf("%zu conflicts, %zu of %zu owners with a cached project; first autopilot_snapshot %.2f ms, %.0f KiB "
                "reply\n",
                parsed["conflicts"].size(), static_cast<std::size_t>(attached), owners.size(), first,
                static_cast<double>(reply.size()) / 1024);

    std::printf("\nautopilot_snapshot through the dispatcher, %d calls each:\n", calls);
    const auto unchanged = timed(calls, [&] { return call(dispatcher, "autopilot_snapshot", nlohmann::json::object()); });
    print("nothing changed since the last poll", unchanged, 3);
    // Numbers the added steps across polls, so each poll's text is new: "Step 0.", "Step 1." and
    // so on.
    std::size_t changed = 0;
    const auto one_changed = timed(calls, [&] {
      {
        // The inner block drops the lock before the call is dispatched, so the poll never waits
        // for this edit. The returned figure is the call's own, which leaves the edit out. The
        // steps stay in the store, so the parts timed below see a longer first conflict.
        auto store = engine->store().lock();
        auto& record = (*store)->records.begin()->second;
        record.conflict.steps.push_back(fmt::format("Step {}.", changed++));
      }
      return call(dispatcher, "autopilot_snapshot", nlohmann::json::object());
    });
    print("one conflict changed per poll", one_changed, 3);

    // The parts of an unchanged call, each on its own.
    std::vector<kelvane::autopilot::Conflict> copy;
    // The clock stops before the conflicts are moved out. The last round's conflicts remain in
    // copy as input for the next two parts.
    const auto snapshotting = timed(calls, [&] {
      const auto start = Clock::now();
      auto snapshot = engine->snapshot();
      const double took = milliseconds(Clock::now() - start);
      copy = std::move(snapshot->conflicts);
      return took;
    });
    print("  the engine's snapshot", snapshotting, 3);
    // Only enrich is timed. The entries are moved out of the conflicts into one vector, as enrich
    // takes them, and moved back afterwards so the next round has them again.
    const auto attaching = timed(calls, [&] {
      std::vector<kelvane::records::PortEntry> entries;
      for (auto& item : copy)
        if (item.owner) entries.push_back(std::move(*item.owner));
      const auto start = Clock::now();
      projects->enrich(entries, false);
      const double took = milliseconds(Clock::now() - start);
      // A moved-from optional still holds a value, so this loop picks the same conflicts in the
      // same order as the first one and next stays in step with them.
      std::size_t next = 0;
      for (auto& item : copy)
        if (item.owner) item.owner = std::move(entries[next++]);
      return took;
    });
    print("  attaching the cached projects", attaching, 3);
    auto snapshot = engine->snapshot();
    // Puts in the conflicts that already carry their projects, so the text written is that of a
    // full reply.
    snapshot->conflicts = copy;
    kelvane::autopilot::SnapshotText texts;
    // An untimed first write, so that each timed one finds the conflicts as last written.
    texts.write(*snapshot);
    const auto writing = timed(calls, [&] {
      const auto start = Clock::now();
      const auto text = texts.write(*snapshot);
      return milliseconds(Clock::now() - start);
    });
    print("  writing the reply (conflicts as last written)", writing, 3);
    // A tenth of the calls, but at least one: 200 gives 20, and 5 gives 1 instead of 0.
    const auto fresh = timed(std::max(1, calls / 10), [&] {
      const auto start = Clock::now();
      // The free function is given no SnapshotText, so it has no earlier text to draw on. The gap
      // to the figure above is what keeping the texts saves.
      const auto text = kelvane::autopilot::to_text(*snapshot);
      return milliseconds(Clock::now() - start);
    });
    print("  writing the reply from nothing", fresh, 3);

    const bool met = unchanged.p95 <= kTargetMs;
    if (compare)
      std::printf("  target %-58s %s\n", fmt::format("autopilot_snapshot p95 <= {:.0f} ms", kTargetMs).c_str(),
                  met ? "met" : "MISSED");
    // A missed target changes the exit status only under --compare; a plain run returns 0 whatever
    // the figures.
    return compare && !met ? 1 : 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "autopilot_snapshot_bench: %s\n", error.what());
    return 2;
  }
}
