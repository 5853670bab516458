// The recovery service over the fake platform and a real history file: which context a port gets,
// what it shows, which owners are left alone, the 512-context cap and the runs it records.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/sqlite_trace.hpp"
#include "capture/display_context.hpp"
#include "capture/fingerprint.hpp"
#include "projects/engine.hpp"
#include "recovery/service.hpp"
#include "support/fake_platform.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::recovery {
namespace {

using records::PortEntry;
using records::ProcessIdentity;
using testing::fake_facts;
using testing::kFakeStart;

// The pids form a chain that the tests rely on: 1, then 500 (shell), 501 (launcher) and 502
// (server), with one user id for all of them.
constexpr std::uint32_t kUid = 1000;
constexpr std::uint32_t kShell = 500;
constexpr std::uint32_t kLauncher = 501;
constexpr std::uint32_t kServer = 502;

struct Enrichment : ::testing::Test {
  testing::FakePlatform fake;
  testing::TempDir dir;
  std::filesystem::path database;
  std::string project;
  std::string python;
  std::shared_ptr<Recovery> recovery;

  // Prepares files and processes but no Recovery, so that a test can first seed the database or
  // block its path and then call open. The table test near the end calls this again by hand to put
  // the process facts back.
  void SetUp() override {
    database = dir.path() / "data" / "port-timeline.sqlite";
    project = dir.make_dir("web-app").string();
    python = dir.write("bin/python3", "#!/bin/sh\n").string();
    ::chmod(python.c_str(), 0755);
    // A terminal's shell, a launcher below it and a development server below that.
    add(kShell, 1, "zsh", {"-zsh"});
    add(kLauncher, kShell, "npm", {"npm", "run", "dev"});
    add(kServer, kLauncher, "python3", {"python3", "-m", "http.server", "8000"});
  }
  // Registers what the fake platform reports for a pid. Every process gets the same executable and
  // directory, so tests tell them apart by pid, parent, name and arguments.
  void add(std::uint32_t pid, std::uint32_t parent, std::string name, std::vector<std::string> argv,
           std::uint64_t start = kFakeStart) {
    fake.add_process(pid, fake_facts(std::move(name), kUid, start, parent));
    fake.command_lines[pid] = std::move(argv);
    fake.executables[pid] = python;
    fake.working_directories[pid] = project;
  }
  void open() { recovery = Recovery::create(database, nullptr, nullptr); }
  // Builds the listed entry from the fake's own facts, so pid and start second match the process.
  // The pid must have been added and still be present, because at() throws on a missing key; a
  // test that ends a process has to build its entry first.
  PortEntry entry(std::uint32_t pid, std::uint16_t port = 8000, std::string protocol = "TCP") const {
    PortEntry entry;
    entry.port = port;
    entry.protocol = std::move(protocol);
    entry.address = "127.0.0.1";
    entry.pid = pid;
    entry.id = records::entry_id(entry.protocol, entry.address, port, pid);
    const auto& facts = *fake.processes.at(pid);
    entry.process = facts.name;
    entry.parentPid = facts.parentPid;
    entry.startedAt = facts.startSecond;
    entry.command = *fake.command_lines.at(pid);
    entry.executable = python;
    entry.cwd = project;
    entry.system = false;
    entry.isProtected = false;
    return entry;
  }
  // Takes the list by value and returns the changed copy, which lets a test compare the result
  // with the list it passed in.
  std::vector<PortEntry> enrich(std::vector<PortEntry> entries) {
    recovery->enrich(entries);
    return entries;
  }
  // The launch as a shell would report it: npm run dev, unlike the python3 arguments of the
  // server, so a test can see which of the two a context came from.
  capture::Capture shell_capture() const {
    capture::Capture capture;
    capture.argv = {"npm", "run", "dev"};
    capture.executable = python;
    capture.cwd = project;
    capture.env = {{"PATH", "/usr/bin"}};
    return capture;
  }
  // Reads a single number from the first row. The persistence lock is held until the return, so a
  // caller must not be holding it already.
  std::int64_t count(const char* sql) {
    auto persistence = recovery->persistence().lock();
    auto statement = (**persistence)->connection().prepare(sql);
    EXPECT_TRUE(statement);
    EXPECT_TRUE(*statement->step());
    return statement->integer(0);
  }
};

TEST_F(Enrichment, ARecognisedServerGetsAContextAndARunAndItsUdpSocketIsNotRestartable) {
  open();
  // One process with two sockets: both entries share a context and a run, which gives 2 rows in
  // run_ports but 1 in execution_contexts. The UDP socket shows the launch too, yet cannot be
  // restarted.
  const auto entries = enrich({entry(kServer), entry(kServer, 8001, "UDP")});
  ASSERT_TRUE(entries[0].launch);
  EXPECT_EQ(entries[0].launch->source, records::Source::ProcessInspection);
  EXPECT_EQ(entries[0].launch->launchRoot, (ProcessIdentity{kServer, kFakeStart}));
  EXPECT_EQ(entries[0].restartReason, recognition::kRecoveredReason);
  EXPECT_TRUE(entries[0].restartable);
  ASSERT_TRUE(entries[1].launch);
  EXPECT_FALSE(entries[1].restartable);
  ASSERT_TRUE(entries[0].launch->runId);
  EXPECT_EQ(entries[0].launch->runId, entries[1].launch->runId);
  EXPECT_EQ(count("SELECT count(*) FROM run_ports"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM execution_contexts"), 1);
}

TEST_F(Enrichment, AShellLaunchBeatsALaterInspectionAndReachesItsGrandchild) {
  open();
  // The server is recognised first, from its own arguments...
  ASSERT_TRUE(enrich({entry(kServer)})[0].launch);
  // ...then the shell reports the launch of its launcher, captured before the inspection.
  const auto id = recovery->observe(shell_capture(), kFakeStart, kLauncher);
  ASSERT_TRUE(id) << id.error();
  {
    // Sets the capture time to 1, far older than the inspection, so the shell launch can win by
    // its source alone and not by being newer. The block ends the lock before the next enrich.
    auto store = recovery->store().lock();
    (*store)->contexts.at(*id).change([](records::DisplayLaunchContext& shell) { shell.capturedAt = 1; });
  }
  // A permission-limited twin of the server entry: it has to show the same launch and still keep
  // its own flag.
  auto restricted = entry(kServer);
  restricted.permissionLimited = true;
  // The launch is rooted at the launcher, 501. The server, 502, is its child and must find the
  // context by way of its parent.
  const std::vector<PortEntry> listed = {entry(kServer), entry(kLauncher, 8002), restricted};
  const auto shown = enrich(listed);
  for (std::size_t at = 0; at < shown.size(); ++at) {
    ASSERT_TRUE(shown[at].launch) << shown[at].id;
    EXPECT_EQ(shown[at].launch->id, *id) << shown[at].id;
    EXPECT_EQ(shown[at].launch->command, "npm run dev");
    EXPECT_TRUE(shown[at].restartReason.empty());
    // The launch is the launch's; the process fields stay the listening process's own.
    EXPECT_EQ(shown[at].command, listed[at].command) << shown[at].id;
    EXPECT_EQ(shown[at].executable, listed[at].executable);
    EXPECT_EQ(shown[at].cwd, listed[at].cwd);
    EXPECT_EQ(shown[at].permissionLimited, listed[at].permissionLimited);
  }
}

TEST_F(Enrichment, ANewProjectRootTakesTheContextAlongWithANewFingerprint) {
  open();
  const auto first = enrich({entry(kServer)});
  ASSERT_TRUE(first[0].launch);
  // The same process as before, now with a project attached. The context is updated, not replaced:
  // id unchanged, project set, fingerprint computed anew.
  auto attributed = entry(kServer);
  attributed.project = records::ProjectIdentity{};
  attributed.project->rootPath = project;
  attributed.project->name = "web-app";
  const auto second = enrich({attributed});
  ASSERT_TRUE(second[0].launch);
  EXPECT_EQ(second[0].launch->id, first[0].launch->id);
  EXPECT_EQ(second[0].launch->projectId, project);
  EXPECT_NE(second[0].launch->fingerprint, first[0].launch->fingerprint);
  // The stored fingerprint has to agree with the grouping key of the context as it now is, or
  // later grouping would go by the old project.
  EXPECT_EQ(second[0].launch->fingerprint, capture::grouping_key(*second[0].launch));
  // Looks at the file as well: still a single context row, now with the project, and the active
  // run carries the project's path and name.
  auto persistence = recovery->persistence().lock();
  const auto stored = (**persistence)->contexts();
  ASSERT_TRUE(stored && stored->size() == 1);
  EXPECT_EQ(stored->front().projectId, project);
  const auto run = (**persistence)->latest_active(first[0].launch->id);
  ASSERT_TRUE(run && *run);
  EXPECT_EQ((*run)->projectId, project);
  EXPECT_EQ((*run)->projectName, "web-app");
}

TEST_F(Enrichment, AProfileUpgradesAStoredContextThatCannotRelaunchKeepingItsIdAndTimes) {
  // Rooted at the server's pid and start second, which is how the entry below finds this context
  // again.
  records::DisplayLaunchContext old =
      capture::display::from_capture(shell_capture(), {kServer, kFakeStart}, records::Source::ProcessInspection);
  // Fixed times in the past, so a context made anew during the test could not match them by
  // chance.
  old.capturedAt = 1'600'000'000;
  old.relaunchedAt = 1'650'000'000;
  {
    // Seeds the file through a separate Persistence that is closed at the end of the block, before
    // open reads the file.
    auto store = Persistence::open(database);
    ASSERT_TRUE(store) << store.error();
    ASSERT_TRUE(store->save(old));  // no execution row: not recoverable once read back
    ASSERT_TRUE(store->profile({project, "dev", python, {"-m", "http.server"}, project}));
  }
  open();
  ASSERT_FALSE(recovery->storage_error());
  auto attributed = entry(kServer);
  attributed.command = {"retitled"};  // nothing to recognise: only the profile helps
  attributed.project = records::ProjectIdentity{};
  attributed.project->rootPath = project;
  const auto shown = enrich({attributed});
  ASSERT_TRUE(shown[0].launch);
  const auto& context = *shown[0].launch;
  EXPECT_EQ(context.id, old.id);
  EXPECT_EQ(context.capturedAt, old.capturedAt);
  EXPECT_EQ(context.relaunchedAt, old.relaunchedAt);
  // The source changes from ProcessInspection to UserDefined, which shows that the profile
  // supplied the launch while id and times came from the old context.
  EXPECT_EQ(context.source, records::Source::UserDefined);
  EXPECT_EQ(context.projectId, project);
  EXPECT_TRUE(context.recoverable);
  EXPECT_TRUE(shown[0].restartable);
  EXPECT_EQ(shown[0].restartReason, "");
}

TEST_F(Enrichment, With512LiveContextsNothingNewIsMadeWhileHeldContextsStillShow) {
  open();
  {
    auto store = recovery->store().lock();
    // Puts the contexts straight into the map, each with a live process as its root. None can be
    // pruned, and the limit is reached without a launch being reported.
    for (std::uint32_t index = 0; index < kMaxContexts; ++index) {
      const std::uint32_t pid = 10'000 + index;
      fake.add_process(pid, fake_facts("python3", kUid, kFakeStart, kShell));
      auto context =
          capture::display::from_capture(shell_capture(), {pid, kFakeStart}, records::Source::ShellObserved);
      (*store)->contexts.emplace(context.id, HeldContext{context, shell_capture()});
    }
  }
  // The loop gave pid 10000 facts but no command line, which entry() needs. Its start second stays
  // the same, so the held context still matches.
  add(10'000, kShell, "python3", {"python3", "-m", "http.server"});
  const auto shown = enrich({entry(kServer), entry(10'000, 9000)});
  EXPECT_FALSE(shown[0].launch);
  EXPECT_TRUE(shown[1].launch);
  // A reported launch meets the same limit as an inspected one, but gets an error where the scan
  // merely leaves the launch empty.
  const auto refused = recovery->observe(shell_capture(), kFakeStart, kLauncher);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kTooManyLaunches);

  // Once a root has gone, its context makes room (a pinned one would have stayed).
  fake.processes.erase(10'001);
  EXPECT_TRUE(enrich({entry(kServer)})[0].launch);
}

TEST_F(Enrichment, WithoutADatabaseContextsLiveInMemoryAndALaunchNoticeFails) {
  std::filesystem::create_directories(database);  // a directory where the file should be
  open();
  // The failure to open is remembered and does not stop the service from being created, so scans
  // go on in memory.
  ASSERT_TRUE(recovery->storage_error());
  const auto shown = enrich({entry(kServer)});
  ASSERT_TRUE(shown[0].launch);
  // The context is there but without a run, since runs are kept in the file.
  EXPECT_FALSE(shown[0].launch->runId);
  const auto refused = recovery->observe(shell_capture(), kFakeStart, kLauncher);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kStorageUnavailable);
}

TEST_F(Enrichment, AnEndedRootsRunEndsOnceAndLaterScansCostNoStatement) {
  open();
  ASSERT_TRUE(enrich({entry(kServer)})[0].launch);
  // Ends the process; the empty scan after it is what notices and closes the run.
  fake.processes.erase(kServer);
  enrich({});
  auto persistence = recovery->persistence().lock();
  // Asks for up to five runs and expects one, so a second row for the same root would be noticed.
  const auto runs = (**persistence)->runs(5);
  ASSERT_TRUE(runs && runs->size() == 1);
  EXPECT_EQ(runs->front().state, CommandRunState::Stopped);
  EXPECT_EQ(runs->front().terminationReason, kRootEnded);
  // Attached after the run has been closed, so it counts the statements of the last scan alone.
  // With nothing left to end, that number must be 0.
  base::sqlite::StatementTrace trace((**persistence)->connection());
  // Overwriting the result destroys the guard inside it, so the scan can take the lock again while
  // the trace keeps watching the connection.
  persistence = std::unexpected(base::LockFailure::Busy);  // let go of the lock
  enrich({});
  EXPECT_EQ(trace.count(), 0u);
}

TEST_F(Enrichment, ALaunchReportedAgainReusesItsContextOnlyOnceTheFirstRootHasEnded) {
  open();
  // A second launcher with the same launch, alive together with 501. Equal captures must not merge
  // while both roots run, so two contexts are expected.
  add(600, kShell, "npm", {"npm", "run", "dev"});
  const auto first = recovery->observe(shell_capture(), kFakeStart, kLauncher);
  const auto second = recovery->observe(shell_capture(), kFakeStart, 600);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  // Ends 501 but not 600, which leaves the first context as the one that may be reused for 601.
  fake.processes.erase(kLauncher);
  add(601, kShell, "npm", {"npm", "run", "dev"});
  // The relaunch mark ranks the context first for its root.
  const auto third = recovery->observe_relaunch(shell_capture(), kFakeStart, 601);
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(*third, *first);
  const auto context = recovery->context(*first);
  ASSERT_TRUE(context) << context.error();
  // The reused context now points at 601, so later scans match it to the new process and no longer
  // to the ended one.
  EXPECT_EQ(context->launchRoot, (ProcessIdentity{601, kFakeStart}));
  EXPECT_TRUE(context->relaunchedAt);
  EXPECT_EQ(context->recoveryConfidence, records::RecoveryConfidence::Exact);
}

TEST_F(Enrichment, APinnedContextOutlivesPruningAndAStoredOneComesBackFromTheFile) {
  open();
  const auto id = recovery->observe(shell_capture(), kFakeStart, kLauncher);
  ASSERT_TRUE(id) << id.error();
  fake.processes.erase(kLauncher);
  // Fills the map up to the limit with contexts whose pids, from 20000 on, were never added to the
  // fake. Their roots count as ended, so the next scan can prune them. The loop goes by the map's
  // size because the number already held differs between calls.
  const auto fill = [&] {
    auto store = recovery->store().lock();
    for (std::uint32_t index = 0; (*store)->contexts.size() < kMaxContexts; ++index) {
      auto filler = capture::display::from_capture(shell_capture(), {20'000 + index, kFakeStart},
                                                          records::Source::ShellObserved);
      (*store)->contexts.emplace(filler.id, HeldContext{filler, std::nullopt});
    }
  };
  const auto held = [&] {
    auto store = recovery->store().lock();
    return (*store)->contexts.contains(*id);
  };
  {
    // The pin lasts as long as this variable. The closing brace of the block releases it, which is
    // why the same fill and scan remove the context afterwards.
    auto pin = recovery->pin_context(*id);
    ASSERT_TRUE(pin);
    {
      // A status set while pinned must survive the scan along with its context.
      auto store = recovery->store().lock();
      (*store)->statuses[*id].message = "Starting…";
    }
    fill();
    enrich({entry(kServer)});  // a full map is pruned of ended roots, but not of a pinned one
    EXPECT_TRUE(held());
    const auto status = recovery->status(*id);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->message, "Starting…");
  }
  fill();
  enrich({entry(kServer)});
  // Same steps as above without the pin: the root, 501, ended long before, so now the context
  // goes.
  EXPECT_FALSE(held());

  // Back from the file, with the store's reason.
  ASSERT_TRUE(recovery->restore_record(*id));
  // Locked after restore_record has returned. The context comes back with its capture, since
  // observe had written it to the file, and can therefore be relaunched.
  auto store = recovery->store().lock();
  const auto& restored = (*store)->contexts.at(*id);
  EXPECT_TRUE(restored.capture);
  EXPECT_TRUE(restored.context->recoverable);
  EXPECT_EQ(restored.context->reason, kStoredRecoverableReason);
}

// Owners that the user's session did not launch, and commands that cannot be taken from the
// process table as they stand.
TEST_F(Enrichment, OwnersOutsideTheSessionAndUnusableArgumentsGetNoContextAndNoRun) {
  struct Case {
    const char* name;
    // Receives the fixture and the entry, since some cases change what the platform reports and
    // others what the listing shows.
    std::function<void(Enrichment&, PortEntry&)> arrange;
    // Stands for both outcomes: a context is shown and one run is recorded, or neither happens.
    bool recognised;
  };
  // Copied before any case runs, because one case overwrites own_scope and each round has to start
  // from the original value.
  const platform::ProcessScope own = fake.own_scope;
  const std::vector<Case> cases = {
      {"a process of the session", [](Enrichment&, PortEntry&) {}, true},
      {"parent is pid 1", [](Enrichment& t, PortEntry& e) { t.fake.processes[kServer]->parentPid = 1; e.parentPid = 1; }, false},
      {"parent is the user's service manager",
       [](Enrichment& t, PortEntry&) {
         // The server's parent becomes the user's service manager, told by its name together with
         // the --user argument.
         t.fake.processes[kLauncher]->name = "systemd";
         t.fake.command_lines[kLauncher] = std::vector<std::string>{"/usr/lib/systemd/systemd", "--user"};
       },
       false},
      {"another pid namespace",
       [own](Enrichment& t, PortEntry&) {
         // Starts from the service's own scope and changes one part, so the pid namespace alone
         // decides the case.
         auto scope = own;
         scope.pidNamespace = "pid:[4026532999]";
         t.fake.scopes[kServer] = scope;
       },
       false},
      {"another user namespace",
       [own](Enrichment& t, PortEntry&) {
         auto scope = own;
         scope.userNamespace = "user:[4026532998]";
         t.fake.scopes[kServer] = scope;
       },
       false},
      {"namespaces unreadable",
       [](Enrichment& t, PortEntry&) { t.fake.scopes[kServer] = std::unexpected(platform::SystemError::from_errno(EACCES)); },
       false},
      {"a service unit's group",
       [own](Enrichment& t, PortEntry&) {
         // A .service group inside the user's slice is still a unit's process. The next case shows
         // that the suffix alone does not exclude: a process in the same group as the service
         // itself is recognised.
         auto scope = own;
         scope.controlGroup = "/user.slice/user-1000.slice/user@1000.service/app.slice/dev.service";
         t.fake.scopes[kServer] = scope;
       },
       false},
      {"Kelvane's own service group",
       [](Enrichment& t, PortEntry&) {
         t.fake.own_scope.controlGroup = "/system.slice/ci-runner.service";
         t.fake.scopes[kServer] = t.fake.own_scope;
       },
       true},
      {"started by conmon", [](Enrichment& t, PortEntry&) { t.fake.processes[kLauncher]->name = "conmon"; }, false},
      {"started by docker", [](Enrichment& t, PortEntry&) { t.fake.processes[kShell]->name = "dockerd"; }, false},
      {"a secret argument",
       [](Enrichment&, PortEntry& e) { e.command = {"python3", "serve.py", "--api-token", "s3cr3tvalue"}; }, false},
      {"a removed executable", [](Enrichment& t, PortEntry& e) { e.executable = t.python + " (deleted)"; }, false},
      {"a removed directory", [](Enrichment& t, PortEntry& e) { e.cwd = t.project + " (deleted)"; }, false},
      {"a title set by the process", [](Enrichment&, PortEntry& e) { e.command = {"my-api-server", "", "", ""}; }, false},
      {"a runtime running its own script", [](Enrichment&, PortEntry& e) { e.command = {"node", "server.js"}; }, false},
  };
  for (const auto& item : cases) {
    // Registers the three processes again, which undoes changed names and parents. Scopes are not
    // part of SetUp and are put back separately.
    SetUp();
    fake.scopes.clear();
    fake.own_scope = own;
    // Lets go of the database before its directory is removed, so each case starts with an empty
    // file and its run count is its own.
    recovery.reset();
    std::filesystem::remove_all(database.parent_path());
    open();
    // Built before arrange, so a change to the fake's facts does not reach the entry unless the
    // case changes the entry too.
    auto owner = entry(kServer);
    item.arrange(*this, owner);
    const auto shown = enrich({owner});
    EXPECT_EQ(shown[0].launch.has_value(), item.recognised) << item.name;
    EXPECT_EQ(count("SELECT count(*) FROM command_runs"), item.recognised ? 1 : 0) << item.name;
  }
}

// A shell launch is shown by its own command, under which the project engine keeps the project it
// resolved for the shown entry: a later scan attributes the context to that project even though the
// entry arrives (process-table command and all) before the engine has attached it.
TEST_F(Enrichment, AShellLaunchIsAttributedToTheProjectResolvedForItAsShown) {
  dir.write("web-app/package.json", R"({"name":"web-app","dependencies":{"vite":"5"}})");
  auto engine = projects::ProjectEngine::create(std::nullopt);
  // Created here rather than by open(), which passes nullptr where the engine goes.
  recovery = Recovery::create(database, nullptr, engine);
  const auto id = recovery->observe(shell_capture(), kFakeStart, kLauncher);
  ASSERT_TRUE(id) << id.error();
  auto shown = enrich({entry(kLauncher, 8002)});
  ASSERT_TRUE(shown[0].launch);
  // Nothing has been resolved yet, so the first scan cannot name a project.
  EXPECT_FALSE(shown[0].launch->projectId);
  engine->resolve(shown, false);  // what the project worker does with the queued copy
  auto probe = shown;
  engine->enrich(probe, false);
  ASSERT_TRUE(probe[0].project) << "resolved as shown";

  // A new entry without a project attached, so the path can come only from what the engine kept
  // for the npm command shown earlier.
  const auto again = enrich({entry(kLauncher, 8002)});
  ASSERT_TRUE(again[0].launch);
  EXPECT_EQ(again[0].launch->projectId, project);
}

}  // namespace
}  // namespace kelvane::recovery
