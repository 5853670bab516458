#include "app/kept_answers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvane::app {
namespace {

// A page's polls, answered in order by one instance: the mark goes only for the very text the
// page holds, by message, and never to a page that holds an older generation or none.
TEST(KeptAnswers, TheMarkGoesOnlyForTheAnswerThePageHolds) {
  KeptAnswers kept;
  const std::string scan = R"({"cmd":"scan_ports","args":{"recordHistory":true}})";
  const std::string other = R"({"cmd":"scan_ports","args":{"recordHistory":false}})";
  struct Call {
    const char* what;
    std::string message;
    std::uint64_t held;
    std::string envelope;
    std::string sent;
  };
  const std::vector<Call> calls = {
      {"the first answer goes whole", scan, 0, "A", "1\nA"},
      {"the same text to the page that holds it", scan, 1, "A", "="},
      {"and again", scan, 1, "A", "="},
      {"a page that holds none (reloaded) gets it whole", scan, 0, "A", "2\nA"},
      {"the page holding the older generation gets it whole", scan, 1, "A", "3\nA"},
      {"a new text goes whole", scan, 3, "B", "4\nB"},
      {"other arguments are another message", other, 4, "B", "5\nB"},
      {"the first message keeps its own", scan, 4, "B", "="},
      {"a generation never given", scan, 99, "B", "6\nB"},
  };
  for (const Call& call : calls) EXPECT_EQ(kept.frame(call.message, call.held, call.envelope), call.sent) << call.what;
}

TEST(KeptAnswers, MakesRoomByTheMessageAnsweredLongestAgo) {
  KeptAnswers kept;
  const auto message = [](std::size_t index) { return "{\"cmd\":\"timeline_query\",\"args\":{\"n\":" + std::to_string(index) + "}}"; };
  std::vector<std::uint64_t> generations;
  for (std::size_t index = 0; index <= KeptAnswers::kMessages; ++index) {
    const std::string sent = kept.frame(message(index), 0, "x");
    generations.push_back(std::stoull(sent.substr(0, sent.find('\n'))));
  }
  // The first message made room for the last; the second is still held.
  EXPECT_NE(kept.frame(message(0), generations[0], "x"), "=");
  EXPECT_EQ(kept.frame(message(2), generations[2], "x"), "=");
}

TEST(KeptAnswers, ReadsTheHeldGenerationBeforeTheMessage) {
  struct Case {
    std::string request;
    std::uint64_t held;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"7\n{\"cmd\":\"x\"}", 7, "{\"cmd\":\"x\"}"},
      {"0\n{}", 0, "{}"},
      {"{\"cmd\":\"x\"}", 0, "{\"cmd\":\"x\"}"},     // no frame: the whole text is the message
      {"7x\n{}", 0, "{}"},                           // a generation that cannot be read counts as none
      {"\n{\"a\":\"b\nc\"}", 0, "{\"a\":\"b\nc\"}"},  // only the first line break frames
      {"99999999999999999999999\n{}", 0, "{}"},
  };
  for (const Case& item : cases) {
    const auto [held, message] = KeptAnswers::read_request(item.request);
    EXPECT_EQ(held, item.held) << item.request;
    EXPECT_EQ(message, item.message) << item.request;
  }
}

}  // namespace
}  // namespace kelvane::app
