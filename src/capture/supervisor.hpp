#pragma once
// Relaunching a command under the relaunch supervisor: the application side that starts the
// supervisor and hands it the command, the supervisor mode itself, and reading relaunch logs back.
//
// The supervisor is this executable started again with `--recovery-supervise` in a session of its
// own. It reads one request {capture, output} on standard input, starts the command as its own child
// (same session and process group), answers one line with the command's identity, then keeps the
// masked tail of the command's output in the log until the command ends. It outlives the application.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

#include "capture/capture.hpp"
#include "platform/platform.hpp"
#include "records/process_identity.hpp"

namespace kelvane::capture::supervisor {

inline constexpr std::size_t kRequestLimit = 524'288;
inline constexpr std::size_t kReplyLimit = 16'384;
inline constexpr std::size_t kLogReadLimit = 65'536;
inline constexpr auto kReplyWait = std::chrono::seconds(10);

inline constexpr const char* kSupervisorSwitch = "--recovery-supervise";
// The supervisor's name in the process table when its own path cannot be read.
inline constexpr const char* kProgramName = "kelvane";

inline constexpr const char* kRequestTooLarge =
    "The command's launch context is too large to hand to the relaunch supervisor.";
inline constexpr const char* kTransferFailed = "Unable to transfer launch context";
inline constexpr const char* kNoIdentity = "Launch supervisor did not return an identity";
inline constexpr const char* kNoResponse = "Supervisor did not respond. Inspect processes before trying again.";

struct Launched {
  records::ProcessIdentity identity;  // of the started command, not of the supervisor
  std::filesystem::path log;
};

// Which program serves as the supervisor and how long its reply may take: by default the running
// executable, also when its file was replaced or removed since it started.
struct SupervisorProgram {
  std::string path = platform::current().own_executable_to_launch();
  std::chrono::milliseconds reply_limit = kReplyWait;
};

// Whether `launch` would get as far as starting the supervisor: every refusal it can know before
// (an invalid capture, masked text, a request too large, an unusable log directory, which it
// creates when missing). Call it before anything is stopped for the launch.
std::expected<void, std::string> launchable(const capture::Capture& capture, const std::filesystem::path& log_directory);

// Starts the capture under a new supervisor with its log in `log_directory`. Blocks for at most the
// reply limit after the supervisor has started. On any failure after the start the supervisor's
// whole process group (it and the command it may have started) is killed.
std::expected<Launched, std::string> launch(capture::Capture capture,
                                            const std::filesystem::path& log_directory,
                                            const SupervisorProgram& supervisor = {});

// The supervisor mode: reads the request from standard input and returns the exit code: 0 the
// command was started, 1 it could not be started, 2 the request could not be read or the log opened.
int supervise();

// The log's text (at most kLogReadLimit bytes, invalid UTF-8 replaced); empty when it cannot be opened.
std::string output(const std::filesystem::path& log);

}  // namespace kelvane::capture::supervisor
