/*
 * Tests the engine that ties listening processes to projects. `enrich` fills a scan from what is
 * already known and, when asked, queues it for a worker thread; `resolve` does the attribution on
 * the calling thread. Results feed a cache per process, a bounded list of recent projects that can
 * be saved to a file, and a listener that the worker calls. A fake discovery stands behind the
 * engine, so most paths here are mere text. Since the worker runs on its own, tests wait until the
 * snapshot is no longer resolving, or hold the worker at a gate.
 */
#include "projects/engine.hpp"

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "projects/fake_discovery.hpp"
#include "projects/recent_file.hpp"
#include "support/process_probe.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::projects::engine {
namespace {

using records::PortEntry;
using fakes::FakeDiscovery;
using kelvane::testing::eventually;
using namespace std::chrono_literals;

// The start time depends on the pid alone, so two entries with one pid and different ports count
// as the same process, as the service name test needs.
records::PortEntry entry(std::uint32_t pid, std::uint16_t port, std::optional<std::string> cwd) {
  records::PortEntry out;
  out.pid = pid;
  out.startedAt = 1000 + pid;
  out.port = port;
  out.process = "node";
  out.cwd = std::move(cwd);
  out.id = records::entry_id("TCP", "127.0.0.1", port, pid);
  return out;
}

std::vector<std::string> roots(ProjectEngine& engine) {
  std::vector<std::string> out;
  // Kept in a local so that the list outlives the loop that walks it.
  const ProjectSnapshot snapshot = engine.snapshot().value();
  for (const auto& project : snapshot.projects) out.push_back(project.identity.rootPath);
  return out;
}

// A gate inside the worker's metadata step: each pass waits there while `closed`, and `entered`
// tells that the worker has taken a batch (a queued batch also reads as resolving).
struct Gate {
  std::atomic<bool> closed{true};
  // Set before the wait begins, so once it reads true the worker is inside a pass and no longer
  // looking at the queue.
  std::atomic<bool> entered{false};
};

// The discovery's collaborators, with each worker pass held at `gate`.
Collaborators held_at(Gate& gate, FakeDiscovery& discovery) {
  auto collaborators = discovery.collaborators();
  // The gate is held by reference and must outlive the engine. The entries are left untouched, so
  // a held pass adds no metadata of its own.
  collaborators.inspect_metadata = [&gate](std::vector<records::PortEntry>&) {
    gate.entered = true;
    while (gate.closed) std::this_thread::sleep_for(5ms);
  };
  return collaborators;
}

TEST(ProjectEngine, ScanRoadAttachesOnlyWhatTheWorkerResolved) {
  FakeDiscovery discovery;
  auto engine = ProjectEngine::create(std::nullopt, discovery.collaborators());
  // The listener runs on the worker's thread, so the test reads the batches under the same lock.
  std::mutex mutex;
  std::vector<std::vector<records::PortEntry>> batches;
  engine->on_enriched([&](std::vector<records::PortEntry> batch) {
    std::lock_guard lock(mutex);
    batches.push_back(std::move(batch));
  });

  std::vector<records::PortEntry> scan{entry(10, 3000, "/w/shop/src"), entry(11, 4000, "/elsewhere"), entry(12, 5000, "/w/shop")};
  scan[2].startedAt.reset();  // no start time: never a project, still a service name
  // With false nothing is queued. The cache is still empty, so there is no project, but a service
  // name is given at once from the process name.
  engine->enrich(scan, false);
  EXPECT_FALSE(scan[0].project);
  EXPECT_EQ(scan[0].serviceName, "node");
  engine->enrich(scan, true);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return !batches.empty();
  }));
  {
    std::lock_guard lock(mutex);
    const auto& batch = batches.front();
    // The batch is handed on whole, including entries for which no project was found.
    ASSERT_EQ(batch.size(), 3u);
    ASSERT_TRUE(batch[0].project);
    EXPECT_EQ(batch[0].project->rootPath, "/w/shop");
    EXPECT_EQ(batch[0].project->evidence, "Process working directory");
    EXPECT_EQ(batch[0].serviceName, "Node.js");
    EXPECT_FALSE(batch[1].project);
    EXPECT_FALSE(batch[2].project);
  }
  // A later scan of the same processes picks the results up from the cache without another pass.
  auto next = scan;
  engine->enrich(next, false);
  ASSERT_TRUE(next[0].project);
  EXPECT_EQ(next[0].project->name, "shop");
  EXPECT_FALSE(next[2].project);
  EXPECT_EQ(roots(*engine), std::vector<std::string>{"/w/shop"});
  // Port 5000 is missing although its directory is the project's root, because its entry had no
  // start time.
  EXPECT_EQ(engine->snapshot()->projects[0].knownPorts, std::vector<std::uint16_t>{3000});

  // Changed metadata is a new process key, attributed afresh.
  next[0].cwd = "/w/other";
  // The pid and start time are unchanged, yet the new directory misses the cache. The project
  // attached earlier is cleared and does not linger.
  engine->enrich(next, false);
  EXPECT_FALSE(next[0].project);
}

