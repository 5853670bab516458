#pragma once
// Which of the executable's three modes to run, chosen by the first argument alone.
#include <span>
#include <string>
#include <vector>

namespace kelvane::app {

inline constexpr const char* kNonUtf8WrapperArgs =
    "Kelvane: non-UTF8 arguments are unsupported. Run this command without kv.";

enum class Mode { Desktop, RecoverySupervisor, ShellWrapper };

struct ModeChoice {
  Mode mode = Mode::Desktop;
  // Shell wrapper only: the arguments after the switch, each valid UTF-8.
  std::vector<std::string> wrapper_args;
  // Shell wrapper only: an argument after the switch was not valid UTF-8.
  bool non_utf8_argument = false;
};

// `args` excludes the program name. Comparison is on raw bytes, whole argument.
ModeChoice select_mode(std::span<const char* const> args);

}  // namespace kelvane::app
