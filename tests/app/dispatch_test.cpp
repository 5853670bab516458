/*
 * Drives the command dispatcher from a call by name to its answer. A CommandTable maps a name to a
 * synchronous handler, which runs on the loop thread, or to an asynchronous one, which checks the
 * arguments and returns a Job for the BlockingPool; answers come back on the loop thread. Some
 * tests build a small table of probe commands, others take the real one from
 * commands::command_table(), and both hand it to a Dispatcher and wait for the callback. The later
 * tests enter one step earlier, with the raw message text, or look at the JSON envelope around a
 * reply.
 */
#include "app/dispatch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <set>
#include <thread>

#include "commands/table.hpp"
#include "support/process_probe.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_loop.hpp"
#include "support/timeline_fixtures.hpp"

namespace kelvane::app {
namespace {

using testing::call;
using testing::TestLoop;

// "probe": answers its required text argument `text` as a JSON string.
void add_text_probe(CommandTable& table) {
  table.add_sync("probe", [](const Args& args, Services&) -> Reply {
    // read() yields a tuple with one element per type asked for, or an error text that becomes the
    // answer as it stands.
    auto read = args.read<std::string>("text");
    if (!read) return std::unexpected(read.error());
    // dump() adds quotes and escapes, so the text hi is answered with its quotes as part of the
    // reply.
    return nlohmann::json(std::get<0>(*read)).dump();
  });
}

// Members are destroyed in reverse order, so the pool goes first, while the loop and the services
// that its jobs may use still exist. A dispatcher that a test makes is a local of that test and is
// gone before any of them.
struct DispatchFixture : ::testing::Test {
  Services services;
  TestLoop loop;
  // The test with four blocked jobs needs room for at least a fifth worker here.
  BlockingPool pool{8};

