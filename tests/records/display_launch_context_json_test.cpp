#include "records/display_launch_context_json.hpp"

#include <gtest/gtest.h>

namespace kelvane::records {
namespace {

constexpr const char* kStoredV1 =
    R"({"id":"6c1d7c39-8a3c-4b43-9e0b-8f0e0f1b2c3d","source":"shell_observed","confidence":"HIGH",)"
    R"("kind":"direct_process","command":"npm run dev","executable":"/usr/bin/npm","args":["run","dev"],)"
    R"("workingDirectory":"/w/shop","environment":[{"name":"API_KEY","value":null}],)"
    R"("launchRoot":{"pid":10,"startedAt":20},"capturedAt":30,"recoverable":true,"reason":""})";

TEST(DisplayLaunchContextJson, MissingKeysTakeTheirStoredDefaults) {
  auto context = json::read_text<DisplayLaunchContext>(kStoredV1);
  ASSERT_TRUE(context.has_value()) << context.error();
  EXPECT_EQ(context->schemaVersion, 0u);
  EXPECT_EQ(context->recoveryConfidence, RecoveryConfidence::Unavailable);
  EXPECT_EQ(context->fingerprint, "");
  EXPECT_FALSE(context->shell);
  EXPECT_EQ(json::write(to_json(*context)),
            R"({"schemaVersion":0,"runId":null,"environmentStrategy":null,"recoveryConfidence":"unavailable",)"
            R"("id":"6c1d7c39-8a3c-4b43-9e0b-8f0e0f1b2c3d","source":"shell_observed","confidence":"HIGH",)"
            R"("kind":"direct_process","command":"npm run dev","executable":"/usr/bin/npm","args":["run","dev"],)"
            R"("workingDirectory":"/w/shop","environment":[{"name":"API_KEY","value":null}],"shell":null,)"
            R"("projectId":null,"launchRoot":{"pid":10,"startedAt":20},"capturedAt":30,"recoverable":true,)"
            R"("reason":"","relaunchedAt":null,"fingerprint":""})");
  auto again = json::read_text<DisplayLaunchContext>(json::write(to_json(*context)));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *context);
}

TEST(DisplayLaunchContextJson, RefusesUnknownEnumTextsAndMissingRequiredKeys) {
  std::string text = kStoredV1;
  auto replaced = [&](std::string from, std::string to) {
    std::string copy = text;
    copy.replace(copy.find(from), from.size(), to);
    return copy;
  };
  struct Case {
    std::string text;
    const char* error_prefix;
  };
  for (const Case& c : {
           Case{replaced("\"shell_observed\"", "\"Shell_observed\""), "unknown variant `Shell_observed`"},
           Case{replaced("\"reason\":\"\"", "\"other\":1"), "missing field `reason`"},
           Case{replaced("\"launchRoot\":{\"pid\":10,", "\"launchRoot\":{"), "missing field `pid`"},
           Case{replaced("{\"name\":\"API_KEY\",", "{\"name\":\"API_KEY\",\"name\":\"B\","), "duplicate field `name`"},
       }) {
    auto context = json::read_text<DisplayLaunchContext>(c.text);
    ASSERT_FALSE(context.has_value()) << c.text;
    EXPECT_EQ(context.error().rfind(c.error_prefix, 0), 0u) << context.error();
  }
}

}  // namespace
}  // namespace kelvane::records
