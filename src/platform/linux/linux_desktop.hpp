#pragma once
// The desktop on Linux: xdg-open as the default opener and the file browser's door, tools and
// terminals as executables on PATH (absolute PATH entries only).
#include <array>
#include <string_view>

#include "platform/desktop.hpp"

namespace kelvane::platform {

// The system's own terminal: the first of these found on PATH.
inline constexpr std::array<std::string_view, 5> kSystemTerminals{
    "x-terminal-emulator", "gnome-terminal", "konsole", "xfce4-terminal", "xterm"};

class LinuxDesktop final : public Desktop {
 public:
  // Runs `xdg-open <target>`; a target starting with '-' is refused, as xdg-open would read it as
  // one of its options.
  std::expected<void, std::string> open(std::string_view target) override;
  // Runs `xdg-open <directory>` from PATH.
  std::expected<void, LaunchFailure> reveal(const std::string& directory) override;
  std::optional<std::string> find_tool(std::string_view name) override;
  std::optional<std::vector<std::string>> system_terminal(const std::string& directory) override;
  std::expected<void, LaunchFailure> launch(const std::vector<std::string>& argv,
                                            const std::optional<std::string>& cwd) override;
};

}  // namespace kelvane::platform
