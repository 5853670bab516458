// The project road end to end with real things: a git repository with a manifest, a
// process listening inside it, the socket scanner, the worker and the recent-projects file.
#include <algorithm>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/setup.hpp"
#include "commands/ports.hpp"
#include "commands/table.hpp"
#include "projects/engine.hpp"
#include "records/port_entry_json.hpp"
#include "support/git_fixture.hpp"
#include "support/listening_child.hpp"
#include "support/process_probe.hpp"
#include "support/temp_dir.hpp"
#include "support/test_loop.hpp"

namespace kelvane::commands {
namespace {

using namespace std::chrono_literals;
using kelvane::testing::eventually;
using projects::ProjectEngine;

// The entries of one scan that belong to `pid`.
std::vector<records::PortEntry> scanned_for(app::Services& services, std::uint32_t pid) {
  auto text = scan_ports(services, false);
  EXPECT_TRUE(text.has_value()) << text.error();
  std::vector<records::PortEntry> mine;
  if (!text) return mine;
  for (const auto& item : nlohmann::json::parse(*text)) {
    auto entry = records::read_entry(item.dump());
    EXPECT_TRUE(entry.has_value()) << entry.error();
    if (entry && entry->pid == pid) mine.push_back(std::move(*entry));
  }
  return mine;
}

TEST(ProjectRoad, AListenerInsideAProjectIsAttributedRememberedAndKept) {
  testing::TempDir dir;
  const auto project = dir.make_dir("code/shop");
  dir.write("code/shop/package.json", R"({"name":"shop","dependencies":{"vite":"5"}})");
  testing::init_repository(project, dir.make_dir("git-home"));
  const auto recent_path = dir.path() / "data" / "recent-projects.json";

  app::Services services;
  ASSERT_TRUE(app::register_scanner(services));
  auto engine = ProjectEngine::create(recent_path);
  std::mutex mutex;
  std::vector<std::vector<records::PortEntry>> batches;
  engine->on_enriched([&](std::vector<records::PortEntry> batch) {
    std::lock_guard lock(mutex);
    batches.push_back(std::move(batch));
  });
  // The worker outlives this test: it hands nothing to the listener above once the test is over.
  const std::unique_ptr<ProjectEngine, void (*)(ProjectEngine*)> stop_at_end(engine.get(),
                                                                          [](ProjectEngine* e) { e->stop(); });
  services.projects.set(engine);

  auto child = testing::ListeningChild::start({.sockets = {{testing::SocketKind::TcpListen, "127.0.0.1"}},
                                               .cwd = project.string()});
  const auto first = scanned_for(services, child.upid());
  ASSERT_EQ(first.size(), 1u);
  EXPECT_FALSE(first[0].project);

  // The worker resolves the queued batch and hands it to the notifier.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    for (const auto& batch : batches)
      for (const auto& entry : batch)
        if (entry.pid == child.upid() && entry.project) return true;
    return false;
  }, 20s));
  const auto second = scanned_for(services, child.upid());
  ASSERT_EQ(second.size(), 1u);
  ASSERT_TRUE(second[0].project);
  EXPECT_EQ(second[0].project->rootPath, project.string());
  EXPECT_EQ(second[0].project->name, "Shop");
  EXPECT_EQ(second[0].project->gitBranch, std::optional<std::string>("main"));
  EXPECT_EQ(second[0].project->evidence, "Process working directory");
  EXPECT_EQ(second[0].project->manifests, std::vector<std::string>{"package.json"});

  // Pin, refresh and forget through the dispatcher.
  testing::TestLoop loop;
  app::BlockingPool pool{4};
  app::Dispatcher dispatcher{services, commands::command_table(), loop, pool};
  auto run = [&](const std::string& name, nlohmann::json args) {
    auto answer = testing::call(dispatcher, loop, name, std::move(args));
    if (!answer) return std::string("<no answer>");
    return answer->reply ? *answer->reply : "error: " + answer->reply.error();
  };
  EXPECT_EQ(run("project_pin", {{"root", project.string()}, {"pinned", true}}), "null");
  const std::string refreshed = run("project_refresh", {{"root", project.string()}});
  EXPECT_NE(refreshed.find(R"("gitBranch":"main","gitDirty":false)"), std::string::npos) << refreshed;
  EXPECT_NE(refreshed.find(R"("evidence":"Working directory inside a project / Git repository")"), std::string::npos);

  // A restarted engine reads the project back from its file.
  {
    auto restarted = ProjectEngine::create(recent_path);
    // Other listeners of this machine may belong to projects too: look for ours.
    auto snapshot = restarted->snapshot().value();
    auto ours = std::find_if(snapshot.projects.begin(), snapshot.projects.end(),
                             [&](const auto& item) { return item.identity.rootPath == project.string(); });
    ASSERT_NE(ours, snapshot.projects.end());
    EXPECT_TRUE(ours->pinned);
    const auto& known = ours->knownPorts;
    EXPECT_NE(std::find(known.begin(), known.end(), child.sockets()[0].port), known.end());
    EXPECT_FALSE(snapshot.storageError);
  }

  std::filesystem::remove(project / "package.json");
  std::filesystem::remove_all(project / ".git");
  EXPECT_EQ(run("project_refresh", {{"root", project.string()}}),
            "error: Project markers are no longer available at this location.");
  EXPECT_EQ(run("project_forget", {{"root", project.string()}}), "null");
  EXPECT_EQ(engine->known(project.string()).error(), "This project is no longer in recent projects.");
  EXPECT_EQ(run("projects_refresh", nlohmann::json::object()), "null");
}

}  // namespace
}  // namespace kelvane::commands