TEST(ProjectEngine, RecentListRules) {
  FakeDiscovery discovery;
  auto engine = ProjectEngine::create(std::nullopt, discovery.collaborators());
  std::vector<records::PortEntry> batch;
  // 201 separate projects, one more than the list holds.
  for (std::uint32_t index = 0; index < 201; ++index)
    batch.push_back(entry(100 + index, static_cast<std::uint16_t>(2000 + index), "/w/p" + std::to_string(index)));
  batch.push_back(entry(400, 7000, "/w/low/x"));
  engine->resolve(batch, true);
  auto snapshot = engine->snapshot().value();
  EXPECT_EQ(snapshot.projects.size(), 200u);  // the LOW project is never listed
  // All 201 plus the LOW one were described: being described does not depend on getting into the
  // list.
  EXPECT_EQ(discovery.described.load(), 202);

  // A LOW attribution is still attached to port entries.
  std::vector<records::PortEntry> low{batch.back()};
  engine->enrich(low, false);
  ASSERT_TRUE(low[0].project);
  EXPECT_EQ(low[0].project->confidence, records::ProjectConfidence::Low);

  // Pinned first, then by lastObserved; pin compares roots byte for byte.
  EXPECT_EQ(engine->pin("/w/p5/", true).error(), kUnknownProject);
  ASSERT_TRUE(engine->pin("/w/p5", true).has_value());
  // An empty batch observes nothing, so the pin alone puts the project in front.
  engine->resolve({}, true);
  EXPECT_EQ(roots(*engine).front(), "/w/p5");
  EXPECT_TRUE(engine->snapshot()->projects.front().pinned);

  ASSERT_TRUE(engine->forget("/w/p5").has_value());
  // Forgetting a root that is not listed succeeds, unlike pinning one.
  ASSERT_TRUE(engine->forget("/w/nothing").has_value());
  EXPECT_EQ(engine->known("/w/p5").error(), kNotRecent);
  EXPECT_EQ(engine->snapshot()->projects.size(), 199u);
}

TEST(ProjectEngine, KnownPortsStaySortedAndBounded) {
  std::vector<RecentProject> recent;
  records::ProjectIdentity identity;
  identity.rootPath = "/w/a";
  // Ports 1000 to 1127 fill the list to its limit of 128. The first call also creates the project.
  for (std::uint16_t port = 1000; port < 1128; ++port) observe(recent, identity, port, 1);
  ASSERT_EQ(recent[0].knownPorts.size(), 128u);
  // A full list keeps its lowest ports: 5000 would sort after 1127 and is dropped at once, though
  // it is the newest.
  observe(recent, identity, 5000, 2);
  EXPECT_EQ(recent[0].knownPorts.back(), 1127);
  // Port 10 sorts to the front and pushes out 1127, which leaves 1126 at the end.
  observe(recent, identity, 10, 3);
  EXPECT_EQ(recent[0].knownPorts.front(), 10);
  EXPECT_EQ(recent[0].knownPorts.back(), 1126);
  // The time moves on with an observation, independently of which ports are kept.
  EXPECT_EQ(recent[0].lastObserved, 3u);
}

