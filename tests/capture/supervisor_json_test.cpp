/*
 * Fixes the JSON exchanged with the supervisor: a request made of a capture and an output path,
 * and a reply that is either a process identity or an error text. Both are written and read back,
 * and malformed input has to come back as an error. The last test covers reading a relaunch log as
 * text, where size and invalid bytes are the concern.
 */
#include "capture/supervisor_json.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "capture/capture_json.hpp"
#include "capture/supervisor.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::capture::supervisor {
namespace {

TEST(SupervisorRequest, IsCompactAndReadsBack) {
  Request request;
  request.capture.argv = {"npm", "run", "dev"};
  request.capture.executable = "/usr/bin/npm";
  request.capture.cwd = "/work/app";
  request.capture.env = {{"PATH", "/usr/bin"}};
  request.capture.error = "EADDRINUSE";
  request.capture.exitCode = 1;
  request.output = "/data/recovery-output/x.log";
  const std::string text = request_text(request);
  // The exact text fixes the order of the keys and the absence of spaces.
  EXPECT_EQ(text,
            "{\"capture\":{\"argv\":[\"npm\",\"run\",\"dev\"],\"executable\":\"/usr/bin/npm\",\"cwd\":\"/work/app\","
            "\"env\":{\"PATH\":\"/usr/bin\"},\"error\":\"EADDRINUSE\",\"exitCode\":1},"
            "\"output\":\"/data/recovery-output/x.log\"}");
  auto read = read_request(text);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->capture, request.capture);
  EXPECT_EQ(read->output, request.output);

  const std::string capture = capture::to_text(request.capture);
  // Unknown keys are ignored beside the two, refused inside the capture.
  EXPECT_TRUE(read_request("{\"capture\":" + capture + ",\"output\":\"x\",\"extra\":1}"));
  // A repeated key is refused; the later value does not win. In the last case the capture also
  // lacks its other fields, yet the unknown key is what gets reported.
  const struct {
    std::string text;
    std::string message;
  } refused[] = {
      {"{\"output\":\"x\"}", "missing field `capture`"},
      {"{\"capture\":" + capture + "}", "missing field `output`"},
      {"{\"capture\":" + capture + ",\"output\":\"x\",\"output\":\"y\"}", "duplicate field `output`"},
      {"{\"capture\":{\"extra\":1},\"output\":\"x\"}", "unknown field `extra`"},
  };
  for (const auto& each : refused) {
    auto failed = read_request(each.text);
    ASSERT_FALSE(failed) << each.text;
    // Only the start of the message is fixed, so the parser may add details after it.
    EXPECT_TRUE(failed.error().starts_with(each.message)) << failed.error();
  }
}

TEST(SupervisorReply, IsOneOfTwoForms) {
  EXPECT_EQ(reply_text(records::ProcessIdentity{4242, 1'700'000'000}), "{\"Ok\":{\"pid\":4242,\"startedAt\":1700000000}}");
  EXPECT_EQ(reply_text(Reply(std::unexpected("No \"way\""))), "{\"Err\":\"No \\\"way\\\"\"}");
  EXPECT_EQ(read_reply("{\"Ok\":{\"pid\":7,\"startedAt\":9}}"), Reply(records::ProcessIdentity{7, 9}));
  EXPECT_EQ(read_reply("{\"Err\":\"nope\"}"), Reply(std::unexpected("nope")));
  // A reply needs exactly one of the two keys with a complete value of the right type: a missing
  // startedAt, a number as error text or both keys together make it unreadable.
  for (const char* other : {"", "hello", "{}", "{\"Ok\":{\"pid\":7}}", "{\"Err\":5}", "{\"Ok\":null,\"Err\":\"x\"}",
                            "{\"Maybe\":1}"})
    EXPECT_FALSE(read_reply(other).has_value()) << other;
}

TEST(RelaunchLogReader, IsBoundedAndLossy) {
  testing::TempDir dir;
  // A log that does not exist reads as empty text, not as an error.
  EXPECT_EQ(output(dir.path() / "absent.log"), "");
  const auto big = dir.write("big.log", std::string(100'000, 'a'));
  // The file repeats one letter, so this checks how much is read, not which end of the file is
  // kept.
  EXPECT_EQ(output(big).size(), kLogReadLimit);
  // The byte 0xFF never occurs in valid UTF-8; it alone is replaced, and the text around it stays.
  const auto bad = dir.write("bad.log", "ok \xff end");
  EXPECT_EQ(output(bad), "ok \ufffd end");
}

}  // namespace
}  // namespace kelvane::capture::supervisor