  std::unique_ptr<Dispatcher> make(CommandTable table) {
    return std::make_unique<Dispatcher>(services, std::move(table), loop, pool);
  }
  // Folds the outcome into one string so that a table of cases can hold refusals and successes in
  // the same column: an error stands as it is, a success is wrapped in an ok marker, and a call
  // without an answer gets its own marker instead of being dereferenced.
  std::string error_of(Dispatcher& dispatcher, const std::string& name, nlohmann::json args) {
    auto answer = call(dispatcher, loop, name, std::move(args));
    if (!answer) return "<no answer>";
    if (answer->reply) return "<ok " + *answer->reply + ">";
    return answer->reply.error();
  }
};

TEST(CommandNames, ThirtyThreeDistinctNamesFiveOfThemSynchronous) {
  // A repeated name would be counted once, so the size checked below is the number of distinct
  // names.
  std::set<std::string_view> names;
  std::set<std::string_view> sync;
  for (const auto& command : kCommandNames) {
    names.insert(command.name);
    if (command.kind == CommandKind::Sync) sync.insert(command.name);
  }
  EXPECT_EQ(names.size(), 33u);
  EXPECT_EQ(sync, (std::set<std::string_view>{"projects_snapshot", "projects_refresh", "recovery_profile",
                                               "recovery_status", "recovery_terminal"}));
}

TEST(CommandNames, EveryRegisteredCommandIsOneOfTheThirtyThreeWithItsKind) {
  const CommandTable table = commands::command_table();
  std::set<std::string_view> registered;
  for (const auto& command : kCommandNames) {
    const auto* found = table.find(command.name);
    // A missing name is recorded and skipped rather than asserted, so one run lists them all and
    // the null pointer is not dereferenced.
    if (found == nullptr) {
      ADD_FAILURE() << command.name << " is not registered";
      continue;
    }
    registered.insert(command.name);
    EXPECT_EQ(found->kind, command.kind) << command.name;
    // The handler of its kind, and only that one.
    EXPECT_EQ(static_cast<bool>(found->sync), command.kind == CommandKind::Sync) << command.name;
    EXPECT_EQ(static_cast<bool>(found->async), command.kind == CommandKind::Async) << command.name;
  }
  EXPECT_EQ(registered.size(), 33u);
}

TEST(CommandNames, TheCommandTableRegistersExactlyTheThirtyThree) {
  const CommandTable table = commands::command_table();
  for (const auto& command : kCommandNames) EXPECT_NE(table.find(command.name), nullptr) << command.name;
  // The listed names are distinct and were all looked up above, so an equal size leaves no room
  // for a registered command outside the list.
  EXPECT_EQ(table.size(), kCommandNames.size());
}

TEST_F(DispatchFixture, ArgumentDecodingTable) {
  CommandTable table = commands::command_table();
  table.add_async("probe_pid", [](const Args& args, Services&) -> JobOrError {
    // pid is required, while startedAt may be missing or null; both of these give an empty
    // optional.
    auto read = args.read<std::uint32_t, std::optional<std::uint64_t>>("pid", "startedAt");
    if (!read) return std::unexpected(read.error());
    auto [pid, started] = *read;
    // The job runs later on a pool thread, so it takes copies of the two values and does not refer
    // back to args.
    return Job([pid, started]() -> Reply {
      // nlohmann::json keeps object keys sorted, so pid is printed before startedAt even when the
      // call gave them the other way round.
      return nlohmann::json({{"pid", pid}, {"startedAt", started ? nlohmann::json(*started) : nullptr}}).dump();
    });
  });
  auto dispatcher = make(std::move(table));

  struct Case {
    std::string name;
    nlohmann::json args;
    std::string expected;
  };
  // Decoding is tried right at the limits: 65536 is one past a u16, 4294967296 one past a u32, and
  // 4294967295 still fits. Port 0 does decode and is refused by the command's own check, with its
  // own text. Where two things are wrong the order shows: a missing port is reported before a
  // missing protocol, and restart without startedAt is refused for the action, not for the
  // identity. An unknown key such as extra is ignored. Names match exactly, case included, and an
  // empty name leaves two spaces in the text.
  const std::vector<Case> cases = {
      {"open_port", {{"port", 65536}, {"protocol", "http"}},
       "invalid args `port` for command `open_port`: invalid value: integer `65536`, expected u16"},
      {"open_port", {{"port", -1}, {"protocol", "http"}},
       "invalid args `port` for command `open_port`: invalid value: integer `-1`, expected u16"},
      {"open_port", {{"port", "80"}, {"protocol", "http"}},
       "invalid args `port` for command `open_port`: invalid type: string \"80\", expected u16"},
      {"open_port", {{"port", 80.5}, {"protocol", "http"}},
       "invalid args `port` for command `open_port`: invalid type: floating point `80.5`, expected u16"},
      {"open_port", nlohmann::json::object(),
       "invalid args `port` for command `open_port`: command open_port missing required key port"},
      {"open_port", {{"port", 80}},
       "invalid args `protocol` for command `open_port`: command open_port missing required key protocol"},
      {"open_port", {{"port", 80}, {"protocol", nullptr}},
       "invalid args `protocol` for command `open_port`: invalid type: null, expected a string"},
      {"open_port", {{"port", 0}, {"protocol", "http"}}, "Use a port from 1–65535 and HTTP or HTTPS."},
      {"open_port", {{"port", 80}, {"protocol", "HTTP"}}, "Use a port from 1–65535 and HTTP or HTTPS."},
      {"open_port", {{"port", 80}, {"protocol", "ftp"}}, "Use a port from 1–65535 and HTTP or HTTPS."},
      {"open_port", {{"port", 80}, {"protocol", ""}}, "Use a port from 1–65535 and HTTP or HTTPS."},
      {"scan_ports", {{"recordHistory", "yes"}},
       "invalid args `recordHistory` for command `scan_ports`: invalid type: string \"yes\", expected a boolean"},
      {"probe_pid", {{"pid", 4294967296}},
       "invalid args `pid` for command `probe_pid`: invalid value: integer `4294967296`, expected u32"},
      {"probe_pid", {{"pid", 7}, {"startedAt", -5}},
       "invalid args `startedAt` for command `probe_pid`: invalid value: integer `-5`, expected u64"},
      {"probe_pid", {{"pid", 4294967295}, {"startedAt", nullptr}, {"extra", "ignored"}},
       "<ok {\"pid\":4294967295,\"startedAt\":null}>"},
      {"probe_pid", {{"startedAt", 1}, {"pid", 1}}, "<ok {\"pid\":1,\"startedAt\":1}>"},
      {"control_process", {{"pid", 4294967296}, {"action", "kill"}},
       "invalid args `pid` for command `control_process`: invalid value: integer `4294967296`, expected u32"},
      {"control_process", {{"pid", 1}},
       "invalid args `action` for command `control_process`: command control_process missing required key action"},
      {"control_process", {{"pid", 1}, {"startedAt", nullptr}, {"action", "kill"}},
       "Process identity is unavailable. Refresh ports before trying again."},
      {"control_process", {{"pid", 1}, {"action", "restart"}},
       "Restart is unavailable: the original environment cannot be safely reproduced."},
      {"reveal_executable", nlohmann::json::object(),
       "invalid args `pid` for command `reveal_executable`: command reveal_executable missing required key pid"},
      {"reveal_executable", {{"pid", 1}}, "Process identity is unavailable. Refresh ports before trying again."},
      {"Scan_ports", nlohmann::json::object(), "Command Scan_ports not found"},
      {"scan_port", nlohmann::json::object(), "Command scan_port not found"},
      {"scan_portss", nlohmann::json::object(), "Command scan_portss not found"},
      {"", nlohmann::json::object(), "Command  not found"},
      {"plugin:clipboard|read_text", nlohmann::json::object(),
       "Command plugin:clipboard|read_text not allowed by ACL"},
  };
  for (const auto& test : cases)
    EXPECT_EQ(error_of(*dispatcher, test.name, test.args), test.expected) << test.name << " " << test.args.dump();
}

TEST_F(DispatchFixture, RefusedArgumentsNeverStartABlockingJob) {
  auto dispatcher = make(commands::command_table());
  // Port 0 and the upper-case HTTP decode well and fail in the command's own check, while 65536
  // already fails in decoding. Both kinds of refusal must come before a Job is handed over.
  for (const nlohmann::json& args : {nlohmann::json{{"port", 0}, {"protocol", "http"}},
                                     nlohmann::json{{"port", 80}, {"protocol", "HTTP"}},
                                     nlohmann::json{{"port", 65536}, {"protocol", "http"}}})
    EXPECT_FALSE(call(*dispatcher, loop, "open_port", args)->reply);
  // The pool has room for 8 workers but starts none until a job arrives, so zero means that no job
  // got through.
  EXPECT_EQ(pool.workers(), 0u);
}

TEST_F(DispatchFixture, SyncCommandsRunOnTheLoopAsyncOnThePoolAnswersAlwaysOnTheLoop) {
  CommandTable table;
  // Both flags start at the opposite of the value expected below, so a handler that did not run
  // fails the test too.
  std::atomic<bool> sync_on_loop{false}, async_on_loop{true};
  table.add_sync("probe_sync", [&](const Args&, Services&) -> Reply {
    sync_on_loop = loop.on_loop_thread();
    // Handlers return finished JSON text, so the quotes belong to the reply.
    return std::string("\"sync\"");
  });
  table.add_async("probe_async", [&](const Args&, Services&) -> JobOrError {
    // The thread is read inside the job and not in the handler around it, because the job is the
    // part that belongs on the pool.
    return Job([&]() -> Reply {
      async_on_loop = loop.on_loop_thread();
      return std::string("\"async\"");
    });
  });
  auto dispatcher = make(std::move(table));

  auto sync = call(*dispatcher, loop, "probe_sync");
  ASSERT_TRUE(sync);
  EXPECT_EQ(sync->reply.value(), "\"sync\"");
  EXPECT_TRUE(sync->on_loop_thread);
  EXPECT_TRUE(sync_on_loop);

  auto async = call(*dispatcher, loop, "probe_async");
  ASSERT_TRUE(async);
  EXPECT_EQ(async->reply.value(), "\"async\"");
  EXPECT_TRUE(async->on_loop_thread);
  EXPECT_FALSE(async_on_loop);
}

TEST_F(DispatchFixture, FourLongJobsDoNotStarveAFifth) {
  CommandTable table;
  // One latch holds the four long jobs: each blocks its worker in wait() until the count_down()
  // further below.
  std::latch release(1);
  std::atomic<int> started{0};
  table.add_async("long_job", [&](const Args&, Services&) -> JobOrError {
    return Job([&]() -> Reply {
      ++started;
      release.wait();
      return std::string("null");
    });
  });
  table.add_async("quick_job", [](const Args&, Services&) -> JobOrError {
    return Job([]() -> Reply { return std::string("1"); });
  });
  auto dispatcher = make(std::move(table));

  std::atomic<int> long_answers{0};
  // dispatch() is used directly here because call() waits for an answer, and these jobs give none
  // before the latch opens.
  for (int i = 0; i < 4; ++i)
    dispatcher->dispatch("long_job", nlohmann::json::object(), [&](Reply) { ++long_answers; });
  // Once started reaches 4, the jobs sit on four workers, so the quick job cannot slip in on one
  // of them before it is taken.
  testing::eventually([&] { return started == 4; }, std::chrono::seconds(60));
  ASSERT_EQ(started.load(), 4);

  // The long jobs hold their workers until released, so however long the quick one is waited
  // for, an answer can only come from a fifth worker.
  auto quick = call(*dispatcher, loop, "quick_job", nlohmann::json::object(), std::chrono::seconds(60));
  ASSERT_TRUE(quick) << "the fifth job waited for the four long ones";
  EXPECT_EQ(quick->reply.value(), "1");
  // Zero shows that the four were still blocked when the quick answer came.
  EXPECT_EQ(long_answers.load(), 0);

  release.count_down();
  // The jobs and callbacks hold the latch and the counters by reference, so the four answers have
  // to be in before these locals go out of scope.
  testing::eventually([&] { return long_answers == 4; }, std::chrono::seconds(60));
  EXPECT_EQ(long_answers.load(), 4);
}

TEST_F(DispatchFixture, AJobThatThrowsIsAnsweredOnceWithItsCommandsPrefix) {
  CommandTable table;
  // The handler itself succeeds. The exception comes later, when the pool runs the job, and has to
  // be turned into an answer there.
  const auto throwing = [](const Args&, Services&) -> JobOrError {
    return Job([]() -> Reply { throw std::runtime_error("boom"); });
  };
  // The third argument is the command's error pattern: its braces are replaced by the exception's
  // text, so boom becomes "Socket scan interrupted: boom". Without a pattern the bare text is the
  // answer.
  table.add_async("scan_like", throwing, "Socket scan interrupted: {}");
  table.add_async("plain", throwing);
  table.add_sync("sync_throws", [](const Args&, Services&) -> Reply { throw std::runtime_error("sync boom"); });
  auto dispatcher = make(std::move(table));

  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"scan_like", "Socket scan interrupted: boom"}, {"plain", "boom"}, {"sync_throws", "sync boom"}}) {
    auto answer = call(*dispatcher, loop, name);
    ASSERT_TRUE(answer) << name;
    // A throw must not lead to one answer for the exception and a second one for a job that ended
    // without a reply.
    EXPECT_EQ(answer->count, 1) << name;
    ASSERT_FALSE(answer->reply) << name;
    EXPECT_EQ(answer->reply.error(), text);
  }
}

