/*
 * Builds the shell set-up lines, quoting both paths so that spaces and $ stay literal.
 */
#include "app/shell_snippet.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace kelvane::app {

std::string shell_quote(std::string_view raw) {
  const std::string text = base::lossy_utf8(raw);
  std::string quoted = "'";
  for (const char c : text) {
    // Single quotes cannot hold a single quote, so the string is closed, a double-quoted one added
    // and the string reopened.
    if (c == '\'')
      quoted += "'\"'\"'";
    else
      quoted += c;
  }
  quoted += '\'';
  return quoted;
}

std::string shell_setup_snippet(std::string_view executable, std::string_view script) {
  return fmt::format("export KELVANE_BIN={}\nsource {}\nkv_autopilot_on", shell_quote(executable), shell_quote(script));
}

}  // namespace kelvane::app
