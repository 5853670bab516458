#pragma once
// A desktop whose answers a test sets and whose calls it reads back, installed as the
// process-wide desktop while it lives:
//
//   kelvane::testing::FakeDesktop desktop;        // installed here
//   desktop.tools["code"] = "/opt/bin/code";
//   ... code under test calls platform::desktop() ...
//   EXPECT_EQ(desktop.launched.at(0).argv, ...);
//                                                 // uninstalled when `desktop` goes away
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.hpp"

namespace kelvane::testing {

class FakeDesktop final : public platform::Desktop {
 public:
  FakeDesktop();
  ~FakeDesktop() override;

  // What the desktop answers; change freely between calls.
  std::map<std::string, std::string, std::less<>> tools;  // tool name -> its path; missing: not installed
  std::optional<std::string> terminal;  // the system terminal's path, started as {terminal, directory}
  std::expected<void, std::string> open_result;
  std::expected<void, platform::LaunchFailure> reveal_result;
  std::expected<void, platform::LaunchFailure> launch_result;

  // Calls seen so far.
  struct Launch {
    std::vector<std::string> argv;
    std::optional<std::string> cwd;
    friend bool operator==(const Launch&, const Launch&) = default;
  };
  std::vector<std::string> opened;
  std::vector<std::string> revealed;
  std::vector<Launch> launched;

  std::expected<void, std::string> open(std::string_view target) override;
  std::expected<void, platform::LaunchFailure> reveal(const std::string& directory) override;
  std::optional<std::string> find_tool(std::string_view name) override;
  std::optional<std::vector<std::string>> system_terminal(const std::string& directory) override;
  std::expected<void, platform::LaunchFailure> launch(const std::vector<std::string>& argv,
                                                      const std::optional<std::string>& cwd) override;

 private:
  platform::ScopedDesktopOverride installed_;
};

}  // namespace kelvane::testing
