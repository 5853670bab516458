/*
 * Picks the run mode from the first argument and, for the wrapper mode, copies the arguments that
 * follow it.
 */
#include "app/entry.hpp"

#include <string_view>

#include "base/utf8.hpp"

namespace kelvane::app {

ModeChoice select_mode(std::span<const char* const> args) {
  ModeChoice choice;
  if (args.empty() || args[0] == nullptr) return choice;
  const std::string_view first = args[0];
  if (first == "--recovery-supervise") {
    choice.mode = Mode::RecoverySupervisor;
    return choice;
  }
  // Any other first argument, like an empty list, leaves the default Desktop mode.
  if (first != "--autopilot-run") return choice;
  choice.mode = Mode::ShellWrapper;
  for (std::size_t i = 1; i < args.size() && args[i] != nullptr; ++i) {
    const std::string_view argument = args[i];
    if (!base::is_valid_utf8(argument)) {
      // Nothing after the first bad argument is looked at, and nothing is repaired.
      choice.non_utf8_argument = true;
      // Arguments already copied are dropped too, so the flag never comes with a partial list.
      choice.wrapper_args.clear();
      return choice;
    }
    choice.wrapper_args.emplace_back(argument);
  }
  return choice;
}

}  // namespace kelvane::app
