// The start-up wiring the window, the test bridge and the dispatch benchmark share.
#include "app/application.hpp"

#include <gtest/gtest.h>

#include "app/bridge_shim.hpp"
#include "commands/table.hpp"
#include "support/error_text.hpp"
#include "support/test_loop.hpp"

namespace kelvane::app {
namespace {

using testing::call;
using testing::TestLoop;

const std::string kClipboard(kClipboardWriteCommand);

TEST(Application, StartsWithTheScannerAndAnswersTheClipboardWriteOnTheLoop) {
  TestLoop loop;
  std::vector<std::string> written;
  auto application = Application::start(loop, commands::command_table(),
                                        [&](const std::string& text) -> std::expected<void, std::string> {
                                          if (text == "refuse") return std::unexpected(std::string("No clipboard."));
                                          written.push_back(text);
                                          return {};
                                        });
  ASSERT_TRUE(application) << application.error();
  Services& services = (*application)->services();
  EXPECT_NE(services.scanner.get(), nullptr);
  EXPECT_EQ(services.timeline.get(), nullptr) << "the set-up step has not run";

  auto copied = call((*application)->dispatcher(), loop, kClipboard, {{"text", "kelvane ✓"}});
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->reply.value(), "null");
  EXPECT_TRUE(copied->on_loop_thread);
  EXPECT_EQ(written, std::vector<std::string>{"kelvane ✓"});

  EXPECT_EQ(testing::error_text(call((*application)->dispatcher(), loop, kClipboard, {{"text", "refuse"}})->reply),
            "No clipboard.");
  EXPECT_EQ(testing::error_text(call((*application)->dispatcher(), loop, kClipboard, nlohmann::json::object())->reply),
            "invalid args `text` for command `plugin:clipboard|write_text`: command plugin:clipboard|write_text "
            "missing required key text");
  EXPECT_EQ(written.size(), 1u);

  auto scanned = call((*application)->dispatcher(), loop, "scan_ports", nlohmann::json::object());
  ASSERT_TRUE(scanned);
  ASSERT_TRUE(scanned->reply) << scanned->reply.error();
  EXPECT_TRUE(nlohmann::json::parse(*scanned->reply).is_array());
}

TEST(Application, WithoutAClipboardTheWriteIsRefusedLikeAnyOtherPlugin) {
  TestLoop loop;
  auto application = Application::start(loop, commands::command_table());
  ASSERT_TRUE(application);
  EXPECT_EQ(testing::error_text(call((*application)->dispatcher(), loop, kClipboard, {{"text", "x"}})->reply),
            "Command plugin:clipboard|write_text not allowed by ACL");
}

}  // namespace
}  // namespace kelvane::app
