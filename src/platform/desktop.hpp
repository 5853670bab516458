#pragma once
// The desktop side of the operating system: the user's default application, the file browser,
// the command-line tools the user installed and the system's own terminal. One implementation
// per system and a fake for tests; code reaches it through `platform::desktop()`.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/launch.hpp"
#include "platform/replacement.hpp"

namespace kelvane::platform {

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Opens a URL, file or folder with the user's default application. The error is a one-line
  // description of what failed.
  virtual std::expected<void, std::string> open(std::string_view target) = 0;

  // Shows a directory in the file browser.
  virtual std::expected<void, LaunchFailure> reveal(const std::string& directory) = 0;

  // The absolute path of an installed command-line tool, or nothing.
  virtual std::optional<std::string> find_tool(std::string_view name) = 0;

  // The arguments that open the system's own terminal in `directory` (argv[0] its absolute
  // path), or nothing when no terminal is installed. Start it with `directory` as its cwd too.
  virtual std::optional<std::vector<std::string>> system_terminal(const std::string& directory) = 0;

  // Starts a desktop program (argv[0] an absolute path) without holding the caller: a program
  // that ends within 150 ms reports its outcome, see `launch_bounded`.
  virtual std::expected<void, LaunchFailure> launch(const std::vector<std::string>& argv,
                                                    const std::optional<std::string>& cwd) = 0;
};

// The process-wide desktop: the system's own unless a test installed another.
Desktop& desktop();

// Installs a replacement desktop for the lifetime of the guard (tests only).
using ScopedDesktopOverride = ScopedReplacement<Desktop>;

}  // namespace kelvane::platform
