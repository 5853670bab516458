#pragma once
// The three lines a user runs in bash or zsh to route development commands through Kelvane.
#include <string>
#include <string_view>

namespace kelvane::app {

// Single-quotes `raw` for a POSIX shell; invalid UTF-8 becomes U+FFFD first.
std::string shell_quote(std::string_view raw);

// "export KELVANE_BIN=<exe>\nsource <script>\nkv_autopilot_on", no final line feed.
std::string shell_setup_snippet(std::string_view executable, std::string_view script);

}  // namespace kelvane::app
