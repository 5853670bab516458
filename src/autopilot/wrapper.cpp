#include "autopilot/wrapper.hpp"

#include <fcntl.h>
#include <poll.h>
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
#include "autopilot/relay.hpp"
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
// opened) its pid; -1 and 0 otherwise. The pseudo-terminal the child writes to, when it has one.
std::atomic<int> forward_to{-1};
std::atomic<pid_t> forward_pid{0};
std::atomic<int> terminal_outer{-1};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free);

extern "C" void forward_signal(int signal) {
  const int saved = errno;
  if (const int pidfd = forward_to.load(); pidfd >= 0)
    (void)platform::signal_process_descriptor(pidfd, signal);
  else if (const pid_t pid = forward_pid.load(); pid > 0)
    (void)::kill(pid, signal);
  errno = saved;
}

// The terminal was resized: the command's pseudo-terminal takes the new size first, then the
// command hears of it again, so that it never reads the old size on the terminal's own signal.
extern "C" void follow_size(int signal) {
  const int saved = errno;
  if (const int outer = terminal_outer.load(); outer >= 0) relay::copy_size(outer);
  forward_signal(signal);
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

  // Keeps the size of the command's pseudo-terminal in step with the wrapper's terminal.
  void follow_terminal(int outer) {
    terminal_outer.store(outer);
    struct sigaction resize{};
    resize.sa_handler = follow_size;
    sigemptyset(&resize.sa_mask);
    resize.sa_flags = SA_RESTART;
    ::sigaction(SIGWINCH, &resize, &window_);
    following_ = true;
  }

  // From now on signals go to the child.
  void forward(int pidfd, pid_t pid) {
    forward_to.store(pidfd);
    forward_pid.store(pid);
    ::pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
  }

  ~SignalScope() {
    if (following_) ::sigaction(SIGWINCH, &window_, nullptr);
    terminal_outer.store(-1);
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
  struct sigaction interrupt_{}, quit_{}, terminate_{}, hangup_{}, window_{};
  bool following_ = false;
};

int exit_code_of(const platform::ExitStatus& status) {
  if (status.exited()) return status.code();
  if (status.signaled()) return 128 + status.signal();
  return 129;
}

// The launch notice, sent beside the command so that a slow or silent application never holds
// the command's output or the wrapper's end. Its end is seen as the hang-up of `done`.
class LaunchNotice {
 public:
  void send(capture::Capture captured, std::uint32_t pid) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    done_.reset(ends[0]);
    auto finished = std::make_shared<base::UniqueFd>(ends[1]);
    try {
      std::thread([captured = std::move(captured), pid, finished] {
        try {
          if (const auto started = process::table::refresh(pid))
            (void)ipc::submit_launch(captured, started->facts.startSecond, pid);  // silent either way
        } catch (...) {
        }
        finished->reset();
      }).detach();
    } catch (...) {
      done_.reset();  // no thread, no notice
    }
  }

  // Waits for the notice until `deadline`; one still under way is left to the process's end.
  void wait_until(relay::Clock::time_point deadline) const {
    if (!done_) return;
    pollfd ended{done_.get(), POLLIN, 0};
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - relay::Clock::now()).count();
      if (left <= 0 || ::poll(&ended, 1, static_cast<int>(left)) >= 0 || errno != EINTR) return;
    }
  }

 private:
  base::UniqueFd done_;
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

  // Live output: a pseudo-terminal in place of the wrapper's terminal, pipes otherwise.
  auto terminal = relay::open_terminal();
  platform::SpawnRequest request;
  request.program = *executable;
  request.argv = words;
  request.environment = std::move(entries);
  request.stdin_mode = platform::Stdio::Inherit;
  request.stdout_mode = terminal ? platform::Stdio::Given : platform::Stdio::Pipe;
  request.stderr_mode = terminal && terminal->for_stderr ? platform::Stdio::Given : platform::Stdio::Pipe;
  if (terminal) request.given[1] = request.given[2] = terminal->inner.get();

  std::optional<SignalScope> signals;
  signals.emplace();
  if (terminal) {
    signals->follow_terminal(terminal->outer.get());
    relay::copy_size(terminal->outer.get());  // a resize during the set-up is not missed
  }
  auto child = platform::ChildProcess::spawn(request);
  if (terminal) terminal->inner.reset();  // the command's alone: its end is the terminal's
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

  std::vector<relay::Stream> streams;
  if (terminal) streams.push_back({std::move(terminal->outer), STDOUT_FILENO});
  if (child->stdout_pipe()) streams.push_back({std::move(child->stdout_pipe()), STDOUT_FILENO});
  if (child->stderr_pipe()) streams.push_back({std::move(child->stderr_pipe()), STDERR_FILENO});

  capture::Capture captured;
  LaunchNotice notice;
  if (exact) {
    captured.argv = words;
    captured.executable = *executable;
    captured.cwd = *cwd;
    captured.env = environment.variables;
    captured.exitCode = 1;
    notice.send(captured, pid);
  }

  runner::OutputBuffer buffer;
  relay::copy(streams, buffer, pidfd.get(), std::nullopt);
  const platform::ExitStatus status = child->wait();
  if (!status.known) {
    signals.reset();
    say(fmt::format(fmt::runtime(kCannotWait), ipc::os_text(status.error)));
    return 1;
  }
  signals.reset();
  // What the command wrote before it ended is still coming; a background process it left may
  // hold its streams for longer, and gets them once the grace is over.
  const auto grace = relay::Clock::now() + std::chrono::milliseconds(kDrainMilliseconds);
  relay::copy(streams, buffer, -1, grace);
  notice.wait_until(grace);
  relay::forward_in_background(streams);

  const int code = exit_code_of(status);
  const std::string output = runner::output_text(buffer);
  if (!detector::detect(output, status.raw != 0)) return code;
  if (!exact) {
    say(kNotExact);
    return code;
  }
  captured.error = output;
  captured.exitCode = code;
  // The application hears of the launch before its conflict; the notice is bounded by the
  // socket's own time-outs.
  notice.wait_until(relay::Clock::now() + ipc::kClientWriteLimit + ipc::kClientReadLimit);
  const auto sent = ipc::submit(captured);
  say(sent ? std::string(kCaptured) : fmt::format(fmt::runtime(kSendFailed), sent.error()));
  return code;
}

}  // namespace kelvane::autopilot::wrapper