TEST_F(DispatchFixture, EveryCallOfABurstIsAnsweredExactlyOnce) {
  CommandTable table = commands::command_table();
  table.add_async("echo", [](const Args& args, Services&) -> JobOrError {
    auto read = args.read<std::uint32_t>("value");
    if (!read) return std::unexpected(read.error());
    return Job([value = std::get<0>(*read)]() -> Reply { return std::to_string(value); });
  });
  auto dispatcher = make(std::move(table));

  constexpr int kCalls = 300;
  // Callbacks run on the loop thread while this thread may still be dispatching, so the mutex
  // guards the vector.
  std::mutex mutex;
  // One slot per call, because in a plain total a lost answer and a doubled one would cancel out.
  std::vector<int> answers(kCalls, 0);
  std::atomic<int> total{0};
  for (int i = 0; i < kCalls; ++i) {
    // The remainder picks one of three paths, 100 calls each: 0 is echo and goes through the pool,
    // 1 is an unknown name, and 2 is open_port with port 0, which its command refuses.
    const std::string name = i % 3 == 0 ? "echo" : (i % 3 == 1 ? "no_such_command" : "open_port");
    nlohmann::json args = i % 3 == 0 ? nlohmann::json{{"value", i}} : nlohmann::json{{"port", 0}, {"protocol", "x"}};
    // The index is copied because the callback may run after the for loop has moved on. The rest
    // is taken by reference and outlives the wait below.
    dispatcher->dispatch(name, args, [&, i](Reply) {
      std::unique_lock lock(mutex);
      ++answers[i];
      ++total;
    });
  }
  testing::eventually([&] { return total == kCalls; }, std::chrono::seconds(60));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // room for a second answer to show
  std::unique_lock lock(mutex);
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(answers[i], 1) << "call " << i;
}