TEST(ProjectEngine, IdentitiesAreDescribedOncePerRootAndRefreshedOnRequest) {
  FakeDiscovery discovery;
  auto engine = ProjectEngine::create(std::nullopt, discovery.collaborators());
  // The second directory lies inside the first one's project, so both lead to one root and one
  // description.
  engine->resolve({entry(1, 3000, "/w/shop"), entry(2, 3001, "/w/shop/api")}, true);
  EXPECT_EQ(discovery.described.load(), 1);

  // Asking for a refresh bypasses the stored identity, which raises the count to two.
  auto fresh = engine->refresh_project("/w/shop");
  ASSERT_TRUE(fresh.has_value()) << fresh.error();
  EXPECT_EQ(fresh->evidence, "Working directory inside a project manifest");
  EXPECT_EQ(discovery.described.load(), 2);
  std::vector<records::PortEntry> scan{entry(1, 3000, "/w/shop")};
  engine->enrich(scan, false);
  EXPECT_EQ(scan[0].project->evidence, "Process working directory");  // attribution keeps its own evidence

  discovery.markers_gone = true;
  EXPECT_EQ(engine->refresh_project("/w/shop").error(), kMarkersGone);
  // The markers are gone for this root as well, so the different error shows that the recent list
  // is checked first.
  EXPECT_EQ(engine->refresh_project("/w/gone").error(), kNotRecent);

  // Drops the attributions but not the recent list, so the entry loses its project until it is
  // resolved again while the root stays listed.
  ASSERT_TRUE(engine->invalidate().has_value());
  engine->enrich(scan, false);
  EXPECT_FALSE(scan[0].project);
  EXPECT_EQ(roots(*engine), std::vector<std::string>{"/w/shop"});
}

TEST(ProjectEngine, AServiceNameIsGivenOncePerProcessAndFollowsItsNameAndProject) {
  FakeDiscovery discovery;
  auto collaborators = discovery.collaborators();
  std::atomic<int> named{0};
  // Counts its calls and builds the name from both inputs, so a stale name shows which input was
  // not followed.
  collaborators.service = [&named](const PortEntry& entry, const std::optional<records::ProjectIdentity>& project) {
    ++named;
    return entry.process + (project && project->projectType ? " on " + *project->projectType : "");
  };
  auto engine = ProjectEngine::create(std::nullopt, collaborators);
  // One process on two ports, and one without a start time, which no cache holds.
  std::vector<PortEntry> scan{entry(1, 3000, "/w/shop"), entry(1, 3001, "/w/shop"), entry(2, 4000, "/w/shop")};
  scan[2].startedAt.reset();
  engine->resolve(scan, true);
  for (int pass = 0; pass < 3; ++pass) engine->enrich(scan, false);
  EXPECT_EQ(scan[0].serviceName, "node on Node.js");
  EXPECT_EQ(scan[1].serviceName, "node on Node.js");
  EXPECT_EQ(scan[2].serviceName, "node");
  // The two ports of process 1 share one naming, while the entry without a start time is named in
  // all three passes: four calls.
  EXPECT_EQ(named.load(), 1 + 3);  // the held process once, the other on every pass

  // Another process name under the same command line is named again.
  scan[0].process = scan[1].process = "bun";
  engine->enrich(scan, false);
  EXPECT_EQ(scan[0].serviceName, "bun on Node.js");
  EXPECT_EQ(scan[1].serviceName, "bun on Node.js");

  // So is a process whose project was described anew.
  discovery.project_type = "Bun";
  ASSERT_TRUE(engine->refresh_project("/w/shop").has_value());
  engine->enrich(scan, false);
  EXPECT_EQ(scan[0].serviceName, "bun on Bun");

  // And one whose attributions were forgotten.
  ASSERT_TRUE(engine->invalidate().has_value());
  engine->enrich(scan, false);
  EXPECT_EQ(scan[0].serviceName, "bun");
}

