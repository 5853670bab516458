#include "autopilot/wrapper.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "autopilot/detector.hpp"
#include "autopilot/ipc_client.hpp"
#include "autopilot/ipc_protocol.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "capture/capture.hpp"
#include "capture/runner.hpp"
#include "platform/child_process.hpp"
#include "platform/environment.hpp"
#include "platform/process_descriptor.hpp"
#include "process/table.hpp"

namespace kelvane::autopilot::wrapper {
namespace {

namespace runner = capture::runner;

void say(const std::string& text) { std::fputs(text.c_str(), stderr); }

std::expected<std::string, int> current_directory() {
  std::string buffer(256, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(std::char_traits<char>::length(buffer.c_str()));
      return buffer;
    }
    if (errno != ERANGE) return std::unexpected(errno);
    buffer.resize(buffer.size() * 2);
  }
}

// The child while it runs, for the forwarding handler: its pidfd, else (no pidfd could be
// opened) its pid; -1 and 0 otherwise.
std::atomic<int> forward_to{-1};
std::atomic<pid_t> forward_pid{0};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free);

extern "C" void forward_signal(int signal) {
  const int saved = errno;
  if (const int pidfd = forward_to.load(); pidfd >= 0)
    (void)platform::signal_process_descriptor(pidfd, signal);
  else if (const pid_t pid = forward_pid.load(); pid > 0)
    (void)::kill(pid, signal);
  errno = saved;
}

// While the command runs, Ctrl+C and Ctrl+\ reach it from the terminal and are ignored here, and a
// SIGTERM or SIGHUP sent to the wrapper is passed on, so the wrapper still ends with the command's
// own status. SIGTERM and SIGHUP stay blocked until the child's pidfd is known, so one that comes
// during the spawn is forwarded, not lost.
class SignalScope {
 public:
  SignalScope() {
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction forward{};
    forward.sa_handler = forward_signal;
    sigemptyset(&forward.sa_mask);
    forward.sa_flags = SA_RESTART;
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGTERM);
    sigaddset(&held, SIGHUP);
    ::pthread_sigmask(SIG_BLOCK, &held, &mask_);
    ::sigaction(SIGINT, &ignore, &interrupt_);
    ::sigaction(SIGQUIT, &ignore, &quit_);
    ::sigaction(SIGTERM, &forward, &terminate_);
    ::sigaction(SIGHUP, &forward, &hangup_);
  }

  // From now on signals go to the child.
  void forward(int pidfd, pid_t pid) {
    forward_to.store(pidfd);
    forward_pid.store(pid);
    ::pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
  }

  ~SignalScope() {
    forward_to.store(-1);
    forward_pid.store(0);
    ::pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
    ::sigaction(SIGINT, &interrupt_, nullptr);
    ::sigaction(SIGQUIT, &quit_, nullptr);
    ::sigaction(SIGTERM, &terminate_, nullptr);
    ::sigaction(SIGHUP, &hangup_, nullptr);
  }

  SignalScope(const SignalScope&) = delete;
  SignalScope& operator=(const SignalScope&) = delete;

 private:
  sigset_t mask_{};
  struct sigaction interrupt_{}, quit_{}, terminate_{}, hangup_{};
};

int exit_code_of(const platform::ExitStatus& status) {
  if (status.exited()) return status.code();
  if (status.signaled()) return 128 + status.signal();
  return 129;
}

// Both pumps of one command: each copies its stream to ours and into the shared buffer.
struct Pumps {
  std::shared_ptr<runner::OutputBuffer> buffer = std::make_shared<runner::OutputBuffer>();
  std::shared_ptr<std::atomic<int>> finished = std::make_shared<std::atomic<int>>(0);
  int started = 0;

  void start(base::UniqueFd stream, runner::Echo echo) {
    auto descriptor = std::make_shared<base::UniqueFd>(std::move(stream));
    std::thread([descriptor, buffer = buffer, finished = finished, echo] {
      try {
        runner::pump(std::move(*descriptor), buffer, echo);
      } catch (...) {
      }
      finished->fetch_add(1);
    }).detach();
    ++started;
  }