// This test builds its own parts instead of using the fixture, because the pool has to be
// destroyed midway, while calls are still open.
TEST(DispatchDrop, ACallLostWithItsPoolIsStillAnsweredOnce) {
  Services services;
  TestLoop loop;
  std::latch release(1);
  std::atomic<int> answers{0};
  std::string dropped_text;
  std::mutex mutex;
  {
    // With a single worker the first hold occupies it and the second has to stay in the queue.
    auto pool = std::make_unique<BlockingPool>(1);
    CommandTable table;
    table.add_async("hold", [&](const Args&, Services&) -> JobOrError {
      return Job([&]() -> Reply {
        release.wait();
        return std::string("null");
      });
    });
    Dispatcher dispatcher(services, std::move(table), loop, *pool);
    dispatcher.dispatch("hold", nlohmann::json::object(), [&](Reply) { ++answers; });
    dispatcher.dispatch("hold", nlohmann::json::object(), [&](Reply reply) {
      std::unique_lock lock(mutex);
      dropped_text = reply ? "ok" : reply.error();
      ++answers;
    });
    // pool.reset() below blocks this thread until the first job ends, so another thread has to
    // open the latch. The 100 ms delay lets the reset begin first: after an earlier release the
    // worker could pick up the second job, and nothing would be dropped.
    std::thread releaser([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      release.count_down();
    });
    pool.reset();  // drops the queued second call, then waits for the first
    releaser.join();
  }
  // Answers may still be on their way through the loop here, after the dispatcher and the pool are
  // gone, so they are waited for and not just counted.
  testing::eventually([&] { return answers == 2; }, std::chrono::seconds(60));
  EXPECT_EQ(answers.load(), 2);
  std::unique_lock lock(mutex);
  EXPECT_EQ(dropped_text, "Command hold ended without an answer.");
}

