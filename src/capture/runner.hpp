#pragma once
// Managed runs: a captured command started again and watched, either as a child of this process with
// its output kept in memory, or under the relaunch supervisor with its output in a masked log.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/guarded.hpp"
#include "capture/capture.hpp"
#include "capture/launch_context.hpp"
#include "platform/child_process.hpp"

namespace kelvane::capture::runner {

// How many of the newest output bytes a run keeps.
inline constexpr std::size_t kOutputLimit = 32'768;
// How much a pump reads at a time.
inline constexpr std::size_t kPumpChunk = 4'096;

inline constexpr const char* kInspectFailed = "Unable to inspect the retried command.";
inline constexpr const char* kRelaunchedExited = "The relaunched command exited. View output for details.";
// How a run's end is told, and so how a supervised run's log closes: "Command exited with {status}."
inline constexpr std::string_view kExitedWith = "Command exited with";
// How long the output of a run that ended may take to be complete.
inline constexpr auto kClosingWait = std::chrono::seconds(2);
inline constexpr auto kInProcessSettle = std::chrono::milliseconds(80);

// Raw output bytes of both streams in arrival order, trimmed from the front to the newest
// kOutputLimit bytes. Shared by the run and its pump threads.
struct OutputBuffer {
  base::Guarded<std::string> bytes;
};

struct OutputSnapshot {
  std::string text;   // decoded (invalid UTF-8 replaced) and cleaned of terminal controls
  bool full = false;  // the buffer had reached kOutputLimit bytes
};

// The buffer's bytes as cleaned text; empty when the buffer's lock is poisoned.
std::string output_text(OutputBuffer& buffer);
// The same, with whether the buffer is full (a poisoned buffer counts as not full).
OutputSnapshot output_snapshot(OutputBuffer& buffer);

// Appends one chunk, dropping the oldest bytes beyond kOutputLimit; dropped when poisoned.
void append_output(OutputBuffer& buffer, std::string_view chunk);

class ManagedRun {
 public:
  // Starts the capture as a child of this process, in its process group, with exactly the capture's
  // environment and both outputs pumped into the run's buffer.
  static std::expected<std::shared_ptr<ManagedRun>, std::string> spawn(capture::Capture capture);
  // Starts the capture under the relaunch supervisor, with its log in `log_directory`.
  static std::expected<std::shared_ptr<ManagedRun>, std::string> spawn_detached(
      capture::Capture capture, const std::filesystem::path& log_directory);
  // The same with the supervisor program and reply limit given (tests run the real executable).
  static std::expected<std::shared_ptr<ManagedRun>, std::string> spawn_detached(
      capture::Capture capture, const std::filesystem::path& log_directory, const std::string& supervisor,
      std::chrono::milliseconds reply_limit);

  ManagedRun(const ManagedRun&) = delete;
  ManagedRun& operator=(const ManagedRun&) = delete;
  // Neither stops nor waits for the command: a child still running goes to a detached waiter.
  ~ManagedRun();

  // None while the command runs; otherwise how it ended, or why that cannot be told. An in-process
  // run keeps giving the same text once it has ended.
  std::optional<std::string> exit_status();
  // The output so far as masked plain text.
  std::string output_text();
  // The output of a run that has ended, once it is complete: a supervised run's log once the
  // supervisor has written its closing line (at most kClosingWait), an in-process run's after its
  // pumps had kInProcessSettle.
  std::string closing_output();
  // Whether `pid` is the run's process or one of up to 31 generations below it.
  bool owns_pid(std::uint32_t pid);

  const capture::Capture& capture() const { return capture_; }
  // The identity of the capture's working directory as it was when the command started.
  const std::optional<DirectoryIdentity>& directory() const { return directory_; }
  const std::optional<std::filesystem::path>& log_path() const { return log_path_; }
  std::uint32_t pid() const { return pid_; }
  std::uint64_t started_at() const { return started_at_; }
  // The raw output of an in-process run (empty for a supervised run).
  OutputBuffer& output_buffer() { return *output_; }

 private:
  struct ChildState {
    std::optional<platform::ChildProcess> process;
    std::optional<std::string> ended;  // the end text once known
  };

  ManagedRun(capture::Capture capture, std::optional<std::filesystem::path> log_path, std::uint32_t pid,
             std::uint64_t started_at, std::optional<platform::ChildProcess> child);

  capture::Capture capture_;
  std::optional<DirectoryIdentity> directory_;
  std::optional<std::filesystem::path> log_path_;
  std::shared_ptr<OutputBuffer> output_ = std::make_shared<OutputBuffer>();
  std::uint64_t started_at_ = 0;
  base::Guarded<ChildState> child_;
  std::uint32_t pid_ = 0;
};

}  // namespace kelvane::capture::runner
