#include "timeline/correlation.hpp"

#include <gtest/gtest.h>

#include "support/timeline_fixtures.hpp"

namespace kelvane::timeline {
namespace {

using testing::owner;
using testing::OwnerSpec;

projects::ProjectIdentity project(std::string root, projects::ProjectConfidence confidence) {
  projects::ProjectIdentity identity;
  identity.name = "App";
  identity.rootPath = std::move(root);
  identity.confidence = confidence;
  return identity;
}

TEST(SameService, TableOfOwnerPairs) {
  using projects::ProjectConfidence;
  const OwnerSpec base{.pid = 100};
  const OwnerSpec other{.pid = 101, .startedAt = 1'700'000'100};
  struct Case {
    std::string name;
    models::Observation earlier;
    models::Observation later;
    bool expected;
  };
  auto with_project = [](models::Observation observation, std::optional<projects::ProjectIdentity> identity) {
    observation.process.project = std::move(identity);
    return observation;
  };
  const auto cwd_elsewhere = [&] {
    auto spec = other;
    spec.cwd = "/home/dev/other";
    return owner(spec);
  }();
  const std::vector<Case> cases = {
      {"same place, executable and command", owner(base), owner(other), true},
      {"same process is no restart", owner(base), owner(base), false},
      {"no start second", owner(base), owner({.pid = 101, .startedAt = std::nullopt}), false},
      {"start second 0", owner(base), owner({.pid = 101, .startedAt = 0}), false},
      {"other executable", owner(base), owner({.pid = 101, .executable = "/usr/bin/deno"}), false},
      {"missing executables", owner({.pid = 100, .executable = std::nullopt}),
       owner({.pid = 101, .executable = std::nullopt}), false},
      {"empty command", owner({.pid = 100, .command = {}}), owner({.pid = 101, .command = {}}), false},
      {"other argument", owner(base), owner({.pid = 101, .command = {"node", "server.js", "--x"}}), false},
      {"other cwd", owner(base), cwd_elsewhere, false},
      {"missing cwds", owner({.pid = 100, .cwd = std::nullopt}), owner({.pid = 101, .cwd = std::nullopt}), false},
      {"same project root beats other cwd", with_project(owner(base), project("/p", ProjectConfidence::High)),
       with_project(cwd_elsewhere, project("/p", ProjectConfidence::Medium)), true},
      {"other project root beats same cwd", with_project(owner(base), project("/p", ProjectConfidence::High)),
       with_project(owner(other), project("/q", ProjectConfidence::High)), false},
      {"a LOW project falls back to cwd", with_project(owner(base), project("/p", ProjectConfidence::Low)),
       with_project(owner(other), project("/q", ProjectConfidence::High)), true},
      {"one side without project uses cwd", with_project(owner(base), project("/p", ProjectConfidence::High)),
       cwd_elsewhere, false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(correlation::same_service(test.earlier, test.later), test.expected);
  }
}

}  // namespace
}  // namespace kelvane::timeline
