// The timeline commands through the real command table and dispatcher.
#include "commands/timeline.hpp"

#include <gtest/gtest.h>

#include <csignal>

#include "app/commands.hpp"
#include "process/basic.hpp"
#include "support/error_text.hpp"
#include "support/sleeper.hpp"
#include "support/test_loop.hpp"

namespace kelvane::commands {
namespace {

struct TimelineCommands : ::testing::Test {
  app::AppState state;
  testing::TestLoop loop;
  app::BlockingPool pool{4};
  app::Dispatcher dispatcher{state, app::command_table(), loop, pool};

  app::Reply call(const std::string& name, nlohmann::json args) {
    auto answer = testing::call(dispatcher, loop, name, std::move(args));
    if (!answer) return std::unexpected(std::string("<no answer>"));
    return answer->reply;
  }
};

TEST_F(TimelineCommands, TreeArgumentsAreCheckedBeforeAnyWork) {
  struct Case {
    std::string name;
    nlohmann::json args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"timeline_inspect_tree", nlohmann::json::object(),
       "invalid args `root` for command `timeline_inspect_tree`: command timeline_inspect_tree missing required key root"},
      {"timeline_inspect_tree", {{"root", {{"pid", 5}}}},
       "invalid args `root` for command `timeline_inspect_tree`: missing field `startedAt`"},
      {"timeline_stop_tree", {{"root", {{"pid", 5}, {"startedAt", 9}}}},
       "invalid args `approved` for command `timeline_stop_tree`: command timeline_stop_tree missing required key "
       "approved"},
      {"timeline_stop_tree", {{"root", {{"pid", 5}, {"startedAt", 9}}}, {"approved", {{{"pid", -1}, {"startedAt", 9}}}}},
       "invalid args `approved` for command `timeline_stop_tree`: invalid value: integer `-1`, expected u32"},
  };
  for (const auto& c : cases) EXPECT_EQ(testing::error_text(call(c.name, c.args)), c.expected) << c.args.dump();
}

TEST_F(TimelineCommands, InspectThenStopASingleProcessTree) {
  auto sleeper = testing::start_sleeper();
  const auto pid = static_cast<std::uint32_t>(sleeper.pid());
  const auto started = process::inspector::basic(pid)->startSecond;
  const nlohmann::json root = {{"pid", pid}, {"startedAt", started}};

  auto inspected = call("timeline_inspect_tree", {{"root", root}});
  ASSERT_TRUE(inspected) << inspected.error();
  const auto members = nlohmann::json::parse(*inspected);
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0]["identity"], root);
  EXPECT_EQ(members[0]["name"], "sleep");
  EXPECT_EQ(members[0]["parentPid"], ::getpid());

  auto stopped = call("timeline_stop_tree", {{"root", root}, {"approved", nlohmann::json::array({root})}});
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, "null");
  const auto status = sleeper.wait();
  EXPECT_TRUE(status.signaled() && status.signal() == SIGTERM) << status.text();

  EXPECT_EQ(testing::error_text(call("timeline_inspect_tree", {{"root", root}})),
            "PID " + std::to_string(pid) + " is no longer running. Refresh the port list.");
}

}  // namespace
}  // namespace kelvane::commands
