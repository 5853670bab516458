/*
 * Runs desktop helpers through launch_bounded, so every start here shares its short watch and its
 * failure kinds. open turns a failure into one line of text, whereas reveal and launch pass the
 * LaunchFailure on. reveal and system_terminal first resolve names with find_tool; system_terminal
 * only builds arguments and starts nothing.
 */
#include "platform/linux/linux_desktop.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "platform/child_process.hpp"

namespace kelvane::platform {
namespace {

// The options that make a system terminal start in a directory; none for those that start in
// their working directory (x-terminal-emulator, xterm).
std::vector<std::string> directory_arguments(std::string_view terminal, const std::string& directory) {
  // These two take option and directory joined in one argument; konsole takes them as two.
  if (terminal == "gnome-terminal" || terminal == "xfce4-terminal") return {"--working-directory=" + directory};
  if (terminal == "konsole") return {"--workdir", directory};
  return {};
}

}  // namespace

std::expected<void, std::string> LinuxDesktop::open(std::string_view target) {
  if (target.empty() || target.starts_with('-'))
    return std::unexpected(fmt::format("\"{}\" is not a URL or an absolute path", target));
  // The target is an argument of its own and meets no shell, so spaces and quotes in it need no
  // escaping.
  auto launched = launch_bounded({"xdg-open", std::string(target)});
  if (launched) return {};
  switch (launched.error().kind) {
    case LaunchFailure::Kind::NotStarted:
      return std::unexpected(fmt::format("xdg-open could not be started: {}", launched.error().detail));
    case LaunchFailure::Kind::Failed:
      return std::unexpected(fmt::format("xdg-open failed ({})", launched.error().detail));
    case LaunchFailure::Kind::Unobservable:
      break;
  }
  // Reached only for Unobservable, whose detail is already a full sentence and gets no prefix.
  return std::unexpected(launched.error().detail);
}

std::expected<void, LaunchFailure> LinuxDesktop::reveal(const std::string& directory) {
  auto opener = find_tool("xdg-open");
  if (!opener) return std::unexpected(LaunchFailure{LaunchFailure::Kind::NotStarted, "xdg-open was not found on PATH"});
  // The path found contains a slash, so launch_bounded uses it without a second search.
  return launch({*opener, directory}, std::nullopt);
}

std::optional<std::string> LinuxDesktop::find_tool(std::string_view name) {
  // Unlike launch_bounded, this substitutes no default directories when PATH is unset.
  const char* path = std::getenv("PATH");
  return platform::find_on_path(name, path ? path : "");
}

std::optional<std::vector<std::string>> LinuxDesktop::system_terminal(const std::string& directory) {
  // Array order is the preference. If konsole is the first one found, at /usr/bin, the result for
  // /srv is "/usr/bin/konsole", "--workdir", "/srv".
  for (std::string_view name : kSystemTerminals) {
    auto program = find_tool(name);
    if (!program) continue;
    std::vector<std::string> argv{*program};
    for (std::string& argument : directory_arguments(name, directory)) argv.push_back(std::move(argument));
    return argv;
  }
  return std::nullopt;
}

std::expected<void, LaunchFailure> LinuxDesktop::launch(const std::vector<std::string>& argv,
                                                        const std::optional<std::string>& cwd) {
  return launch_bounded(argv, cwd);
}

}  // namespace kelvane::platform