// A good reply is JSON already and goes into the envelope as it is, while an error is plain text
// and is encoded as a JSON string. The byte 0xff is not valid UTF-8 and comes out as U+FFFD, the
// bytes EF BF BD, so the envelope stays readable as JSON.
TEST(Envelope, OkValueOrErrorText) {
  EXPECT_EQ(envelope_json(Reply(std::string("[1,2]"))), R"({"ok":true,"value":[1,2]})");
  EXPECT_EQ(envelope_json(Reply(std::string("null"))), R"({"ok":true,"value":null})");
  EXPECT_EQ(envelope_json(Reply(std::unexpected(std::string("Say \"no\"\n")))),
            R"({"ok":false,"error":"Say \"no\"\n"})");
  EXPECT_EQ(envelope_json(Reply(std::unexpected(std::string("bad \xff byte")))),
            "{\"ok\":false,\"error\":\"bad \xEF\xBF\xBD byte\"}");
}

TEST_F(DispatchFixture, BridgeMessagesAreReadBeforeDispatch) {
  CommandTable table;
  add_text_probe(table);
  auto dispatcher = make(std::move(table));
  // The callback can refer to the local promise because send waits for the answer before it
  // returns. The answer arrives on the loop thread, so this must not be called from there.
  const auto send = [&](std::string_view message) {
    std::promise<Reply> answer;
    auto future = answer.get_future();
    dispatcher->dispatch_message(message, [&](Reply reply) { answer.set_value(std::move(reply)); });
    return future.get();
  };
  EXPECT_EQ(send(R"({"cmd":"probe","args":{"text":"hi"}})").value(), "\"hi\"");
  // Arguments left out count as an empty object, so the refusal names the missing key and not
  // args.
  EXPECT_EQ(send(R"({"cmd":"probe"})").error(),
            "invalid args `text` for command `probe`: command probe missing required key text");
  EXPECT_EQ(send(R"({"cmd":"nope","args":{}})").error(), "Command nope not found");
  // The parser takes the n for the start of null and stops at the o, hence 'no' and column 2.
  EXPECT_EQ(send("not json").error(),
            "The command message could not be read: invalid literal; last read: 'no' at line 1 column 2.");
  // That cmd is missing is known only at the end of the message, which is 11 characters long.
  EXPECT_EQ(send(R"({"args":{}})").error(),
            "The command message could not be read: missing field `cmd` at line 1 column 11.");
}

