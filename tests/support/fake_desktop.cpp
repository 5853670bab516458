/*
 * Answers desktop calls from fields that a test fills in, and keeps the arguments of open, reveal
 * and launch in vectors. The call is recorded before the preset result is returned, so one set to
 * fail still shows up. Tool and terminal lookups leave no record.
 */
#include "support/fake_desktop.hpp"

namespace kelvane::testing {

FakeDesktop::FakeDesktop() : installed_(*this) {}
FakeDesktop::~FakeDesktop() = default;

std::expected<void, std::string> FakeDesktop::open(std::string_view target) {
  opened.emplace_back(target);
  return open_result;
}

std::expected<void, platform::LaunchFailure> FakeDesktop::reveal(const std::string& directory) {
  revealed.push_back(directory);
  return reveal_result;
}

std::optional<std::string> FakeDesktop::find_tool(std::string_view name) {
  // The map's transparent comparator lets a string_view be looked up without building a
  // std::string.
  const auto found = tools.find(name);
  if (found == tools.end()) return std::nullopt;
  return found->second;
}

std::optional<std::vector<std::string>> FakeDesktop::system_terminal(const std::string& directory) {
  if (!terminal) return std::nullopt;
  return std::vector<std::string>{*terminal, directory};
}

std::expected<void, platform::LaunchFailure> FakeDesktop::launch(const std::vector<std::string>& argv,
                                                                 const std::optional<std::string>& cwd) {
  launched.push_back(Launch{argv, cwd});
  return launch_result;
}

}  // namespace kelvane::testing
