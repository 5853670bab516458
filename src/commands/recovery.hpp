#pragma once
// The command-recovery commands of the web interface. Each reads all its arguments before it
// takes the recovery service; the asynchronous ones then run their operation as one job.
// `recovery_status`, `recovery_profile` and `recovery_terminal` answer on the event-loop thread.
#include <expected>
#include <string>
#include <string_view>

#include "app/dispatch.hpp"

namespace kelvane::commands {

inline constexpr const char* kDiagnosticsUnavailable = "History diagnostics are available only in development builds.";
inline constexpr const char* kWorkingDirectoryGone = "The original working directory no longer exists.";

// `recovery_terminal`: an absolute path of an existing directory (links followed) opens in the
// system terminal; anything else is refused before any program starts.
std::expected<void, std::string> open_terminal(std::string_view directory);

void register_recovery_commands(app::CommandTable& table);

}  // namespace kelvane::commands