// The window reads each answer as its envelope, written from a shared reply without a copy for
// the call first: the same text, answer for answer, as the envelope of the reply itself.
TEST_F(DispatchFixture, AnEnvelopedAnswerIsTheEnvelopeOfTheReply) {
  CommandTable table;
  add_text_probe(table);
  const auto shared = std::make_shared<const Reply>(std::string(R"([{"id":"TCP:127.0.0.1:3000:1"}])"));
  // The handler captures the pointer by reference, so the table adds no owner. A job's answer does
  // hold a copy, and the use count at the end of the test shows that it has been let go.
  table.add_async("shared", [&](const Args&, Services&) -> JobOrError { return Job([&] { return JobAnswer(shared); }); });
  table.add_async("empty", [](const Args&, Services&) -> JobOrError { return Job([] { return JobAnswer(std::string()); }); });
  table.add_async("throws", [](const Args&, Services&) -> JobOrError {
    return Job([]() -> JobAnswer { throw std::runtime_error("gone"); });
  }, "Interrupted: {}");
  auto dispatcher = make(std::move(table));
  // The messages take the different ways to an answer: a plain reply, a refused argument, a shared
  // reply, an empty one, a throwing job, an unknown name, text that is not JSON and args of the
  // wrong type.
  for (const std::string message : {R"({"cmd":"probe","args":{"text":"hi"}})", R"({"cmd":"probe"})",
                                    R"({"cmd":"shared"})", R"({"cmd":"empty"})", R"({"cmd":"throws"})",
                                    R"({"cmd":"nope","args":{}})", "not json", R"({"cmd":"probe","args":5})"}) {
    // Each message is dispatched twice, once for each form of the answer. A promise keeps its
    // value, so get_future() may follow after the answer has been set.
    std::promise<Reply> reply;
    std::promise<std::string> envelope;
    dispatcher->dispatch_message(message, [&](Reply answer) { reply.set_value(std::move(answer)); });
    dispatcher->dispatch_message_enveloped(message, [&](std::string answer) { envelope.set_value(std::move(answer)); });
    EXPECT_EQ(envelope.get_future().get(), envelope_json(reply.get_future().get())) << message;
  }
  EXPECT_EQ(shared.use_count(), 1) << "a call kept the shared reply";
}

