#pragma once
// Child processes started with posix_spawn: an explicit program path, argv[0] and environment, standard
// streams each discarded, piped or inherited, every other descriptor closed, an empty signal mask and
// default signal dispositions. Waits take deadlines on the steady clock (pipe reads and writes are
// `deadline_io`'s); a child is only ever waited for by its own pid.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.hpp"
#include "platform/deadline_io.hpp"

namespace kelvane::platform {

enum class Stdio : std::uint8_t { Null, Pipe, Inherit };

enum class Grouping : std::uint8_t {
  Inherit,     // stays in the caller's process group
  OwnGroup,    // leads a new process group (killing the child kills the group)
  NewSession,  // leads a new session and process group (setsid)
};

struct SpawnRequest {
  std::string program;                   // path of the executable; it is never looked up on PATH
  std::vector<std::string> argv;         // the full argument vector, argv[0] included
  std::vector<std::string> environment;  // "NAME=value" entries: the child's whole environment
  std::optional<std::string> cwd;        // working directory of the child; the caller's when absent
  Stdio stdin_mode = Stdio::Null;
  Stdio stdout_mode = Stdio::Null;
  Stdio stderr_mode = Stdio::Null;
  Grouping grouping = Grouping::Inherit;
};

// How a child ended, as waitpid reported it.
struct ExitStatus {
  int raw = 0;
  bool known = true;  // false when the status could not be collected
  int error = 0;      // errno of the failed wait when not known

  bool exited() const;
  int code() const;  // meaningful when exited()
  bool signaled() const;
  int signal() const;  // meaningful when signaled()
  bool core_dumped() const;
  bool success() const { return known && exited() && code() == 0; }
  // "exit status: 1", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)"; a signal without
  // a conventional name gets none ("signal: 40"). "exit status unknown" when not known.
  std::string text() const;
};

// The conventional name of a signal, "SIGKILL" for 9; none for a number without one.
std::optional<std::string> signal_name(int signal);

class ChildProcess {
 public:
  // Starts the child; the text names the program and the reason when it cannot be started.
  static std::expected<ChildProcess, std::string> spawn(const SpawnRequest& request);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child still running is killed (with its group when it leads one) and reaped.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  bool leads_group() const { return leads_group_; }
  base::UniqueFd& stdin_pipe() { return stdin_; }
  base::UniqueFd& stdout_pipe() { return stdout_; }
  base::UniqueFd& stderr_pipe() { return stderr_; }

  // The status when the child has ended (reaping it), nothing while it runs. Never blocks.
  std::optional<ExitStatus> try_wait();
  // Waits until the child ends or the deadline passes (nothing then; the child keeps running).
  std::optional<ExitStatus> wait_until(SteadyTime deadline);
  // Waits as long as it takes.
  ExitStatus wait();
  // Sends a signal to the child, or to its whole process group when it leads one. Does nothing once
  // the child has been reaped, so a reused pid is never hit.
  void kill(int signal);

  // Gives the child up without stopping or reaping it: its pipes are closed and it is never
  // signalled or waited for through this object again.
  void abandon();

 private:
  ChildProcess() = default;
  pid_t pid_ = -1;
  bool leads_group_ = false;
  base::UniqueFd pidfd_;
  std::optional<ExitStatus> status_;
  base::UniqueFd stdin_;
  base::UniqueFd stdout_;
  base::UniqueFd stderr_;
};

// Hands a child that may still run to a detached thread that reaps it whenever it ends, so it never
// stays a zombie and is never stopped. When no thread can be started the child is abandoned instead.
void leave_to_waiter(ChildProcess child);

struct CapturedRun {
  ExitStatus status;   // how the child ended (killed with SIGKILL after a deadline or overflow)
  std::string output;                // standard output, at most `max_bytes`
  ReadEnd read_end = ReadEnd::Eof;
  bool timed_out = false;
  bool overflowed = false;  // `max_bytes` were read; the child was killed
};

// Runs a child with its standard output piped and collects that output under one deadline. A child
// that is still running at the deadline, or that fills `max_bytes`, is killed with its process group
// (the request should ask for its own group so helpers that inherited the pipe die with it), and the
// read stops at the same deadline.
std::expected<CapturedRun, std::string> run_captured(SpawnRequest request, std::size_t max_bytes,
                                                     SteadyTime deadline);

// The PATH walk: `name` in each directory of a PATH value in turn, the first candidate `accept`
// takes. Empty and relative directories are skipped, or, given `relative_to`, taken from that
// directory as a shell does (an empty one is that directory itself).
std::optional<std::string> search_path(std::string_view name, std::string_view path_value,
                                       const std::function<bool(const std::string&)>& accept,
                                       std::optional<std::string_view> relative_to = std::nullopt);

// Looks `name` up in a PATH value, taking only absolute directories (empty and relative entries are
// skipped, so a program planted in the working directory is never chosen). The result is the first
// regular file there that is executable. A `name` holding "/" is never looked up.
std::optional<std::string> find_on_path(std::string_view name, std::string_view path_value);

}  // namespace kelvane::platform
