#pragma once
// Opening a recent project in an editor, a terminal, the file browser or its
// repository's web page, and telling which editors and terminals are installed.
//
// On Linux there are no application bundles: editors are their command-line tools on
// PATH, terminals their executables, and the file browser and the browser are reached
// through the desktop's default opener.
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

// The system's own terminal: the first of these found on PATH.
inline constexpr std::array<std::string_view, 5> kSystemTerminals{
    "x-terminal-emulator", "gnome-terminal", "konsole", "xfce4-terminal", "xterm"};

// Warp's new-window action; the directory goes in its "path" query pair.
inline constexpr std::string_view kWarpNewWindow = "warp://action/new_window";

// The path of a command-line tool on PATH (absolute PATH entries only), or nothing.
std::optional<std::string> editor_executable(std::string_view tool);

Applications applications();

// Opens `directory` in the terminal named by `preference`.
std::expected<void, std::string> terminal(const std::filesystem::path& directory, std::string_view preference);

// Starts a child (argv[0] an absolute path) and watches it for 150 ms; see
// platform::launch_bounded.
std::expected<void, std::string> launch(const std::vector<std::string>& argv,
                                        const std::optional<std::string>& cwd = std::nullopt);

// One project action on a recent project.
std::expected<void, std::string> act(ProjectEngine& engine, const std::string& root, std::string_view action,
                                     std::string_view preference, const std::optional<std::string>& custom);

}  // namespace kelvane::projects::actions