// Messages as the page's bridge sends them, against the real command table and a real history
// file: none of the refused ones reaches a command, so the history keeps its event.
TEST_F(DispatchFixture, MalformedMessagesAreRefusedBeforeAnyCommandRuns) {
  testing::ScratchDir dir;
  auto timeline = std::make_shared<SharedTimeline>(std::in_place, dir.path() / "port-timeline.sqlite");
  (*timeline->lock())->observe({testing::port_entry({})});
  // The history is made available to the commands, so a timeline_clear that did get through would
  // have something real to clear.
  services.timeline.set(timeline);
  // The lock is a temporary that ends with the expression, so it is not held while a message is
  // dispatched.
  const auto events = [&] { return (*timeline->lock())->query({}).value().events.size(); };
  // The starting point for the last check: with one recorded event, a clear that ran would show.
  ASSERT_EQ(events(), 1u);

  CommandTable table = commands::command_table();
  // Both arguments are optional, so args left out or null answers "-", and a refusal here comes
  // from a wrong type or a repeated key.
  table.add_sync("probe", [](const Args& args, Services&) -> Reply {
    auto read = args.read<std::optional<std::string>, std::optional<bool>>("text", "flag");
    if (!read) return std::unexpected(read.error());
    return nlohmann::json(std::get<0>(*read).value_or("-")).dump();
  });
  auto dispatcher = make(std::move(table));
  const auto send = [&](const std::string& message) {
    std::promise<Reply> answer;
    auto future = answer.get_future();
    dispatcher->dispatch_message(message, [&](Reply reply) { answer.set_value(std::move(reply)); });
    const Reply reply = future.get();
    return reply ? "<ok " + *reply + ">" : reply.error();
  };

  const std::string huge(5 * 1024 * 1024, 'a');
  // The expected form of a shortened quote: the first 100 characters and then an ellipsis.
  const std::string cut = std::string(100, 'a') + "\u2026";
  struct Case {
    std::string message;
    std::string expected;
  };
  // Faults of the message itself give a position, while faults in the arguments name the argument
  // and the command. Columns count from 1: in the message with cmd twice, the closing quote of the
  // second key is character 20. The unclosed message has 31 characters up to and including the
  // quote that opens the text, so its column is 31 + 5242880 = 5242911. Its quoted part is that
  // opening quote and 99 letters, which makes 100 characters again.
  const std::vector<Case> cases = {
      {R"({"cmd":"timeline_clear","args":"x"})",
       R"(invalid args `args` for command `timeline_clear`: invalid type: string "x", expected a map)"},
      {R"({"cmd":"timeline_clear","args":[]})",
       "invalid args `args` for command `timeline_clear`: invalid type: sequence, expected a map"},
      {R"({"cmd":"timeline_clear","args":5})",
       "invalid args `args` for command `timeline_clear`: invalid type: integer `5`, expected a map"},
      {R"({"cmd":"timeline_clear","args":false})",
       "invalid args `args` for command `timeline_clear`: invalid type: boolean `false`, expected a map"},
      {R"({"cmd":"probe","args":null})", R"(<ok "-">)"},
      {R"({"cmd":"probe"})", R"(<ok "-">)"},
      {R"(["probe",{}])", "The command message could not be read: invalid type: sequence, expected a command message "
                           "at line 1 column 12."},
      // A key given twice, at the message's level and inside the arguments and their records.
      {R"({"cmd":"probe","cmd":"timeline_clear"})",
       "The command message could not be read: duplicate field `cmd` at line 1 column 20."},
      {R"({"cmd":"timeline_clear","args":{},"args":"x"})",
       "The command message could not be read: duplicate field `args` at line 1 column 40."},
      {R"({"cmd":"probe","args":{"text":"a","text":"b"}})",
       "invalid args `text` for command `probe`: duplicate field `text`"},
      {R"({"cmd":"timeline_inspect_tree","args":{"root":{"pid":1,"startedAt":2,"pid":1}}})",
       "invalid args `root` for command `timeline_inspect_tree`: duplicate field `pid`"},
      {R"({"cmd":"timeline_inspect_tree","args":{"root":[1,2,3]}})",
       "invalid args `root` for command `timeline_inspect_tree`: invalid length 3, expected fewer elements in array"},
      {R"({"cmd":"timeline_stop_tree","args":{"root":{"pid":1,"startedAt":2},"approved":[{"pid":1,"startedAt":2,"startedAt":2}]}})",
       "invalid args `approved` for command `timeline_stop_tree`: duplicate field `startedAt`"},
      // A huge value is quoted in part only.
      {R"({"cmd":"probe","args":{"flag":")" + huge + R"("}})",
       "invalid args `flag` for command `probe`: invalid type: string \"" + cut + "\", expected a boolean"},
      {R"({"cmd":"probe","args":{"text":")" + huge,
       "The command message could not be read: invalid string: missing closing quote; last read: '\"" +
           std::string(99, 'a') + "\u2026' at line 1 column " + std::to_string(31 + huge.size()) + "."},
      {R"({"cmd":")" + huge + R"("})", "Command " + std::string(100, 'a') + "\u2026 not found"},
  };
  for (const auto& c : cases) {
    const std::string answer = send(c.message);
    // Some messages are over 5 MiB long, so a failure prints just the first 120 characters.
    EXPECT_EQ(answer, c.expected) << c.message.substr(0, 120);
    // Bounds the answer whatever the size of the message, so a huge value quoted in full would
    // fail here too.
    EXPECT_LT(answer.size(), 400u);
  }
  EXPECT_EQ(events(), 1u) << "a refused message cleared the history";
}

}  // namespace
}  // namespace kelvane::app
