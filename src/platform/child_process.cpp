#include "platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/path_name.hpp"
#include "base/split.hpp"
#include "platform/process_descriptor.hpp"

namespace kelvane::platform {
namespace {

using base::UniqueFd;

constexpr auto kPollFallback = std::chrono::milliseconds(10);

std::string error_text(int error) { return std::generic_category().message(error); }

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};
  bool actions_ready = false;
  bool attributes_ready = false;
  ~SpawnSetup() {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attributes_ready) posix_spawnattr_destroy(&attributes);
  }
};

std::vector<char*> c_strings(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (const auto& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace

bool ExitStatus::exited() const { return known && WIFEXITED(raw); }
int ExitStatus::code() const { return WEXITSTATUS(raw); }
bool ExitStatus::signaled() const { return known && WIFSIGNALED(raw); }
int ExitStatus::signal() const { return WTERMSIG(raw); }
bool ExitStatus::core_dumped() const { return signaled() && WCOREDUMP(raw); }

std::string ExitStatus::text() const {
  if (!known) return "exit status unknown";
  if (exited()) return fmt::format("exit status: {}", code());
  if (signaled()) {
    const auto name = signal_name(signal());
    return fmt::format("signal: {}{}{}", signal(), name ? " (" + *name + ")" : std::string(),
                       core_dumped() ? " (core dumped)" : "");
  }
  return fmt::format("wait status: {:#x}", raw);
}

std::optional<std::string> signal_name(int signal) {
  const char* abbreviation = ::sigabbrev_np(signal);
  if (abbreviation == nullptr) return std::nullopt;
  return std::string("SIG") + abbreviation;
}

std::expected<ChildProcess, std::string> ChildProcess::spawn(const SpawnRequest& request) {
  const auto refuse = [&](std::string_view reason) {
    return std::unexpected(fmt::format("{} could not be started: {}", request.program, reason));
  };
  if (request.program.empty()) return refuse("no program was given");
  if (request.argv.empty()) return refuse("no argument zero was given");
  if (has_nul(request.program) || std::ranges::any_of(request.argv, has_nul) ||
      std::ranges::any_of(request.environment, has_nul) || (request.cwd && has_nul(*request.cwd)))
    return refuse("an argument holds a NUL character");

  SpawnSetup setup;
  if (int rc = posix_spawn_file_actions_init(&setup.actions); rc != 0) return refuse(error_text(rc));
  setup.actions_ready = true;
  if (int rc = posix_spawnattr_init(&setup.attributes); rc != 0) return refuse(error_text(rc));
  setup.attributes_ready = true;

  ChildProcess child;
  UniqueFd child_ends[3];
  const Stdio modes[3] = {request.stdin_mode, request.stdout_mode, request.stderr_mode};
  UniqueFd* parent_ends[3] = {&child.stdin_, &child.stdout_, &child.stderr_};
  for (int target = 0; target < 3; ++target) {
    int rc = 0;
    switch (modes[target]) {
      case Stdio::Inherit:
        break;
      case Stdio::Null:
        rc = posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", O_RDWR, 0);
        break;
      case Stdio::Pipe: {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return refuse(error_text(errno));
        UniqueFd read_end(ends[0]);
        UniqueFd write_end(ends[1]);
        const bool child_reads = target == 0;
        child_ends[target] = std::move(child_reads ? read_end : write_end);
        *parent_ends[target] = std::move(child_reads ? write_end : read_end);
        rc = posix_spawn_file_actions_adddup2(&setup.actions, child_ends[target].get(), target);
        break;
      }
    }
    if (rc != 0) return refuse(error_text(rc));
  }
  if (request.cwd) {
    if (int rc = posix_spawn_file_actions_addchdir_np(&setup.actions, request.cwd->c_str()); rc != 0)
      return refuse(error_text(rc));
  }
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3); rc != 0)
    return refuse(error_text(rc));

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  // Every bit set, not sigfillset: glibc leaves its two internal signals out of a filled set and would
  // then hand them to the new program ignored.
  sigset_t every_signal;
  std::memset(&every_signal, 0xFF, sizeof every_signal);
  posix_spawnattr_setsigmask(&setup.attributes, &empty_mask);
  posix_spawnattr_setsigdefault(&setup.attributes, &every_signal);
  if (request.grouping == Grouping::OwnGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&setup.attributes, 0);
  } else if (request.grouping == Grouping::NewSession) {
    flags |= POSIX_SPAWN_SETSID;
  }
  if (int rc = posix_spawnattr_setflags(&setup.attributes, flags); rc != 0) return refuse(error_text(rc));

  auto argv = c_strings(request.argv);
  auto envp = c_strings(request.environment);
  pid_t pid = -1;
  if (int rc = ::posix_spawn(&pid, request.program.c_str(), &setup.actions, &setup.attributes, argv.data(),
                             envp.data());
      rc != 0)
    return refuse(error_text(rc));

  child.pid_ = pid;
  child.leads_group_ = request.grouping != Grouping::Inherit;
  // The child is not reaped yet, so its pid cannot have been reused.
  child.pidfd_ = open_process_descriptor(pid);
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      leads_group_(other.leads_group_),
      pidfd_(std::move(other.pidfd_)),
      status_(std::move(other.status_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

ChildProcess::~ChildProcess() {
  if (pid_ <= 0 || status_) return;
  kill(SIGKILL);
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  wait();
}

std::optional<ExitStatus> ChildProcess::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return ExitStatus{.raw = 0, .known = false};
  int raw = 0;
  pid_t result;
  do {
    result = ::waitpid(pid_, &raw, WNOHANG);
  } while (result < 0 && errno == EINTR);
  if (result == 0) return std::nullopt;
  // An error means the child can no longer be waited for (someone else reaped it); it is over for us.
  status_ = result == pid_ ? ExitStatus{.raw = raw, .known = true}
                           : ExitStatus{.raw = 0, .known = false, .error = errno};
  pidfd_.reset();
  return status_;
}

std::optional<ExitStatus> ChildProcess::wait_until(SteadyTime deadline) {
  for (;;) {
    if (auto status = try_wait()) return status;
    const int millis = milliseconds_until(deadline);
    if (millis == 0) return std::nullopt;
    if (pidfd_) {
      pollfd watch{.fd = pidfd_.get(), .events = POLLIN, .revents = 0};
      if (::poll(&watch, 1, millis) < 0 && errno != EINTR) pidfd_.reset();
    } else {
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(kPollFallback,
                                                                     std::chrono::milliseconds(millis)));
    }
  }
}