  // Gives the pumps until `limit` after the command ended to reach the end of their pipes; a pump
  // still reading then (a background process holds the pipe) is left behind.
  void drain(std::chrono::steady_clock::time_point limit) const {
    while (finished->load() < started && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(kDrainPollMilliseconds));
  }
};

}  // namespace

int run(std::vector<std::string> words) {
  if (!words.empty() && words.front() == "--") words.erase(words.begin());
  if (words.empty()) {
    say(kUsage);
    return 2;
  }

  // The directory as the system knows it, not $PWD: that may name it through a symbolic link.
  const auto cwd = current_directory();
  if (!cwd) {
    say(fmt::format(fmt::runtime(kNoDirectory), ipc::os_text(cwd.error())));
    return 1;
  }
  const std::string& name = words.front();
  const auto executable = capture::resolve_executable(name, *cwd, capture::PathRule::Shell);
  if (!executable) {
    say(fmt::format(fmt::runtime(kNotFound), name));
    return 127;
  }
  // A name or value that is not UTF-8 could not be sent exactly.
  std::vector<std::string> entries = platform::current_environment();
  const auto environment = platform::by_name(entries);
  const bool exact = environment.complete && base::is_valid_utf8(*cwd) && base::is_valid_utf8(*executable);

  platform::SpawnRequest request;
  request.program = *executable;
  request.argv = words;
  request.environment = std::move(entries);
  request.stdin_mode = platform::Stdio::Inherit;
  request.stdout_mode = platform::Stdio::Pipe;
  request.stderr_mode = platform::Stdio::Pipe;

  std::optional<SignalScope> signals;
  signals.emplace();
  auto child = platform::ChildProcess::spawn(request);
  if (!child) {
    signals.reset();
    // The helper's text names the program first; the reason follows its last ": ".
    const std::string& text = child.error();
    const std::size_t colon = text.rfind(": ");
    say(fmt::format(fmt::runtime(kCannotRun), name, colon == std::string::npos ? text : text.substr(colon + 2)));
    return 126;
  }
  const auto pid = static_cast<std::uint32_t>(child->pid());
  // Opened before the child is reaped, so it cannot name a later process with the same pid.
  const base::UniqueFd pidfd = platform::open_process_descriptor(child->pid());
  signals->forward(pidfd.get(), child->pid());

  // The pumps start before the launch notice: a slow application never holds the output back.
  Pumps pumps;
  try {
    pumps.start(std::move(child->stdout_pipe()), runner::Echo::Stdout);
    pumps.start(std::move(child->stderr_pipe()), runner::Echo::Stderr);
  } catch (...) {
    child->kill(SIGKILL);
    (void)child->wait();
    signals.reset();
    say(kNoThread);
    return 1;
  }

  capture::Capture captured;
  if (exact) {
    captured.argv = words;
    captured.executable = *executable;
    captured.cwd = *cwd;
    captured.env = environment.variables;
    captured.exitCode = 1;
    if (const auto started = process::table::refresh(pid))
      (void)ipc::submit_launch(captured, started->facts.startSecond, pid);  // silent either way
  }

  const platform::ExitStatus status = child->wait();
  if (!status.known) {
    signals.reset();
    say(fmt::format(fmt::runtime(kCannotWait), ipc::os_text(status.error)));
    return 1;
  }
  signals.reset();
  pumps.drain(std::chrono::steady_clock::now() + std::chrono::milliseconds(kDrainMilliseconds));

  const int code = exit_code_of(status);
  const std::string output = runner::output_text(*pumps.buffer);
  if (!detector::detect(output, status.raw != 0)) return code;
  if (!exact) {
    say(kNotExact);
    return code;
  }
  captured.error = output;
  captured.exitCode = code;
  const auto sent = ipc::submit(captured);
  say(sent ? std::string(kCaptured) : fmt::format(fmt::runtime(kSendFailed), sent.error()));
  return code;
}

}  // namespace kelvane::autopilot::wrapper
