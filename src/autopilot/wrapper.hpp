#pragma once
// The shell wrapper (`kelvane --autopilot-run <command…>`): runs a development command with its
// output shown live and kept, tells a running Kelvane that it started, and when the command failed
// because its port was taken, sends the captured command over the capture socket. Once the
// command has run, the wrapper's exit status is the command's own. It never stops anything.
#include <string>
#include <vector>

namespace kelvane::autopilot::wrapper {

inline constexpr const char* kUsage = "Usage: kv <executable> [arguments…]\nExample: kv npm run dev\n";
inline constexpr const char* kNoDirectory = "Unable to read working directory: {}\n";
inline constexpr const char* kNotFound =
    "Executable not found: {}. Use an external executable, not a shell alias or function.\n";
inline constexpr const char* kCannotRun = "Unable to run {}: {}\n";
inline constexpr const char* kCannotWait = "Unable to wait for the command: {}\n";
inline constexpr const char* kNoThread = "failed to spawn thread\n";
inline constexpr const char* kNotExact =
    "Kelvane: this environment contains non-UTF8 data and cannot be captured exactly. The original exit status is "
    "preserved.\n";
inline constexpr const char* kCaptured =
    "\nKelvane: conflict captured. Open Conflict Autopilot to inspect the owner and choose a recovery action. "
    "Nothing has been stopped.\n";
inline constexpr const char* kSendFailed = "\nKelvane: {}\n";

// How long the output pumps may take to drain after the command ended, and how often that is looked at.
inline constexpr int kDrainMilliseconds = 250;
inline constexpr int kDrainPollMilliseconds = 5;

// Runs the words after the mode switch (each valid UTF-8; a first "--" is dropped) and returns the
// process exit code: the command's own once it ran, else 2 (no command), 127 (not found), 126
// (cannot be started) or 1.
int run(std::vector<std::string> words);

}  // namespace kelvane::autopilot::wrapper