ExitStatus ChildProcess::wait() {
  if (status_) return *status_;
  int raw = 0;
  pid_t result;
  do {
    result = ::waitpid(pid_, &raw, 0);
  } while (result < 0 && errno == EINTR);
  status_ = result == pid_ ? ExitStatus{.raw = raw, .known = true}
                           : ExitStatus{.raw = 0, .known = false, .error = errno};
  pidfd_.reset();
  return *status_;
}

void ChildProcess::kill(int signal) {
  if (pid_ <= 0 || status_) return;
  // Until it is reaped the child holds its pid, which is also its group's id.
  if (leads_group_ && ::kill(-pid_, signal) == 0) return;
  ::kill(pid_, signal);
}

void ChildProcess::abandon() {
  pid_ = -1;
  pidfd_.reset();
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
}

void leave_to_waiter(ChildProcess child) {
  auto owned = std::make_shared<ChildProcess>(std::move(child));
  try {
    std::thread([owned]() {
      try {
        (void)owned->wait();
      } catch (...) {
      }
    }).detach();
  } catch (...) {
    // Without a waiter the child stays unreaped until this process ends; it is never stopped.
    owned->abandon();
  }
}

std::expected<CapturedRun, std::string> run_captured(SpawnRequest request, std::size_t max_bytes,
                                                     SteadyTime deadline) {
  request.stdout_mode = Stdio::Pipe;
  auto spawned = ChildProcess::spawn(request);
  if (!spawned) return std::unexpected(spawned.error());
  ChildProcess& child = *spawned;

  CapturedRun run;
  DescriptorRead read = read_until(child.stdout_pipe().get(), max_bytes, deadline);
  run.output = std::move(read.bytes);
  run.read_end = read.end;
  if (read.end == ReadEnd::Deadline || read.end == ReadEnd::Limit) {
    run.timed_out = read.end == ReadEnd::Deadline;
    run.overflowed = read.end == ReadEnd::Limit;
    child.kill(SIGKILL);
    child.stdout_pipe().reset();
    run.status = child.wait();
    return run;
  }
  child.stdout_pipe().reset();
  if (auto status = child.wait_until(deadline)) {
    run.status = *status;
  } else {
    run.timed_out = true;
    child.kill(SIGKILL);
    run.status = child.wait();
  }
  return run;
}

std::optional<std::string> search_path(std::string_view name, std::string_view path_value,
                                       const std::function<bool(const std::string&)>& accept,
                                       std::optional<std::string_view> relative_to) {
  for (const std::string_view directory : base::split(path_value, ":")) {
    if (has_nul(directory)) continue;
    std::string candidate;
    if (directory.starts_with('/'))
      candidate = base::join_path(directory, name);
    else if (relative_to)
      candidate = base::join_path(base::join_path(*relative_to, directory), name);
    else
      continue;
    if (accept(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> find_on_path(std::string_view name, std::string_view path_value) {
  if (name.empty() || name.find('/') != std::string_view::npos || has_nul(name)) return std::nullopt;
  return search_path(name, path_value, [](const std::string& candidate) {
    struct stat info {};
    return ::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0;
  });
}

}  // namespace kelvane::platform
