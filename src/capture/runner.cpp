/*
 * Runs a captured command again and reports its state and output. An in-process run has two
 * detached pump threads that append to a shared OutputBuffer, and output_text decodes, cleans and
 * masks those bytes on request. A supervised run has neither child nor pumps here: its end is
 * judged from pid and start time, and its output is read from the log. Whether log_path_ and a
 * stored process are present tells the two kinds apart.
 */
#include "capture/runner.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "capture/alive.hpp"
#include "capture/launch_context.hpp"
#include "capture/output_text.hpp"
#include "capture/supervisor.hpp"
#include "masking/sanitizer.hpp"
#include "process/facts.hpp"
#include "process/table.hpp"

namespace kelvane::capture::runner {
namespace {

// Counts the compared pids including the starting one, so 32 allows 31 steps up to a parent.
constexpr int kMaxAncestry = 32;

std::string os_error(int error) { return std::generic_category().message(error); }

std::uint64_t start_second(std::uint32_t pid) {
  const auto record = process::table::refresh(pid);
  return record ? record->facts.startSecond : 0;
}

}  // namespace

void append_output(OutputBuffer& buffer, std::string_view chunk) {
  auto bytes = buffer.bytes.lock();
  if (!bytes) return;
  std::string& kept = **bytes;
  kept.append(chunk);
  // With 32,000 bytes kept, a chunk of 4,096 makes 36,096 and the first 3,328 are cut. The cut may
  // split a UTF-8 character, which the lossy decoding in output_snapshot absorbs.
  if (kept.size() > kOutputLimit) kept.erase(0, kept.size() - kOutputLimit);
}

OutputSnapshot output_snapshot(OutputBuffer& buffer) {
  std::string decoded;
  bool full = false;
  {
    // Text and fullness are taken under one lock so that they describe the same bytes; the
    // cleaning waits until the lock is released, so it does not hold up the pumps.
    auto bytes = buffer.bytes.lock();
    if (!bytes) return {};
    decoded = base::lossy_utf8(**bytes);
    full = (*bytes)->size() >= kOutputLimit;
  }
  return {clean_output(decoded), full};
}

std::string output_text(OutputBuffer& buffer) { return output_snapshot(buffer).text; }

namespace {

// The body of a pump thread: reads `stream` in kPumpChunk pieces until end of stream or a read
// error and stores each chunk. Closes the stream when it ends.
void pump(base::UniqueFd stream, std::shared_ptr<OutputBuffer> buffer) {
  try {
    char chunk[kPumpChunk];
    for (;;) {
      const ssize_t got = ::read(stream.get(), chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;
      const std::string_view piece(chunk, static_cast<std::size_t>(got));
      append_output(*buffer, piece);
    }
  } catch (...) {
    // The stream is closed on the way out; what was stored stays.
  }
}

}  // namespace

// directory_ is computed from the member capture_, since the parameter has been moved from; this
// relies on capture_ being declared before it.
ManagedRun::ManagedRun(capture::Capture capture, std::optional<std::filesystem::path> log_path,
                       std::uint32_t pid, std::uint64_t started_at, std::optional<platform::ChildProcess> child)
    : capture_(std::move(capture)),
      directory_(directory_identity(capture_.cwd)),
      log_path_(std::move(log_path)),
      started_at_(started_at),
      pid_(pid) {
  if (auto state = child_.lock(); state && child) (*state)->process.emplace(std::move(*child));
}

ManagedRun::~ManagedRun() {
  try {
    auto state = child_.lock();
    if (state && (*state)->process && !(*state)->process->try_wait())
      platform::leave_to_waiter(std::move(*(*state)->process));
  } catch (...) {
  }
}

std::expected<std::shared_ptr<ManagedRun>, std::string> ManagedRun::spawn(capture::Capture capture) {
  auto request = capture::spawn_request(capture);
  if (!request) return std::unexpected(request.error());
  auto child = platform::ChildProcess::spawn(*request);
  if (!child) {
    // The helper's text names the program; the reason is what follows its last ": ".
    const std::string& text = child.error();
    const std::size_t colon = text.rfind(": ");
    const std::string reason = colon == std::string::npos ? text : text.substr(colon + 2);
    return std::unexpected(fmt::format("Unable to retry the captured command: {}", reason));
  }

  // Each pump thread holds its own share of the buffer, so it may outlive the run.
  auto buffer = std::make_shared<OutputBuffer>();
  try {
    std::thread(pump, std::move(child->stdout_pipe()), buffer).detach();
    std::thread(pump, std::move(child->stderr_pipe()), buffer).detach();
  } catch (const std::system_error& failure) {
    // A run whose output cannot be kept is not started at all.
    child->kill(SIGKILL);
    (void)child->wait();
    return std::unexpected(fmt::format("Unable to retry the captured command: {}", os_error(failure.code().value())));
  }

  // Read before the child is moved into the run below. A start second of 0 means no process record
  // was found, and owns_pid then refuses every pid.
  const auto pid = static_cast<std::uint32_t>(child->pid());
  const std::uint64_t started_at = start_second(pid);
  std::shared_ptr<ManagedRun> run(new ManagedRun(std::move(capture), std::nullopt, pid, started_at, std::move(*child)));
  run->output_ = std::move(buffer);
  return run;
}

std::expected<std::shared_ptr<ManagedRun>, std::string> ManagedRun::spawn_detached(
    capture::Capture capture, const std::filesystem::path& log_directory) {
  const capture::supervisor::SupervisorProgram defaults;
  return spawn_detached(std::move(capture), log_directory, defaults.path, defaults.reply_limit);
}

std::expected<std::shared_ptr<ManagedRun>, std::string> ManagedRun::spawn_detached(
    capture::Capture capture, const std::filesystem::path& log_directory, const std::string& supervisor,
    std::chrono::milliseconds reply_limit) {
  auto launched = capture::supervisor::launch(capture, log_directory, {supervisor, reply_limit});
  if (!launched) return std::unexpected(launched.error());
  return std::shared_ptr<ManagedRun>(new ManagedRun(std::move(capture), std::move(launched->log),
                                                    launched->identity.pid, launched->identity.startedAt,
                                                    std::nullopt));
}

std::optional<std::string> ManagedRun::exit_status() {
  auto state = child_.lock();
  if (!state) return kInspectFailed;
  ChildState& child = **state;
  if (child.ended) return child.ended;
  if (!child.process) {
    // The command is not a child of this process, so no exit status can be collected here; its pid
    // and start time are all there is to check.
    if (capture::alive({pid_, started_at_})) return std::nullopt;
    return kRelaunchedExited;
  }
  const auto status = child.process->try_wait();
  if (!status) return std::nullopt;
  if (!status->known) return fmt::format("Unable to inspect the retried command: {}", os_error(status->error));
  // Kept because a child can be reaped only once; later calls answer from here. The inspection
  // error above is not kept, so the next call tries again.
  child.ended = fmt::format("{} {}.", kExitedWith, status->text());
  return child.ended;
}

std::string ManagedRun::output_text() {
  if (log_path_) return capture::supervisor::output(*log_path_);
  // The buffer holds raw bytes, so masking happens here on each call. The qualifier is needed
  // because the member of the same name hides the free function.
  return masking::sanitizer::output(runner::output_text(*output_), capture_.argv, capture_.env);
}

std::string ManagedRun::closing_output() {
  if (!log_path_) {
    std::this_thread::sleep_for(kInProcessSettle);
    return output_text();
  }
  // The supervisor writes its log a moment after the command's end, closing it with the end.
  const auto deadline = std::chrono::steady_clock::now() + kClosingWait;
  for (;;) {
    std::string text = output_text();
    if (text.find(kExitedWith) != std::string::npos || std::chrono::steady_clock::now() >= deadline) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Climbs from pid through its parents until it meets pid_: with pid_ 500 and the chain 720, 610,
// 500, the third comparison matches. The run must first prove to be alive under its recorded start
// second, or a reused pid_ could claim unrelated processes.
bool ManagedRun::owns_pid(std::uint32_t pid) {
  if (started_at_ == 0) return false;
  if (exit_status()) return false;
  const auto own = process::table::refresh(pid_);
  if (!own || own->facts.startSecond != started_at_) return false;
  std::uint32_t current = pid;
  for (int compared = 0; compared < kMaxAncestry; ++compared) {
    if (current == pid_) return true;
    const auto info = process::facts::basic(current);
    if (!info) return false;
    const std::uint32_t parent = info->parentPid;
    if (parent == current || parent == 0 || parent == 1) return false;
    current = parent;
  }
  return false;
}

}  // namespace kelvane::capture::runner
