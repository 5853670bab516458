/*
 * Sends the project commands by name through a dispatcher over the full command table, with a
 * ProjectEngine that gets its surroundings from a fake discovery. The fixture resolves one port
 * entry into the project "shop", and run() flattens each answer into one string that tests compare
 * whole or by its start. Where an answer is only "null", the tests look at a later snapshot for
 * the effect. The last test sets no engine and expects the dispatcher's refusal.
 */
#include "commands/projects.hpp"

#include <gtest/gtest.h>

#include "commands/table.hpp"
#include "projects/fake_discovery.hpp"
#include "support/test_loop.hpp"

namespace kelvane::commands {
namespace {

using projects::ProjectEngine;
using testing::call;
using testing::TestLoop;

// Members are built in this order: discovery has to exist before the engine takes its
// collaborators, and services, loop and pool before the dispatcher constructed from them.
struct ProjectCommands : ::testing::Test {
  app::Services services;
  TestLoop loop;
  app::BlockingPool pool{4};
  projects::fakes::FakeDiscovery discovery;
  std::shared_ptr<ProjectEngine> engine = ProjectEngine::create(std::nullopt, discovery.collaborators());
  app::Dispatcher dispatcher{services, commands::command_table(), loop, pool};

  void SetUp() override {
    services.projects.set(engine);
    records::PortEntry entry;
    entry.pid = 7;
    entry.startedAt = 70;
    entry.port = 3000;
    // A directory below the project: the tests expect the root "/w/shop", so the root has to be
    // found from the cwd, not copied from it.
    entry.cwd = "/w/shop/src";
    engine->resolve({entry}, false);
  }
  // The answer's JSON text, or "error: <text>".
  std::string run(const std::string& name, nlohmann::json args = nlohmann::json::object(), bool* on_loop = nullptr) {
    auto answer = call(dispatcher, loop, name, std::move(args));
    if (!answer) return "<no answer>";
    // Written only when an answer came; after "<no answer>" the caller's flag keeps its old value.
    if (on_loop) *on_loop = answer->on_loop_thread;
    return answer->reply ? *answer->reply : "error: " + answer->reply.error();
  }
};

TEST_F(ProjectCommands, SnapshotAndRefreshAnswerOnTheEventLoop) {
  bool on_loop = false;
  const std::string snapshot = run("projects_snapshot", {}, &on_loop);
  EXPECT_TRUE(on_loop);
  // rfind with start 0 can match only at the beginning, so a result of 0 means "starts with this
  // text"; the fields after it are left open.
  EXPECT_EQ(snapshot.rfind(R"({"projects":[{"identity":{"name":"shop","rootPath":"/w/shop",)", 0), 0u) << snapshot;
  EXPECT_NE(snapshot.find(R"("knownPorts":[3000]}],"resolving":false,"storageError":null})"), std::string::npos);
  EXPECT_EQ(run("projects_refresh", {}, &on_loop), "null");
  EXPECT_TRUE(on_loop);
}

TEST_F(ProjectCommands, PinForgetAndRefreshOfOneProject) {
  // Roots must match exactly: the trailing slash alone makes this an unknown project.
  EXPECT_EQ(run("project_pin", {{"root", "/w/shop/"}, {"pinned", true}}), "error: Unknown project");
  EXPECT_EQ(run("project_pin", {{"root", "/w/shop"}, {"pinned", "true"}}).rfind("error: invalid args `pinned` for command `project_pin`: ", 0), 0u);
  EXPECT_EQ(run("project_pin", {{"pinned", true}}), "error: invalid args `root` for command `project_pin`: command project_pin missing required key root");
  EXPECT_EQ(run("project_pin", {{"root", "/w/shop"}, {"pinned", true}}), "null");
  // "null" says nothing about the effect, so the flag is read from the engine itself.
  EXPECT_TRUE(engine->snapshot()->projects.front().pinned);
  EXPECT_EQ(run("project_pin", {{"root", "/w/shop"}, {"pinned", false}}), "null");

  const std::string refreshed = run("project_refresh", {{"root", "/w/shop"}});
  EXPECT_EQ(refreshed.rfind(R"({"name":"shop","rootPath":"/w/shop")", 0), 0u) << refreshed;
  // Forgetting an unknown root is no error and leaves the one project in place.
  EXPECT_EQ(run("project_forget", {{"root", "/w/nothing"}}), "null");
  EXPECT_EQ(engine->snapshot()->projects.size(), 1u);
  EXPECT_EQ(run("project_forget", {{"root", "/w/shop"}}), "null");
  EXPECT_EQ(run("project_refresh", {{"root", "/w/shop"}}), "error: This project is no longer in recent projects.");
  EXPECT_EQ(run("projects_snapshot"), R"({"projects":[],"resolving":false,"storageError":null})");
}

TEST_F(ProjectCommands, ActionsAndApplications) {
  EXPECT_EQ(run("project_action", {{"root", "/w/shop"}, {"action", "editor"}}),
            "error: invalid args `preference` for command `project_action`: command project_action missing required key preference");
  // With every argument present, reading succeeds and the unknown root is what gets refused.
  EXPECT_EQ(run("project_action", {{"root", "/w/elsewhere"}, {"action", "reveal"}, {"preference", "auto"}, {"custom", nullptr}}),
            "error: This project is no longer in recent projects.");
  const std::string applications = run("project_applications");
  EXPECT_EQ(applications.rfind(R"({"editors":[)", 0), 0u) << applications;
  EXPECT_NE(applications.find(R"("terminals":["terminal")"), std::string::npos) << applications;
}

TEST(ProjectCommandsWithoutEngine, AreRefusedByTheShell) {
  app::Services services;
  TestLoop loop;
  app::BlockingPool pool{2};
  app::Dispatcher dispatcher{services, commands::command_table(), loop, pool};
  for (const char* name : {"projects_snapshot", "project_forget"}) {
    // The root is passed so that project_forget cannot fail on a missing key instead of the
    // missing engine.
    auto answer = call(dispatcher, loop, name, {{"root", "/w"}});
    ASSERT_TRUE(answer);
    ASSERT_FALSE(answer->reply);
    EXPECT_EQ(answer->reply.error(), std::string("state not managed for field `engine` on command `") + name +
                                         "`. You must call `.manage()` before using this command");
  }
}

}  // namespace
}  // namespace kelvane::commands
