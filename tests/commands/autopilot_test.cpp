// The autopilot commands through the real command table and dispatcher.
#include "commands/autopilot.hpp"

#include <gtest/gtest.h>

#include "app/services.hpp"
#include "app/setup.hpp"
#include "base/clock.hpp"
#include "records/port_entry_json.hpp"
#include "autopilot/actions.hpp"
#include "autopilot/engine.hpp"
#include "commands/ports.hpp"
#include "commands/table.hpp"
#include "process/facts.hpp"
#include "support/error_text.hpp"
#include "support/listening_child.hpp"
#include "support/process_probe.hpp"
#include "support/temp_dir.hpp"
#include "support/test_loop.hpp"

namespace kelvane::commands {
namespace {

// Runs each command through the real dispatcher, with the engine also kept here so that a test can
// reach its store directly. The order of the members matters: the dispatcher is built from
// services, loop and pool, so it is declared after them and destroyed before them.
struct AutopilotCommands : ::testing::Test {
  app::Services services;
  testing::TestLoop loop;
  app::BlockingPool pool{4};
  app::Dispatcher dispatcher{services, commands::command_table(), loop, pool};
  std::shared_ptr<autopilot::Autopilot> engine;

  void SetUp() override {
    // The scanner has to be registered first, because the engine is created from it on the next
    // line.
    ASSERT_TRUE(app::register_scanner(services));
    engine = autopilot::Autopilot::create(services.scanner.get(), "kv_autopilot_on", nullptr);
    services.autopilot.set(engine);
  }