TEST(ProjectEngine, OnlyTheNewestPendingBatchIsResolved) {
  FakeDiscovery discovery;
  Gate gate;
  auto engine = ProjectEngine::create(std::nullopt, held_at(gate, discovery));
  std::vector<records::PortEntry> first{entry(1, 3000, "/w/first")};
  std::vector<records::PortEntry> second{entry(2, 3001, "/w/second")};
  std::vector<records::PortEntry> third{entry(3, 3002, "/w/third")};
  engine->enrich(first, true);
  // Without this wait the worker might not have taken the first batch yet, and the second would
  // replace it in the queue.
  ASSERT_TRUE(eventually([&] { return gate.entered.load(); }));
  engine->enrich(second, true);
  // There is room for one waiting batch, so the third takes the place of the second, whose project
  // is then not seen at all.
  engine->enrich(third, true);
  gate.closed = false;
  ASSERT_TRUE(eventually([&] { return !engine->snapshot()->resolving; }));
  auto listed = roots(*engine);
  // The test is about which projects were resolved, not about their order in the list.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"/w/first", "/w/third"}));
}

TEST(ProjectEngine, AFailedWorkerPassEndsOnlyTheWorker) {
  FakeDiscovery discovery;
  auto engine = ProjectEngine::create(std::nullopt, discovery.collaborators());
  // Resolved on this thread before the failure is switched on, so that the cache already holds an
  // answer for the later checks.
  engine->resolve({entry(1, 3000, "/w/shop")}, false);
  discovery.fail_inspection = true;
  std::vector<records::PortEntry> scan{entry(1, 3000, "/w/shop")};
  engine->enrich(scan, true);
  // The failed pass still has to clear the resolving state, or a caller would wait for it without
  // end.
  ASSERT_TRUE(eventually([&] { return !engine->snapshot()->resolving; }));
  std::this_thread::sleep_for(50ms);
  // Later batches are no longer queued; everything else keeps working.
  engine->enrich(scan, true);
  // Had the batch been queued, the state would stay at resolving, since no worker is left to take
  // it. The project comes from the cache.
  EXPECT_FALSE(engine->snapshot()->resolving);
  ASSERT_TRUE(scan[0].project);
  EXPECT_TRUE(engine->pin("/w/shop", true).has_value());
}

TEST(ProjectEngine, AListenerFailureLeavesTheDataUsable) {
  FakeDiscovery discovery;
  auto engine = ProjectEngine::create(std::nullopt, discovery.collaborators());
  std::atomic<int> calls{0};
  engine->on_enriched([&](std::vector<records::PortEntry>) {
    // Counted before the throw, so the test can see that the listener was reached.
    ++calls;
    throw std::runtime_error("emit failed");
  });
  std::vector<records::PortEntry> scan{entry(1, 3000, "/w/shop")};
  engine->enrich(scan, true);
  ASSERT_TRUE(eventually([&] { return calls == 1 && !engine->snapshot()->resolving; }));
  // Adds ten and not one, so the total would tell a call to this listener from another call to the
  // first.
  engine->on_enriched([&](std::vector<records::PortEntry>) { calls += 10; });  // the listener lock is unusable now
  engine->enrich(scan, true);
  // That a call does not happen cannot be waited for, so the test allows a fixed time for one to
  // show up.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(roots(*engine), std::vector<std::string>{"/w/shop"});
  EXPECT_TRUE(engine->known("/w/shop").has_value());
}

TEST(ProjectEngine, WorkerEndsWithTheLastOutsideReference) {
  FakeDiscovery discovery;
  std::weak_ptr<ProjectEngine> weak;
  {
    auto engine = ProjectEngine::create(std::nullopt, discovery.collaborators());
    // Watches the engine without keeping it alive. It can expire only if the idle worker holds no
    // lasting reference of its own.
    weak = engine;
  }
  EXPECT_TRUE(eventually([&] { return weak.expired(); }, 3s));
}

