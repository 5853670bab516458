/*
 * Pins the JSON form of events, configs, queries and pages. Values go through to_json and
 * json::write and are compared as text, so key order and spelling count as well as content.
 * Reading goes through json::read_text, which gives either the value or an error message, and the
 * tests check how strict it is for each type. Pages are only written here, not read back.
 */
#include "timeline/models_json.hpp"

#include <gtest/gtest.h>

#include "support/timeline_fixtures.hpp"

namespace kelvane::timeline::models {
namespace {

// Both owners, an ancestor and a correlation id are filled in so that the round trip covers the
// nested parts. The sequence and the two flags keep their defaults, which show up in the expected
// text as 0 and false.
Event sample_event() {
  Event event;
  event.id = "0b7a3c1e-1111-4a2b-8c3d-000000000001";
  event.timestamp = 1'800'000'000;
  event.sessionId = "s-1";
  event.port = 5173;
  event.protocol = "TCP";
  event.address = "127.0.0.1";
  event.eventType = EventType::ProcessRestarted;
  event.process = testing::owner({.pid = 101});
  event.process->ancestors.push_back({{90, 1'700'000'000}, "zsh", {"-zsh"}, "/home/dev", 1});
  event.previousProcess = testing::owner({.pid = 100});
  event.correlationId = "release-id";
  return event;
}

TEST(TimelineJson, EventRoundTripsAndKeepsKeyOrder) {
  const auto event = sample_event();
  const auto text = json::write(to_json(event));
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // the text begins with this prefix.
  EXPECT_EQ(text.rfind(R"({"id":"0b7a3c1e-1111-4a2b-8c3d-000000000001","sequence":0,"timestamp":1800000000,)"
                       R"("sessionId":"s-1","port":5173,"protocol":"TCP","address":"127.0.0.1",)"
                       R"("eventType":"PROCESS_RESTARTED","process":{"process":{)",
                       0),
            0u)
      << text;
  // The closing brace is part of the match, which fixes correlationId as the last key.
  EXPECT_NE(text.find(R"("uncertain":false,"endpointAvailable":false,"correlationId":"release-id"})"),
            std::string::npos);
  // JSON also allows a slash to be written as \/, which would be equally valid but would not match
  // here.
  EXPECT_NE(text.find(R"("cwd":"/home/dev/app")"), std::string::npos) << "paths keep their slashes";
  auto back = json::read_text<Event>(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, event);
}

TEST(TimelineJson, EventReaderDefaultsAndRefusals) {
  // Leaves out the keys an event may lack and adds an unknown one with nested content, which the
  // reader has to skip.
  const std::string minimal =
      R"({"id":"a","sequence":3,"timestamp":1,"sessionId":"s","port":80,"protocol":"TCP","address":"::1",)"
      R"("eventType":"PORT_CLAIMED","uncertain":true,"extra":{"ignored":[1,2]}})";
  auto event = json::read_text<Event>(minimal);
  ASSERT_TRUE(event) << event.error();
  EXPECT_FALSE(event->endpointAvailable);
  EXPECT_FALSE(event->process);
  EXPECT_FALSE(event->previousProcess);
  EXPECT_FALSE(event->correlationId);

  struct Refusal {
    std::string text;
    std::string contains;
  };
  // Each text breaks one rule: a required key left out, a type name in the wrong case, a key given
  // twice, and a port one above the 16-bit maximum of 65535.
  const std::vector<Refusal> refusals = {
      {R"({"id":"a","sequence":3,"timestamp":1,"sessionId":"s","port":80,"protocol":"TCP","address":"::1",)"
       R"("eventType":"PORT_CLAIMED"})",
       "missing field `uncertain`"},
      {R"({"id":"a","sequence":3,"timestamp":1,"sessionId":"s","port":80,"protocol":"TCP","address":"::1",)"
       R"("eventType":"port_claimed","uncertain":true})",
       "unknown variant `port_claimed`"},
      {R"({"id":"a","id":"b","sequence":3,"timestamp":1,"sessionId":"s","port":80,"protocol":"TCP",)"
       R"("address":"::1","eventType":"OBSERVED","uncertain":true})",
       "duplicate field `id`"},
      {R"({"id":"a","sequence":3,"timestamp":1,"sessionId":"s","port":65536,"protocol":"TCP","address":"::1",)"
       R"("eventType":"OBSERVED","uncertain":true})",
       "65536"},
  };
  for (const auto& refusal : refusals) {
    auto refused = json::read_text<Event>(refusal.text);
    ASSERT_FALSE(refused) << refusal.text;
    EXPECT_NE(refused.error().find(refusal.contains), std::string::npos) << refused.error();
    // The message must also give the position in the text, whatever the kind of error.
    EXPECT_NE(refused.error().find(" at line "), std::string::npos) << refused.error();
  }
}

TEST(TimelineJson, ConfigRequiresEveryKeyAndQueryNone) {
  auto config = json::read_text<Config>(
      R"({"enabled":false,"retentionDays":7,"reclaimWindowSeconds":60,"reclaimThreshold":2,"more":1})");
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(*config, (Config{false, 7, 60, 2}));
  // The unknown key `more` was accepted on reading but is not carried over into the output.
  EXPECT_EQ(json::write(to_json(*config)),
            R"({"enabled":false,"retentionDays":7,"reclaimWindowSeconds":60,"reclaimThreshold":2})");
  // A default of 3 exists for the missing key, but the reader reports an error and does not fill
  // it in.
  auto missing = json::read_text<Config>(R"({"enabled":true,"retentionDays":7,"reclaimWindowSeconds":60})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("missing field `reclaimThreshold`"), std::string::npos);

  auto empty = json::read_text<Query>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Query{});
  // A null port reads as no port. The event type is kept as plain text, so the lower-case name
  // that an event refuses passes here, and `before` may be negative although `limit` may not.
  auto query = json::read_text<Query>(R"({"before":-5,"eventType":"observed","port":null})");
  ASSERT_TRUE(query);
  EXPECT_EQ(query->before, -5);
  EXPECT_EQ(query->eventType, "observed");
  EXPECT_FALSE(query->port);
  EXPECT_FALSE(json::read_text<Query>(R"({"limit":-1})"));
  EXPECT_FALSE(json::read_text<Query>(R"({"port":65536})"));
}

TEST(TimelineJson, PageWritesEveryKeyAndEscapesControlCharacters) {
  Page page;
  page.sessions.push_back({"s", 1, 2, std::nullopt, "line\nbreak"});
  Recurrence recurrence;
  recurrence.sessionId = "s";
  recurrence.process = testing::owner({});
  recurrence.previousPids = {100, 101};
  page.recurring.push_back(recurrence);
  const auto text = json::write(to_json(page));
  // Inside the raw string \n is a backslash and an n, the escaped form of the real line break in
  // the session's reason.
  EXPECT_EQ(text.rfind(R"({"events":[],"sessions":[{"id":"s","startedAt":1,"lastObserved":2,"endedAt":null,)"
                       R"("reason":"line\nbreak"}],"recurring":[{"sessionId":"s","port":0,)",
                       0),
            0u)
      << text;
  // An absent value is written as null and its key is kept, as with endedAt above and nextCursor
  // and error below.
  EXPECT_NE(text.find(R"("persistentAncestor":null,"process":{)"), std::string::npos);
  EXPECT_NE(text.find(R"("previousPids":[100,101]}],"nextCursor":null,"config":{"enabled":true,)"
                      R"("retentionDays":30,"reclaimWindowSeconds":600,"reclaimThreshold":3},)"
                      R"("databaseBytes":0,"error":null,"monitoring":false})"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace kelvane::timeline::models