  // Turns a missing answer into an error reply, so a test handles a timeout and a refusal in the
  // same way.
  app::Reply call(const std::string& name, nlohmann::json args) {
    auto answer = testing::call(dispatcher, loop, name, std::move(args));
    if (!answer) return std::unexpected(std::string("<no answer>"));
    return answer->reply;
  }
};

TEST_F(AutopilotCommands, AnEmptySnapshotAnswersEveryKey) {
  // The reply is compared as text, not as parsed JSON, so the order of the keys and the explicit
  // null are part of what is checked.
  const auto reply = call("autopilot_snapshot", nlohmann::json::object());
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply,
            R"({"enabled":false,"supported":true,"connectionError":null,"setupCommand":"kv_autopilot_on","conflicts":[]})");
  ASSERT_TRUE(call("autopilot_enable", {{"enabled", true}}));
  EXPECT_TRUE(nlohmann::json::parse(call("autopilot_snapshot", nlohmann::json::object()).value())["enabled"]);
}

TEST_F(AutopilotCommands, ArgumentsAreCheckedBeforeTheEngine) {
  struct Case {
    std::string name;
    nlohmann::json args;
    // Only a prefix: where a value has the wrong type or range, the text after the colon is left
    // open, while a missing key is spelled out in full.
    std::string expected_start;
  };
  // Covers a missing key, a wrong type, an action name in the wrong case, and a port of 70000,
  // which is above the highest port, 65535.
  const std::vector<Case> cases = {
      {"autopilot_enable", nlohmann::json::object(),
       "invalid args `enabled` for command `autopilot_enable`: command autopilot_enable missing required key enabled"},
      {"autopilot_enable", {{"enabled", "yes"}}, "invalid args `enabled` for command `autopilot_enable`: "},
      {"autopilot_action", {{"action", "ignore"}, {"approved", false}},
       "invalid args `id` for command `autopilot_action`: command autopilot_action missing required key id"},
      {"autopilot_action", {{"id", "x"}, {"action", "Ignore"}, {"approved", false}},
       "invalid args `action` for command `autopilot_action`: "},
      {"autopilot_action", {{"id", "x"}, {"action", "ignore"}},
       "invalid args `approved` for command `autopilot_action`: command autopilot_action missing required key approved"},
      {"autopilot_action", {{"id", "x"}, {"action", "retry"}, {"approved", false}, {"targetPort", 70000}},
       "invalid args `targetPort` for command `autopilot_action`: "},
  };
  // The engine is off: any call that reached it would answer "Conflict Autopilot is disabled."
  for (const auto& c : cases) {
    const std::string error = testing::error_text(call(c.name, c.args));
    EXPECT_TRUE(error.starts_with(c.expected_start)) << c.args.dump() << " -> " << error;
  }
}

TEST_F(AutopilotCommands, ATargetPortLeftOutIsNull) {
  // Enabled first, because a disabled engine would refuse the action before looking for the
  // conflict. No record has the id "x", so kNoConflict shows that the arguments were accepted,
  // with targetPort absent as well as null.
  ASSERT_TRUE(call("autopilot_enable", {{"enabled", true}}));
  const std::string expected = autopilot::actions::kNoConflict;
  EXPECT_EQ(testing::error_text(call("autopilot_action", {{"id", "x"}, {"action", "alternate"}, {"approved", false}})),
            expected);
  EXPECT_EQ(testing::error_text(call("autopilot_action",
                                     {{"id", "x"}, {"action", "alternate"}, {"approved", false}, {"targetPort", nullptr}})),
            expected);
  // The action's own refusal comes back unchanged, and "ignore" answers null.
  EXPECT_EQ(call("autopilot_action", {{"id", "x"}, {"action", {{"ignore", nullptr}}}, {"approved", false}}).value(),
            "null");
}

TEST_F(AutopilotCommands, TheSnapshotAttachesCachedProjectsToTheOwner) {
  testing::TempDir dir;
  const auto project = dir.make_dir("site");
  dir.write("site/package.json", R"({"name":"site","dependencies":{"vite":"5"}})");
  auto projects = projects::ProjectEngine::create(std::nullopt);
  services.projects.set(projects);
  // The listener's working directory is the folder with package.json, which is how a scan can
  // connect its port with the project.
  auto child = testing::ListeningChild::start({.sockets = {{testing::SocketKind::TcpListen, "127.0.0.1"}},
                                               .cwd = project.string()});
  // The project worker resolves what one scan queued; the snapshot only reads its cache. A machine
  // loaded by parallel builds may take its time over that.
  std::optional<records::PortEntry> owner;
  // Repeats the scan because the first one may only queue the project; a later scan finds it
  // resolved. Only an entry of this child that already has its project is kept, so owner stays
  // empty until then.
  ASSERT_TRUE(testing::eventually([&] {
    auto text = scan_ports(services, false);
    if (!text) return false;
    for (const auto& item : nlohmann::json::parse(*text)) {
      if (item["pid"] != child.upid()) continue;
      auto entry = records::read_entry(item.dump());
      if (entry && entry->project) owner = std::move(*entry);
    }
    return owner.has_value();
  }, std::chrono::seconds(60)));
  // Removed from the copy that goes into the store, so a project seen in the snapshot can only
  // have come from the cache.
  owner->project.reset();
  owner->serviceName.reset();
  {
    // Held in a block of its own, so that the lock is released before the snapshot command needs
    // the same store.
    auto store = engine->store().lock();
    autopilot::Record record;
    record.conflict.id = "c1";
    record.conflict.port = owner->port;
    record.conflict.owner = owner;
    // Lies in the future, so the record does not count as expired when the snapshot is taken.
    record.conflict.expiresAt = base::now() + 900;
    (*store)->records.emplace("c1", std::move(record));
    // A record without owner or listener, to show that the snapshot leaves such a conflict at null
    // and does not invent an owner.
    autopilot::Record bare;
    bare.conflict.id = "c2";
    bare.conflict.expiresAt = base::now() + 900;
    (*store)->records.emplace("c2", std::move(bare));
  }
  const auto snapshot = nlohmann::json::parse(call("autopilot_snapshot", nlohmann::json::object()).value());
  // Without this check an empty list would skip the loop and the test would pass with nothing
  // compared.
  ASSERT_EQ(snapshot["conflicts"].size(), 2u);
  for (const auto& conflict : snapshot["conflicts"]) {
    if (conflict["id"] == "c1") {
      EXPECT_EQ(conflict["owner"]["project"]["rootPath"], project.string());
      EXPECT_TRUE(conflict["listener"].is_null());
    } else {
      EXPECT_TRUE(conflict["owner"].is_null());
      EXPECT_TRUE(conflict["listener"].is_null());
    }
  }
}

}  // namespace
}  // namespace kelvane::commands
