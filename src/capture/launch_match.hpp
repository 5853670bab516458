#pragma once
// Whether a running process is what a launch notice says it is. A notice comes from a client of
// the same user over the capture socket and names the command that was started; before it is
// believed, the process's own command line and executable must show that command.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "capture/capture.hpp"

namespace kelvane::capture {

inline constexpr const char* kLaunchMismatch =
    "The launch notice does not match the running process. It was not recorded.";

// The process as the system shows it.
struct RunningCommand {
  std::vector<std::string> command_line;
  std::string executable;  // the target of the process's executable link
};

// Whether `running` runs the capture's command: its command line ends with the capture's
// arguments, preceded by either the typed name (a program run directly, whose executable is the
// capture's executable file) or the capture's executable path (a script, as its interpreter
// names it); or, for a script run by that interpreter, the command line is the typed command
// written out as the process's title.
bool runs_capture(const Capture& capture, const RunningCommand& running);

// The same for the live process `pid`; kLaunchMismatch when it does not match or cannot be read.
std::expected<void, std::string> check_launch(const Capture& capture, std::uint32_t pid);

}  // namespace kelvane::capture
