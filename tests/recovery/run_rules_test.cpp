// The rules of runs and stored contexts on plain records, without a database.
#include "recovery/run_rules.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvane::recovery {
namespace {

// The capital in the project path is there on purpose: it shows that a run is named after the
// folder as written, while its search text is lower-cased. The root is the process identity by
// which a run is matched.
records::DisplayLaunchContext context_of(records::ProcessIdentity root) {
  records::DisplayLaunchContext context;
  context.id = "ctx";
  context.fingerprint = "fp";
  context.command = "npm run dev";
  context.args = {"run", "dev"};
  context.projectId = "/work/Shop";
  context.launchRoot = root;
  return context;
}

// Without a project the name stays empty, which lets a test check that such a sighting does not
// wipe a name found earlier.
Sighting sighting_of(const records::DisplayLaunchContext& context, std::uint16_t port, bool project) {
  PortSighting seen;
  seen.port = {port, "TCP", "127.0.0.1"};
  seen.processName = "node";
  seen.hasProject = project;
  if (project) seen.projectName = "Shop";
  return {context, seen};
}

TEST(RunRules, ASightingStartsKeepsOrReplacesTheActiveRun) {
  const records::ProcessIdentity root{4100, 50};
  const auto context = context_of(root);
  // Given the same port and names that a sighting brings, so that seeing port 3000 again has
  // nothing to change.
  CommandRun same = run_rules::new_run(context);
  same.observedPorts = {{3000, "TCP", "127.0.0.1"}};
  same.processName = "node";
  same.projectName = "Shop";
  CommandRun other = run_rules::new_run(context_of({4200, 40}));
  // Set only so that its removal can be seen when this run is replaced.
  other.exitCode = 3;

  struct Case {
    const char* name;
    std::optional<CommandRun> active;
    std::uint16_t port;
    // A new run counts as changed and its port as new. A known run that gains port 3001 is changed
    // but not created, and only a run of another root is stopped.
    bool created, changed, new_port, stopped;
  };
  const std::vector<Case> cases = {
      {"no active run", std::nullopt, 3000, true, true, true, false},
      {"the root's run, a port it holds", same, 3000, false, false, false, false},
      {"the root's run, a new port", same, 3001, false, true, true, false},
      {"another root's run", other, 3000, true, true, true, true},
  };
  for (const auto& item : cases) {
    const auto plan = run_rules::plan_sighting(item.active, sighting_of(context, item.port, true));
    EXPECT_EQ(plan.created, item.created) << item.name;
    EXPECT_EQ(plan.changed, item.changed) << item.name;
    EXPECT_EQ(plan.new_port, item.new_port) << item.name;
    ASSERT_EQ(plan.stopped.has_value(), item.stopped) << item.name;
    EXPECT_EQ(plan.run.processIdentity, root) << item.name;
    EXPECT_EQ(plan.run.state, CommandRunState::Running) << item.name;
    // Without an active run the comparison is with an empty string, so it checks that the new run
    // has an id at all; otherwise, that it did not take over the old one.
    if (item.created) EXPECT_NE(plan.run.id, item.active ? item.active->id : std::string()) << item.name;
    if (plan.stopped) {
      EXPECT_EQ(plan.stopped->id, other.id) << item.name;
      EXPECT_EQ(plan.stopped->state, CommandRunState::Stopped) << item.name;
      EXPECT_EQ(plan.stopped->terminationReason, kLaterExecution) << item.name;
      EXPECT_TRUE(plan.stopped->endedAt) << item.name;
      EXPECT_FALSE(plan.stopped->exitCode) << item.name << ": an ended run has no exit code of its own";
    }
  }
}

TEST(RunRules, PortsStayOrderedAndAProjectlessSightingKeepsTheNamesItFound) {
  const auto context = context_of({4100, 50});
  CommandRun run = run_rules::new_run(context);
  EXPECT_EQ(run.projectName, "Shop") << "named after the project's folder";
  // The result tells whether the run changed. Port 5173 is added before 3000, so the order checked
  // below comes from sorting and not from arrival.
  EXPECT_TRUE(run_rules::observe(run, context, sighting_of(context, 5173, true).port));
  EXPECT_TRUE(run_rules::observe(run, context, sighting_of(context, 3000, false).port));
  // The port is already known and the missing project leaves the name alone, so nothing changes.
  EXPECT_FALSE(run_rules::observe(run, context, sighting_of(context, 5173, false).port));
  ASSERT_EQ(run.observedPorts.size(), 2u);
  EXPECT_EQ(run.observedPorts[0].port, 3000);
  EXPECT_EQ(run.observedPorts[1].port, 5173);
  EXPECT_EQ(run.processName, "node");
  EXPECT_EQ(run.projectName, "Shop");
  // Lower-cased project name, project id, process name, ports in ascending order and fingerprint,
  // joined by single spaces.
  EXPECT_EQ(run_rules::search_text(run), "shop /work/shop node 3000 5173 fp");

  EXPECT_TRUE(run_rules::ends_root(run, {4100, 50}));
  // The same pid with another start second is a different process, since the system reuses pids.
  EXPECT_FALSE(run_rules::ends_root(run, {4100, 51}));
  EXPECT_FALSE(run_rules::ends_root(std::nullopt, {4100, 50}));
}

TEST(RunRules, TheStoredFormIsNeverRecoverableAndSaysWhy) {
  struct Case {
    const char* name;
    std::uint32_t schema;
    std::vector<std::string> args;
    const char* reason;
  };
  // Each of the last two cases departs from the plain one in a single respect, so the reason can
  // be traced to it.
  const std::vector<Case> cases = {
      {"plain", 2, {"run", "dev"}, kNoExecutionReason},
      {"a masked argument", 2, {"--token", "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022"}, kSecretArgumentsReason},
      {"an old schema", 1, {"run", "dev"}, kLegacyReason},
  };
  for (const auto& item : cases) {
    auto live = context_of({4100, 50});
    live.schemaVersion = item.schema;
    live.args = item.args;
    // Cleared so that the fingerprint found later must have been computed by the stored form.
    live.fingerprint.clear();
    // Starts from the opposite of the expected value, so that the test cannot pass on a default.
    live.recoveryConfidence = records::RecoveryConfidence::Exact;
    const auto stored = run_rules::stored_form(live);
    EXPECT_FALSE(stored.recoverable) << item.name;
    EXPECT_EQ(stored.recoveryConfidence, records::RecoveryConfidence::Unavailable) << item.name;
    EXPECT_EQ(stored.reason, item.reason) << item.name;
    EXPECT_FALSE(stored.fingerprint.empty()) << item.name;
  }
}

}  // namespace
}  // namespace kelvane::recovery