// The worker reads command lines the scan's reply may lack (its metadata lookups never wait). A
// pass is handed on when its batch gained something since it was queued or differs from the last
// one handed on; a pass that tells the page nothing new is not.
TEST(ProjectEngine, APassIsHandedOnOnlyWhenItTellsSomethingNew) {
  FakeDiscovery discovery;
  auto collaborators = discovery.collaborators();
  // Plays the slow lookup: the worker finds command lines that the scan came without.
  collaborators.inspect_metadata = [](std::vector<records::PortEntry>& entries) {
    for (auto& entry : entries) entry.command = {"node", "server.js"};
  };
  auto engine = ProjectEngine::create(std::nullopt, collaborators);
  std::atomic<int> handed{0};
  std::mutex last_mutex;
  std::vector<std::uint16_t> last_ports;  // of the last batch handed on
  engine->on_enriched([&](std::vector<records::PortEntry> batch) {
    std::lock_guard lock(last_mutex);
    last_ports.clear();
    for (const auto& item : batch) last_ports.push_back(item.port);
    // Raised after the ports are stored and under the same lock, so a count that has gone up
    // belongs to a complete list.
    ++handed;
  });

  // Three scans drive the passes: `bare` lacks command lines, `read` is the same with them, and
  // `grown` adds a third process that has no project.
  const std::vector<records::PortEntry> bare{entry(1, 3000, "/w/shop"), entry(2, 4000, "/elsewhere")};
  auto read = bare;
  for (auto& item : read) item.command = {"node", "server.js"};
  auto grown = read;
  grown.push_back(entry(3, 5000, "/elsewhere/too"));
  grown.back().command = {"node", "server.js"};
  struct Pass {
    const char* what;
    std::vector<records::PortEntry> scan;
    int handed;  // in all, after this pass
  };
  // The fourth pass is the subtle one. Its result equals the last batch handed on, but the scan
  // itself lacked the command lines, so the page would miss them if the pass were kept back.
  const std::vector<Pass> passes = {
      {"the first pass: the shop's project and the command lines", bare, 1},
      {"the scan carried everything already, as the last batch did", read, 1},
      {"the same again", read, 1},
      {"the scan lacked the command lines: the pass supplies them", bare, 2},
      {"a new entry, though it has no project", grown, 3},
      {"the grown scan again, complete", grown, 3},
      {"an entry gone", read, 4},
  };
  for (const Pass& pass : passes) {
    // A copy, because `enrich` writes into the scan and `passes` is constant.
    auto scan = pass.scan;
    engine->enrich(scan, true);
    // Delivery comes before the end of resolving, so the count can be read right after this wait.
    ASSERT_TRUE(eventually([&] { return !engine->snapshot()->resolving; })) << pass.what;
    EXPECT_EQ(handed.load(), pass.handed) << pass.what;
  }
  // A batch queued into the storage of a larger one kept from an earlier pass holds only its own entries.
  std::lock_guard lock(last_mutex);
  EXPECT_EQ(last_ports, (std::vector<std::uint16_t>{3000, 4000}));
}

