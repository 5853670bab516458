/*
 * Pins the JSON form of the recovery records, both as read from text and as written. Golden
 * strings fix the key order, the nulls for absent values and the names of the states, while reader
 * tests fix which input is refused and how the error begins. Records are read from an object with
 * named keys or from an array in field order. The last test compares two writers, one that builds
 * a JSON tree and one that writes text directly, so the golden strings for the tree writer also
 * bind the direct one.
 */
#include "recovery/records.hpp"

#include <gtest/gtest.h>

#include "base/json_record.hpp"
#include "records/display_launch_context_json.hpp"
#include "recovery/run_history.hpp"

namespace kelvane::recovery {
namespace {

// Gives the reader's error, or "read fine" when the text was accepted, so a missing refusal shows
// up as a failed prefix comparison instead of an access to an absent error.
template <class T>
std::string read_error(std::string_view text) {
  const auto read = json::read_text<T>(text);
  return read ? "read fine" : read.error();
}

// Only the required keys are given, plus an unknown one that must be skipped. Writing then puts
// every optional back as an explicit null, in the fixed key order.
TEST(CommandRunJson, MinimalRunReadsAndIsWrittenWithEveryKey) {
  const auto run = json::read_text<CommandRun>(
      R"({"id":"r","launchContextId":"c","fingerprint":"f","startedAt":10,"state":"RUNNING","observedPorts":[],"extra":true})");
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_EQ(json::write(to_json(*run)),
            R"({"id":"r","launchContextId":"c","fingerprint":"f","startedAt":10,"endedAt":null,"exitCode":null,)"
            R"("terminationReason":null,"state":"RUNNING","projectId":null,"projectName":null,"processName":null,)"
            R"("observedPorts":[],"processIdentity":null})");
}

TEST(CommandRunJson, FullRunRoundTripsInBothForms) {
  CommandRun run;
  run.id = "r";
  run.launchContextId = "c";
  // The fingerprint is itself JSON text but is carried as a plain string, so its quotes come out
  // escaped and it is never nested as an object.
  run.fingerprint = R"({"projectId":null})";
  run.startedAt = 1700000000;
  run.endedAt = 1700000100;
  run.exitCode = -2;
  run.terminationReason = "Stopped.";
  run.state = CommandRunState::Stopped;
  run.projectId = "/p";
  run.projectName = "P";
  run.processName = "vite";
  run.observedPorts = {{5173, "TCP", "127.0.0.1"}, {5173, "TCP", "::1"}};
  run.processIdentity = records::ProcessIdentity{12, 1700000000};
  const std::string golden =
      R"({"id":"r","launchContextId":"c","fingerprint":"{\"projectId\":null}","startedAt":1700000000,)"
      R"("endedAt":1700000100,"exitCode":-2,"terminationReason":"Stopped.","state":"STOPPED","projectId":"/p",)"
      R"("projectName":"P","processName":"vite","observedPorts":[{"port":5173,"protocol":"TCP","address":"127.0.0.1"},)"
      R"({"port":5173,"protocol":"TCP","address":"::1"}],"processIdentity":{"pid":12,"startedAt":1700000000}})";
  EXPECT_EQ(json::write(to_json(run)), golden);
  EXPECT_EQ(json::read_text<CommandRun>(golden), run);

  // The array form needs its 13 values in field order. Nested records choose their form
  // separately: the first port is an array and the second an object within the same list.
  const std::string positional =
      R"(["r","c","{\"projectId\":null}",1700000000,1700000100,-2,"Stopped.","STOPPED","/p","P","vite",)"
      R"([[5173,"TCP","127.0.0.1"],{"port":5173,"protocol":"TCP","address":"::1"}],[12,1700000000]])";
  const auto from_array = json::read_text<CommandRun>(positional);
  ASSERT_TRUE(from_array.has_value()) << from_array.error();
  EXPECT_EQ(*from_array, run);
}

TEST(CommandRunJson, ReaderErrors) {
  // The required keys except `observedPorts`, without braces, so that each case can append its own
  // ending. It already holds `id` and `state`, which makes a repeated key easy to build.
  const std::string base = R"("id":"r","launchContextId":"c","fingerprint":"f","startedAt":10,"state":"RUNNING")";
  struct Case {
    std::string text;
    std::string message_start;
  };
  // Numbers are tried just past their range: 65536 is one above the highest port, and 4294967296
  // is 2^32, too large for a 32-bit exit code. A null list is a type error, not an empty list. The
  // array case has 12 values instead of 13: the last one, `processIdentity`, may be left out of an
  // object but not out of an array.
  const std::vector<Case> cases{
      {"{" + base + "}", "missing field `observedPorts`"},
      {"{" + base + R"(,"observedPorts":null})", "invalid type: null"},
      {"{" + base + R"(,"observedPorts":[],"id":"again"})", "duplicate field `id`"},
      {R"({"id":"r","launchContextId":"c","fingerprint":"f","startedAt":10,"state":"running","observedPorts":[]})",
       "unknown variant `running`"},
      {R"({"id":"r","launchContextId":"c","fingerprint":"f","startedAt":-1,"state":"RUNNING","observedPorts":[]})",
       "invalid value"},
      {"{" + base + R"(,"observedPorts":[],"exitCode":4294967296})", "invalid value"},
      {"{" + base + R"(,"observedPorts":[{"port":65536,"protocol":"TCP","address":""}]})", "invalid value"},
      {"{" + base + R"(,"observedPorts":[{"port":1,"protocol":"TCP"}]})", "missing field `address`"},
      {"{" + base + R"(,"observedPorts":[],"processIdentity":{"pid":1}})", "missing field `startedAt`"},
      {R"(["r","c","f",10,null,null,null,"RUNNING",null,null,null,[]])", "invalid length 12"},
  };
  for (const auto& test : cases)
    EXPECT_TRUE(read_error<CommandRun>(test.text).starts_with(test.message_start))
        << test.text << " -> " << read_error<CommandRun>(test.text);
  // `state` is already in the base text, so the second one is a repeat even though its value
  // differs. The next check reads COMPLETED on its own, which shows that the repetition was
  // refused and not the value.
  EXPECT_EQ(read_error<CommandRun>("{" + base + R"(,"observedPorts":[],"state":"COMPLETED"})").substr(0, 9), "duplicate");
  EXPECT_TRUE(json::read_text<CommandRun>(
      R"({"id":"r","launchContextId":"c","fingerprint":"f","startedAt":1,"state":"COMPLETED","observedPorts":[]})"));
}

TEST(LaunchProfileJson, AllKeysRequiredUnknownSkippedArrayForm) {
  const LaunchProfile profile{"/p", "Development", "npm", {"run", "dev"}, "/p"};
  const std::string golden =
      R"({"projectId":"/p","name":"Development","executable":"npm","args":["run","dev"],"workingDirectory":"/p"})";
  EXPECT_EQ(json::write(to_json(profile)), golden);
  EXPECT_EQ(json::read_text<LaunchProfile>(golden), profile);
  EXPECT_EQ(json::read_text<LaunchProfile>(
                R"({"projectId":"/p","name":"Development","executable":"npm","args":["run","dev"],"workingDirectory":"/p","x":1})"),
            profile);
  // All five values are present in field order; the four-value array below lacks the working
  // directory and is refused by its length.
  EXPECT_EQ(json::read_text<LaunchProfile>(R"(["/p","Development","npm",["run","dev"],"/p"])"), profile);
  EXPECT_TRUE(read_error<LaunchProfile>(R"({"projectId":"/p","executable":"npm","args":[],"workingDirectory":"/p"})")
                  .starts_with("missing field `name`"));
  EXPECT_TRUE(read_error<LaunchProfile>(R"(["/p","Development","npm",[]])").starts_with("invalid length 4"));
  // Reads from a JSON tree that is already parsed, which must give the same record as reading the
  // text.
  const auto parsed = json::read_parsed<LaunchProfile>(nlohmann::json::parse(golden));
  EXPECT_EQ(parsed, profile);
}

TEST(HistoryQueryJson, EveryKeyOptional) {
  EXPECT_EQ(json::read_text<HistoryQuery>("{}"), HistoryQuery{});
  // A null counts as absent, but a limit of 0 is kept as 0 and not taken for a missing limit. The
  // state is free text here, so lower case passes, unlike the state of a run.
  EXPECT_EQ(json::read_text<HistoryQuery>(R"({"search":null,"state":"failed","limit":0,"other":[]})"),
            (HistoryQuery{std::nullopt, "failed", std::nullopt, std::nullopt, 0}));
  // The array order is search, state, since, port, limit, so 5 is the time and 5173 the port. Keys
  // are optional only in the object form: an array of one value is refused below.
  EXPECT_EQ(json::read_text<HistoryQuery>(R"(["vite",null,5,5173,1000])"),
            (HistoryQuery{"vite", std::nullopt, 5, 5173, 1000}));
  EXPECT_TRUE(read_error<HistoryQuery>(R"({"port":65536})").starts_with("invalid value"));
  EXPECT_TRUE(read_error<HistoryQuery>(R"({"since":"yesterday"})").starts_with("invalid type"));
  EXPECT_TRUE(read_error<HistoryQuery>(R"({"limit":1,"limit":2})").starts_with("duplicate field `limit`"));
  EXPECT_TRUE(read_error<HistoryQuery>(R"(["vite"])").starts_with("invalid length 1"));
}

TEST(RecoveryStatusJson, Golden) {
  RecoveryStatus status{RecoveryState::Validating, "Checking…", 41, std::nullopt, {}, ""};
  EXPECT_EQ(json::write(to_json(status)),
            R"({"state":"VALIDATING","message":"Checking…","oldPid":41,"newPid":null,"ports":[],"output":""})");
  status = {RecoveryState::VerifyingPort, "Waiting for port 5173…", 0, 99, {5173, 5174}, "ready\n"};
  EXPECT_EQ(json::write(to_json(status)),
            R"({"state":"VERIFYING_PORT","message":"Waiting for port 5173…","oldPid":0,"newPid":99,"ports":[5173,5174],"output":"ready\n"})");
}

// Each number from 0 to 16 is cast to a state and must give the name at that index, for example 8
// gives RUNNING. A state inserted or moved within the enum shifts the later ones and fails here.
TEST(RecoveryStateNames, SeventeenInOrder) {
  const std::vector<std::string> names{"READY",          "VALIDATING",         "TERMINATING",
                                       "WAITING_FOR_EXIT", "WAITING_FOR_PORT_RELEASE", "RELAUNCHING",
                                       "VERIFYING_PROCESS", "VERIFYING_PORT",   "RUNNING",
                                       "UNVERIFIED",     "PROCESS_CHANGED",    "TERMINATION_FAILED",
                                       "PORT_NOT_RELEASED", "COMMAND_NOT_RECOVERABLE", "LAUNCH_FAILED",
                                       "EXPECTED_PORT_NOT_OPENED", "PERMISSION_DENIED"};
  for (std::size_t value = 0; value < names.size(); ++value)
    EXPECT_EQ(json::enum_text(static_cast<RecoveryState>(value)), names[value]);
  // An unverified run still counts as active, just like a running one.
  EXPECT_TRUE(active(CommandRunState::Running));
  EXPECT_TRUE(active(CommandRunState::Unverified));
  EXPECT_FALSE(active(CommandRunState::Stopped));
  EXPECT_EQ(json::enum_text(CommandRunState::Completed), "COMPLETED");
}

// Checks only the start, the nested run and the end of the text, so the full context does not have
// to be spelled out. A run count of 0 and a false `active` are still written.
TEST(HistoricalCommandJson, NestsTheContextAndRun) {
  HistoricalCommand command;
  command.launchContext.id = "c";
  command.latestRun.id = "pinned:c";
  command.latestRun.state = CommandRunState::Stopped;
  command.runCount = 0;
  command.typicalPorts = {3000};
  command.pinnedPorts = {3000};
  const std::string text = json::write(to_json(command));
  EXPECT_TRUE(text.starts_with(R"({"launchContext":{"schemaVersion":2,)")) << text;
  EXPECT_NE(text.find(R"("latestRun":{"id":"pinned:c",)"), std::string::npos);
  EXPECT_TRUE(text.ends_with(R"("runCount":0,"typicalPorts":[3000],"pinnedPorts":[3000],"active":false})")) << text;
}


// The reply records written straight as text give the tree writer's bytes, over texts that need
// escapes, characters of several bytes, ill-formed UTF-8, absent values, empty lists and an
// environment that is written sorted by name.
TEST(RecordText, EveryReplyRecordWritesTheTreeWritersBytes) {
  // The odd bytes cover different faults in UTF-8: 0xFF never occurs in it, 0xC3 lacks its second
  // byte, E2 82 is the euro sign without its last byte, and ED A0 80 encodes the surrogate U+D800.
  // The test asks only that both writers treat them alike.
  const std::vector<std::string> texts = {"", "plain", "q\"b\\s/\x01\x1f\x7f\n", "é€😀", "bad \xff\xc3", "cut \xe2\x82",
                                          "\xed\xa0\x80 surrogate"};
  for (const auto& text : texts) {
    records::DisplayLaunchContext context;
    context.id = text;
    context.runId = text;
    context.command = "npm run " + text;
    context.args = {text, "", "--port"};
    context.workingDirectory = "/home/" + text;
    // Given out of order on purpose, with an empty name, a variable without a value and one name
    // twice, so that sorting, nulls and the order of equal names are all exercised.
    context.environment = {{"Z_" + text, text}, {"A", std::nullopt}, {"Z_" + text, "second"}, {"", ""}};
    context.shell = text;
    context.projectId = text;
    // The largest 32-bit and 64-bit unsigned values, which would come out wrong if a writer went
    // through a signed or floating-point number.
    context.launchRoot = {4'294'967'295u, 18'446'744'073'709'551'615u};
    context.reason = text;
    // Zero is a present value and must not be written like an absent one.
    context.relaunchedAt = 0;
    context.fingerprint = text;

    CommandRun run;
    run.id = text;
    run.launchContextId = text;
    run.fingerprint = text;
    run.endedAt = 5;
    // The lowest 32-bit integer, written as a subtraction because 2147483648 alone does not fit an
    // int.
    run.exitCode = -2'147'483'647 - 1;
    run.terminationReason = text;
    run.state = CommandRunState::Unverified;
    run.projectName = text;
    run.observedPorts = {{65535, "TCP", text}, {1, "UDP", ""}};
    run.processIdentity = records::ProcessIdentity{1, 2};

    HistoricalCommand command{context, run, 3, {3000, 3001}, {}, true};
    // Pairs filled records with default ones, so lists of several elements and absent fields meet
    // within one page.
    const RunHistoryPage full{{command, HistoricalCommand{}}, {run, CommandRun{}}, text};
    const RecoveryStatus status{RecoveryState::ExpectedPortNotOpened, text, 7, std::nullopt, {}, text};
    const LaunchProfile profile{text, text, text, {text, ""}, text};

    // Printed in escaped form, so a failure names the text even when its bytes are not printable.
    const auto label = testing::PrintToString(text);
    EXPECT_EQ(json::write_text(context), json::write(records::to_json(context))) << label;
    EXPECT_EQ(json::write_text(records::DisplayLaunchContext{}), json::write(records::to_json(records::DisplayLaunchContext{})));
    EXPECT_EQ(json::write_text(run), json::write(to_json(run))) << label;
    EXPECT_EQ(json::write_text(CommandRun{}), json::write(to_json(CommandRun{})));
    EXPECT_EQ(json::write_text(command), json::write(to_json(command))) << label;
    EXPECT_EQ(json::write_text(full), json::write(to_json(full))) << label;
    EXPECT_EQ(json::write_text(RunHistoryPage{}), json::write(to_json(RunHistoryPage{})));
    EXPECT_EQ(json::write_text(status), json::write(to_json(status))) << label;
    EXPECT_EQ(json::write_text(profile), json::write(to_json(profile))) << label;
  }
  // The environment is written in name order, variables of one name in their own order.
  records::DisplayLaunchContext context;
  // Sorting by name moves A to the front, while B=1 stays before B=3 as given. A sort that does
  // not keep equal names in order could swap those two.
  context.environment = {{"B", "1"}, {"A", "2"}, {"B", "3"}};
  EXPECT_NE(json::write_text(context).find(R"("environment":[{"name":"A","value":"2"},{"name":"B","value":"1"},)"
                                           R"({"name":"B","value":"3"}])"),
            std::string::npos);
}

}  // namespace
}  // namespace kelvane::recovery
