#pragma once
// Opening a recent project in an editor, a terminal, the file browser or its
// repository's web page, and telling which editors and terminals are installed.
//
// The catalogue and every text live here; finding tools, the system's own terminal, the file
// browser, the default opener and the launch itself are the desktop's (platform::Desktop).
// Editors and the terminals of the catalogue are their command-line tools: on Linux there are
// no application bundles, so iTerm is never found and Warp and Ghostty are their executables.
#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "projects/engine.hpp"
#include "projects/models.hpp"

namespace kelvane::projects::actions {

struct Editor {
  std::string_view id;
  std::string_view tool;
  std::string_view application;
};

inline constexpr std::array<Editor, 8> kEditors{{
    {"vscode", "code", "Visual Studio Code"},
    {"insiders", "code-insiders", "Visual Studio Code - Insiders"},
    {"cursor", "cursor", "Cursor"},
    {"zed", "zed", "Zed"},
    {"sublime", "subl", "Sublime Text"},
    {"idea", "idea", "IntelliJ IDEA"},
    {"webstorm", "webstorm", "WebStorm"},
    {"pycharm", "pycharm", "PyCharm"},
}};

struct Terminal {
  std::string_view id;
  std::string_view application;
};

inline constexpr std::array<Terminal, 4> kTerminals{{
    {"terminal", "Terminal"},
    {"iterm", "iTerm"},
    {"warp", "Warp"},
    {"ghostty", "Ghostty"},
}};

// Warp's new-window action; the directory goes in its "path" query pair.
inline constexpr std::string_view kWarpNewWindow = "warp://action/new_window";

// The path of an editor's command-line tool, or nothing when it is not installed.
std::optional<std::string> editor_executable(std::string_view tool);

Applications applications();

// Opens `directory` in the terminal named by `preference`.
std::expected<void, std::string> terminal(const std::filesystem::path& directory, std::string_view preference);

// Starts a program (argv[0] an absolute path) through the desktop, which watches it for 150 ms
// (platform::Desktop::launch), and words a failure for the user.
std::expected<void, std::string> launch(const std::vector<std::string>& argv,
                                        const std::optional<std::string>& cwd = std::nullopt);

// One project action on a recent project.
std::expected<void, std::string> act(ProjectEngine& engine, const std::string& root, std::string_view action,
                                     std::string_view preference, const std::optional<std::string>& custom);

}  // namespace kelvane::projects::actions
