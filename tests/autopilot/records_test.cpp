/*
 * Pins the exact JSON that conflicts and snapshots are written as, and the JSON an action can be
 * read from. Records are filled in field by field, then compared either with a whole literal text,
 * where key order and nulls count, or key by key. SnapshotText is held against to_text over one
 * snapshot that is changed step by step, so those steps depend on their order. The rest fixes the
 * enumeration texts, the order of risks and the errors for actions that are refused.
 */
#include "autopilot/records.hpp"

#include <gtest/gtest.h>

#include "base/json_record.hpp"

namespace kelvane::autopilot {
namespace {

TEST(AutopilotRecords, AConflictBeforeAnyActionWritesEveryKeyWithNulls) {
  Conflict conflict;
  conflict.id = "c1";
  // The highest port number: held as a signed 16-bit value it would be written as -1.
  conflict.port = 65535;
  conflict.command = {"npm", "run", "dev"};
  conflict.cwd = "/w/shop";
  conflict.project = "shop";
  conflict.safety.heading = "Owner could not be verified";
  conflict.safety.reasons = {"No owner."};
  conflict.message = "m";
  conflict.createdAt = 10;
  conflict.expiresAt = 910;
  // The literals join into one line, so a dropped key, a moved key or added white space fails.
  // Fields not set above show their defaults: UNKNOWN, BLOCKED and detected for the enumerations,
  // null for what is absent, but "" and [] for empty texts and lists.
  EXPECT_EQ(json::write(to_json(conflict)),
            R"({"id":"c1","port":65535,"command":["npm","run","dev"],"cwd":"/w/shop","project":"shop","owner":null,)"
            R"("safety":{"category":"UNKNOWN","risk":"BLOCKED","heading":"Owner could not be verified",)"
            R"("reasons":["No owner."],"project":null,"projectPath":null,"differentProject":false,)"
            R"("previouslyObserved":false,"possiblyStale":false},"status":"detected","message":"m","evidence":"",)"
            R"("steps":[],"output":"","alternative":null,"alternateReason":"","restartOwnerAvailable":false,)"
            R"("restartOwnerReason":"","launchedPid":null,"recoveryPort":null,"recoveryAction":null,)"
            R"("retryCommand":null,"listener":null,"createdAt":10,"expiresAt":910})");
}

TEST(AutopilotRecords, ASnapshotWritesSupportedAndItsConflictsInOrder) {
  Snapshot snapshot;
  snapshot.setupCommand = "export KELVANE_BIN='/k'";
  snapshot.supported = false;  // not a state the engine keeps: the key is always true
  EXPECT_EQ(to_text(snapshot),
            R"({"enabled":false,"supported":true,"connectionError":null,"setupCommand":"export KELVANE_BIN='/k'",)"
            R"("conflicts":[]})");

  // Sets the fields the first test left null or at their defaults, so their written forms are seen
  // too.
  Conflict acted;
  acted.status = Status::ForceRequired;
  acted.recoveryAction = Action::RestartOwner;
  acted.retryCommand = std::vector<std::string>{"vite", "--port", "5174"};
  acted.alternative = 5174;
  // The largest unsigned 32-bit value, which a signed 32-bit conversion would turn into -1.
  acted.launchedPid = 4'294'967'295u;
  acted.safety.category = Category::DevServer;
  acted.safety.risk = ConflictRisk::Medium;
  acted.safety.project = "shop";
  snapshot.conflicts = {acted, Conflict{}};
  snapshot.connectionError = "Another Kelvane instance is handling shell captures.";
  const json::Ordered written = to_json(snapshot);
  EXPECT_EQ(written["connectionError"], "Another Kelvane instance is handling shell captures.");
  // Stops the test on a wrong count, because the lines below index into the array.
  ASSERT_EQ(written["conflicts"].size(), 2u);
  const auto& first = written["conflicts"][0];
  EXPECT_EQ(first["status"], "force_required");
  EXPECT_EQ(first["recoveryAction"], "restart_owner");
  EXPECT_EQ(first["retryCommand"], json::Ordered::array({"vite", "--port", "5174"}));
  EXPECT_EQ(first["launchedPid"], 4'294'967'295u);
  EXPECT_EQ(first["safety"]["category"], "DEV_SERVER");
  EXPECT_EQ(first["safety"]["risk"], "MEDIUM");
  EXPECT_EQ(first["safety"]["project"], "shop");
  // Filling in optional fields must neither add nor remove keys: these are the same 23 top-level
  // keys as in the first test's text, with safety counted as one.
  EXPECT_EQ(first.size(), 23u);
  // The untouched conflict was put in second, so finding its default status here shows that the
  // order is kept.
  EXPECT_EQ(written["conflicts"][1]["status"], "detected");
}

// Kept texts never stand in for a conflict that changed, moved, or came back under its id.
TEST(AutopilotRecords, SnapshotTextWritesWhatToTextWritesAcrossPolls) {
  // The evidence holds quotes that JSON must escape and a two-byte UTF-8 letter, so kept text has
  // to match in escaping as well.
  const auto conflict = [](std::string id, std::uint16_t port) {
    Conflict c;
    c.id = std::move(id);
    c.port = port;
    c.command = {"vite", "--port", std::to_string(port)};
    c.evidence = "Error: listen EADDRINUSE \"quoted\" \xc3\xa9";
    return c;
  };
  Snapshot snapshot;
  snapshot.enabled = true;
  snapshot.setupCommand = "kv_autopilot_on";
  // One object serves every step. A new one for each step would have no earlier text to reuse
  // wrongly, and the test would prove nothing.
  SnapshotText texts;
  // The expected text is built from the whole snapshot each time, and the step's name tells which
  // change broke the match.
  const auto same = [&](const char* step) { EXPECT_EQ(texts.write(snapshot), to_text(snapshot)) << step; };
  same("no conflicts");
  snapshot.conflicts = {conflict("a", 3000), conflict("b", 4000)};
  same("two new");
  same("unchanged");
  // Id and port stay as they were, so neither is enough to tell that the text written for "b" is
  // out of date.
  snapshot.conflicts[1].status = Status::Resolving;
  snapshot.conflicts[1].steps.push_back("Stopping PID 42…");
  same("one changed");
  // The order is now b, a, which means the pop_back below removes "a" and leaves the changed "b".
  std::swap(snapshot.conflicts[0], snapshot.conflicts[1]);
  same("reordered");
  snapshot.conflicts.pop_back();
  same("one gone");
  // "a" was last written with port 3000. Text kept under its id would now be wrong in both the
  // port and the command.
  snapshot.conflicts.push_back(conflict("a", 3001));
  same("back under its id with another port");
  // The conflicts stay the same here; only the fields around them change.
  snapshot.enabled = false;
  snapshot.connectionError = "Unable to start shell capture: denied";
  same("the snapshot's own fields");
}

TEST(AutopilotRecords, EnumerationTextsAndOrder) {
  EXPECT_LT(ConflictRisk::Low, ConflictRisk::Medium);
  EXPECT_LT(ConflictRisk::High, ConflictRisk::Blocked);
  const std::vector<std::pair<Status, std::string_view>> statuses = {
      {Status::Detected, "detected"}, {Status::Resolving, "resolving"}, {Status::ForceRequired, "force_required"},
      {Status::Starting, "starting"}, {Status::Resolved, "resolved"},   {Status::Failed, "failed"},
      {Status::Unverified, "unverified"}, {Status::Ignored, "ignored"}, {Status::Expired, "expired"}};
  for (const auto& [status, text] : statuses) EXPECT_EQ(json::enum_text(status), text);
  EXPECT_EQ(json::enum_text(Category::SystemProcess), "SYSTEM_PROCESS");
  EXPECT_EQ(json::enum_text(Category::UserProcess), "USER_PROCESS");
  EXPECT_EQ(json::enum_text(Category::Infrastructure), "INFRASTRUCTURE");
}

TEST(AutopilotRecords, ActionsReadByExactNameOrAsAOneKeyObject) {
  struct Case {
    // For a refused text, error is the beginning of the message expected; for an accepted one it
    // is empty and not looked at.
    const char* text;
    std::optional<Action> read;
    const char* error;
  };
  // A name must match in case and punctuation, so "Retry" and "kill-retry" are unknown variants.
  // The object form needs exactly one key with a null value: a value of 1 or a second key gives
  // the error for a map.
  for (const Case& c : {
           Case{R"("kill_retry")", Action::KillRetry, ""},
           Case{R"("force_retry")", Action::ForceRetry, ""},
           Case{R"("alternate")", Action::Alternate, ""},
           Case{R"("restart_owner")", Action::RestartOwner, ""},
           Case{R"("ignore")", Action::Ignore, ""},
           Case{R"({"retry":null})", Action::Retry, ""},
           Case{R"("Retry")", std::nullopt,
                "unknown variant `Retry`, expected one of `kill_retry`, `force_retry`, `alternate`, `restart_owner`, "
                "`retry` or `ignore`"},
           Case{R"("kill-retry")", std::nullopt, "unknown variant `kill-retry`"},
           Case{R"({"retry":1})", std::nullopt, "invalid type: map, expected enum Action"},
           Case{R"({"retry":null,"ignore":null})", std::nullopt, "invalid type: map, expected enum Action"},
           Case{"3", std::nullopt, "invalid type: integer `3`, expected enum Action"},
           Case{"null", std::nullopt, "invalid type: null, expected enum Action"},
           Case{R"(["retry"])", std::nullopt, "invalid type: sequence, expected enum Action"},
       }) {
    const auto action = json::read_text<Action>(c.text);
    if (c.read) {
      // A failed ASSERT leaves the test, so the result is not dereferenced when it holds an error.
      ASSERT_TRUE(action.has_value()) << c.text << ": " << action.error();
      EXPECT_EQ(*action, *c.read) << c.text;
    } else {
      ASSERT_FALSE(action.has_value()) << c.text;
      // Comparing only the beginning lets the full list of names be spelled out once, in the
      // "Retry" case.
      EXPECT_TRUE(action.error().starts_with(c.error)) << c.text << ": " << action.error();
    }
  }
}

}  // namespace
}  // namespace kelvane::autopilot