// Whoever owns the listener's target stops the engine before letting it go: stop waits for the
// batch in progress, drops the queued one and ends the worker.
TEST(ProjectEngine, StopWaitsForTheBatchInProgressAndTakesNoOther) {
  FakeDiscovery discovery;
  Gate gate;
  auto engine = ProjectEngine::create(std::nullopt, held_at(gate, discovery));
  std::atomic<int> delivered{0};
  engine->on_enriched([&](std::vector<records::PortEntry>) { ++delivered; });
  // Taken before the stop, to check at the end that a stopped engine can still be destroyed.
  std::weak_ptr<ProjectEngine> weak = engine;

  std::vector<records::PortEntry> first{entry(1, 3000, "/w/first")};
  std::vector<records::PortEntry> queued{entry(2, 3001, "/w/queued")};
  engine->enrich(first, true);
  ASSERT_TRUE(eventually([&] { return gate.entered.load(); }));  // the worker is inside the first batch
  engine->enrich(queued, true);

  std::atomic<bool> stopped{false};
  // On a thread of its own, since stop blocks until the gate opens and this thread is the one that
  // opens it.
  std::thread stopper([&] {
    engine->stop();
    stopped = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(stopped) << "stop returned while a batch was in progress";
  // Must come before the join: the stopper waits for the worker, and the worker waits for the
  // gate.
  gate.closed = false;
  stopper.join();
  EXPECT_EQ(delivered.load(), 1) << "the batch in progress is delivered, the queued one never is";
  EXPECT_EQ(roots(*engine), std::vector<std::string>{"/w/first"});
  // The batch is turned away quietly; the call itself stays harmless after a stop.
  engine->enrich(queued, true);
  EXPECT_FALSE(engine->snapshot()->resolving) << "nothing is taken up after stop";
  engine.reset();
  EXPECT_TRUE(eventually([&] { return weak.expired(); }, 3s));
}

TEST(ProjectEngine, RecentListSurvivesARestartAndAnUnreadableFileIsKept) {
  testing::TempDir dir;
  // The "data" directory does not exist yet, so saving has to create it.
  const auto path = dir.path() / "data" / "recent-projects.json";
  {
    FakeDiscovery discovery;
    auto engine = ProjectEngine::create(path, discovery.collaborators());
    // The inner scope ends this engine before the next one loads the file, as a restart would.
    engine->resolve({entry(1, 3000, "/w/shop")}, true);
    ASSERT_TRUE(engine->pin("/w/shop", true).has_value());
    EXPECT_FALSE(engine->snapshot()->storageError);
  }
  {
    FakeDiscovery discovery;
    auto engine = ProjectEngine::create(path, discovery.collaborators());
    auto snapshot = engine->snapshot().value();
    ASSERT_EQ(snapshot.projects.size(), 1u);
    EXPECT_TRUE(snapshot.projects[0].pinned);
  }

  { std::ofstream(path, std::ios::trunc) << "[{\"identity\":"; }
  FakeDiscovery discovery;
  auto engine = ProjectEngine::create(path, discovery.collaborators());
  // A file that cannot be parsed does not stop the engine from being created. It starts anyway and
  // reports the trouble through the snapshot.
  EXPECT_EQ(engine->snapshot()->storageError, std::optional<std::string>(recent_file::kReadWarning));
  engine->resolve({entry(1, 3000, "/w/new")}, true);
  // The next successful save clears the warning.
  EXPECT_FALSE(engine->snapshot()->storageError);
  std::vector<std::filesystem::path> aside;
  for (const auto& item : std::filesystem::directory_iterator(path.parent_path()))
    if (item.path().filename().string().starts_with("recent-projects.json.unreadable-")) aside.push_back(item.path());
  // Exactly one copy was set aside, which also makes the access to the first element below valid.
  ASSERT_EQ(aside.size(), 1u);
  std::ifstream kept(aside[0]);
  // The old bytes are kept as they were, so what the user had can still be recovered by hand.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "[{\"identity\":");
  // The new file holds just the project seen since; nothing is carried over from the broken text.
  EXPECT_EQ(recent_file::load(path).projects.size(), 1u);
}

TEST(ProjectEngine, SaveFailureBecomesTheStorageError) {
  testing::TempDir dir;
  const auto path = dir.path() / "recent-projects.json";
  // A directory under the name that the save writes to first makes the write fail. Unlike a
  // permission bit, this also stops root.
  std::filesystem::create_directory(dir.path() / "recent-projects.tmp");
  FakeDiscovery discovery;
  auto engine = ProjectEngine::create(path, discovery.collaborators());
  engine->resolve({entry(1, 3000, "/w/shop")}, true);
  auto warning = engine->snapshot()->storageError;
  ASSERT_TRUE(warning);
  // The constant is only the beginning of the text; the particular cause follows it.
  EXPECT_TRUE(warning->starts_with(recent_file::kSaveWarningPrefix)) << *warning;
  // A failed save costs the file, not the list in memory.
  EXPECT_EQ(engine->snapshot()->projects.size(), 1u);
}

}  // namespace
}  // namespace kelvane::projects::engine
