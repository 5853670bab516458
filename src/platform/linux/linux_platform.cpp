#include "platform/linux/linux_platform.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <span>
#include <unordered_set>

#include "base/unique_fd.hpp"
#include "platform/linux/proc_parse.hpp"
#include "platform/linux/socket_table.hpp"
#include "platform/process_descriptor.hpp"

namespace kelvane::platform {
namespace {

constexpr std::size_t kMaxProcFileBytes = 8 * 1024 * 1024;

std::unexpected<SystemError> last_error() { return std::unexpected(SystemError::from_errno(errno)); }

// Reads a whole procfs file relative to `directory` (AT_FDCWD for an absolute path). A file that
// the kernel generates as one record (stat, status) is complete after the first short read,
// which saves a system call per file on the scan path.
std::expected<std::string, SystemError> read_proc_file(int directory, const char* name, bool one_record = false) {
  base::UniqueFd file{::openat(directory, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (!file.valid()) return last_error();
  std::string text;
  text.resize(4096);
  std::size_t used = 0;
  for (;;) {
    const ssize_t got = ::read(file.get(), text.data() + used, text.size() - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
    if (one_record && used < text.size()) break;
    if (used == text.size()) {
      if (text.size() >= kMaxProcFileBytes) break;
      text.resize(text.size() * 2);
    }
  }
  text.resize(used);
  return text;
}

// One read of an open procfs file from its start into `buffer`: what the kernel writes anew for
// each such read. The length read, or -1 with errno set.
ssize_t read_from_start(int file, std::span<char> buffer) {
  ssize_t got = 0;
  do {
    got = ::pread(file, buffer.data(), buffer.size(), 0);
  } while (got < 0 && errno == EINTR);
  return got;
}

// A procfs file the kernel generates as one record, read into `buffer` by one read when it fits
// (it is then complete): the scan reads two per process, and a kept buffer spares it an
// allocation and a page to clear for each. A larger file is read whole into `spill`.
std::expected<std::string_view, SystemError> read_proc_record(int directory, const char* path, std::span<char> buffer,
                                                             std::string& spill) {
  base::UniqueFd file{::openat(directory, path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (!file.valid()) return last_error();
  const ssize_t got = read_from_start(file.get(), buffer);
  if (got < 0) return last_error();
  if (static_cast<std::size_t>(got) < buffer.size()) return std::string_view{buffer.data(), static_cast<std::size_t>(got)};
  auto whole = read_proc_file(directory, path, true);
  if (!whole) return std::unexpected(whole.error());
  spill = std::move(*whole);
  return std::string_view{spill};
}

std::expected<std::string, SystemError> read_link(const char* path) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t length = ::readlink(path, target.data(), target.size());
    if (length < 0) return last_error();
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
    if (target.size() >= 64 * 1024) return std::unexpected(SystemError::from_errno(ENAMETOOLONG));
    target.resize(target.size() * 2);
  }
}

std::string proc_path(std::uint32_t pid, const char* leaf) {
  return "/proc/" + std::to_string(pid) + "/" + leaf;
}

std::uint64_t ticks_per_second() {
  static const std::uint64_t value = [] {
    const long ticks = ::sysconf(_SC_CLK_TCK);
    return ticks > 0 ? static_cast<std::uint64_t>(ticks) : std::uint64_t{100};
  }();
  return value;
}

std::uint64_t page_size() {
  static const std::uint64_t value = [] {
    const long size = ::sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::uint64_t>(size) : std::uint64_t{4096};
  }();
  return value;
}

// Read once per process run: the kernel derives btime from the wall clock, so reading it again
// could move it by a second and make one process look like two.
std::expected<std::uint64_t, SystemError> boot_second() {
  static const std::expected<std::uint64_t, SystemError> value =
      []() -> std::expected<std::uint64_t, SystemError> {
    auto text = read_proc_file(AT_FDCWD, "/proc/stat");
    if (!text) return std::unexpected(text.error());
    const auto boot = procfs::parse_boot_time(*text);
    if (!boot) return std::unexpected(SystemError::with_message(EIO, "No boot time in /proc/stat"));
    return *boot;
  }();
  return value;
}

// ESRCH, not ENOENT, for a process that went away after its first file was read.
SystemError gone_or(int error) { return SystemError::from_errno(error == ENOENT ? ESRCH : error); }

SystemError malformed(const char* what) {
  return SystemError::with_message(EIO, std::string{"Unreadable "} + what);
}

std::mutex user_database_mutex;

// An absolute HOME, else the user database's home of the effective user.
std::optional<std::string> home_directory() {
  if (const char* home = std::getenv("HOME"); home && *home == '/') return std::string(home);
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/')
    return std::string(found->pw_dir);
  return std::nullopt;
}

}  // namespace

std::expected<std::vector<Socket>, SystemError> LinuxPlatform::sockets() {
  constexpr auto kSource = procfs::SocketSource::NetlinkWithFallback;
  auto sockets = procfs::read_sockets(kSource);
  if (!sockets) return sockets;
  std::unordered_set<std::uint64_t> exiting;
  {
    std::lock_guard lock{owners_mutex_};
    if (auto owners = owners_.attach(*sockets); !owners) return std::unexpected(owners.error());
    exiting = owners_.held_by_exiting(*sockets);
  }
  // The table was read before the owners were looked for: a socket whose process let go of it
  // meanwhile would otherwise show as held by an unknown process.
  procfs::drop_closing(*sockets, exiting, kSource);
  return sockets;
}

std::expected<std::vector<std::uint32_t>, SystemError> LinuxPlatform::process_ids() {
  return procfs::list_process_ids();
}

std::expected<ProcessFacts, SystemError> LinuxPlatform::process_facts(std::uint32_t pid) {
  // A listed owner is read through what is kept of it; one found gone there is read again by its
  // path, which may name a later process of the same pid.
  thread_local std::array<char, 4096> stat_buffer;
  auto kept = owners_.directories().with(
      pid, [&](const procfs::ProcessDirectories::Kept* kept) -> std::optional<std::expected<ProcessFacts, SystemError>> {
        if (kept == nullptr) return std::nullopt;
        const ssize_t got = read_from_start(kept->statistics.get(), stat_buffer);
        if (got < 0) return last_error();
        if (static_cast<std::size_t>(got) >= stat_buffer.size()) return std::nullopt;  // read whole by its path
        struct stat owner {};
        if (::fstat(kept->directory.get(), &owner) != 0) return last_error();
        return facts_from(std::string_view{stat_buffer.data(), static_cast<std::size_t>(got)}, owner);
      });
  if (kept) {
    if (*kept || (kept->error().code != ENOENT && kept->error().code != ESRCH)) return std::move(*kept);
    owners_.directories().forget(pid);
  }

  // The statistics by path, then the process directory's owner, which the kernel keeps as the
  // effective uid (the files inside a process that may not be dumped belong to root, its
  // directory does not): one system call where the status file costs three and the kernel's
  // writing of the whole text. The pid cannot be reused between the two in practice, as that
  // takes the whole pid space to wrap around.
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
  std::string stat_spill;
  const auto stat_text = read_proc_record(AT_FDCWD, path, stat_buffer, stat_spill);
  if (!stat_text) return std::unexpected(stat_text.error());
  std::snprintf(path, sizeof path, "/proc/%u", pid);
  struct stat owner {};
  if (::stat(path, &owner) != 0) return std::unexpected(gone_or(errno));
  return facts_from(*stat_text, owner);
}

// The facts of one reading of a process's statistics and of its directory's owner.
std::expected<ProcessFacts, SystemError> LinuxPlatform::facts_from(std::string_view stat_text, const struct stat& owner) {
  const auto stat = procfs::parse_stat(stat_text);
  if (!stat) return std::unexpected(malformed("process statistics"));
  const auto boot = boot_second();
  if (!boot) return std::unexpected(boot.error());

  ProcessFacts facts;
  facts.name = std::string{stat->name};
  facts.parentPid = stat->parentPid;
  facts.uid = static_cast<std::uint32_t>(owner.st_uid);
  facts.startSecond = procfs::start_second_from_ticks(*boot, stat->startTicks, ticks_per_second());
  facts.startTicks = stat->startTicks;
  facts.residentBytes = stat->residentPages * page_size();
  facts.cpuNanoseconds = procfs::ticks_to_nanoseconds(stat->userTicks + stat->systemTicks, ticks_per_second());
  facts.ended = stat->state == 'Z' || stat->state == 'X';
  facts.kernelThread = procfs::kernel_thread(*stat);
  return facts;
}

std::expected<std::uint64_t, SystemError> LinuxPlatform::start_second(std::uint32_t pid) {
  const auto text = read_proc_file(AT_FDCWD, proc_path(pid, "stat").c_str(), true);
  if (!text) return std::unexpected(text.error());
  const auto stat = procfs::parse_stat(*text);
  if (!stat) return std::unexpected(malformed("process statistics"));
  const auto boot = boot_second();
  if (!boot) return std::unexpected(boot.error());
  return procfs::start_second_from_ticks(*boot, stat->startTicks, ticks_per_second());
}

std::expected<std::vector<std::string>, SystemError> LinuxPlatform::command_line(std::uint32_t pid) {
  const auto text = read_proc_file(AT_FDCWD, proc_path(pid, "cmdline").c_str());
  if (!text) return std::unexpected(text.error());
  std::vector<std::string> arguments;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    arguments.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return arguments;
}

std::expected<std::string, SystemError> LinuxPlatform::executable_path(std::uint32_t pid) {
  return read_link(proc_path(pid, "exe").c_str());
}

std::expected<std::string, SystemError> LinuxPlatform::working_directory(std::uint32_t pid) {
  return read_link(proc_path(pid, "cwd").c_str());
}

namespace {

// The path of the unified hierarchy's line ("0::/path"), else of the systemd line of a hybrid one.
std::string control_group_path(std::string_view text) {
  std::string_view fallback;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = text.substr(0, end);
    if (line.starts_with("0::")) return std::string(line.substr(3));
    if (const auto named = line.find(":name=systemd:"); named != std::string_view::npos)
      fallback = line.substr(named + 14);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return std::string(fallback);
}

}  // namespace

std::expected<ProcessScope, SystemError> LinuxPlatform::process_scope(std::uint32_t pid) {
  ProcessScope scope;
  auto pid_namespace = read_link(proc_path(pid, "ns/pid").c_str());
  if (!pid_namespace) return std::unexpected(pid_namespace.error());
  auto user_namespace = read_link(proc_path(pid, "ns/user").c_str());
  if (!user_namespace) return std::unexpected(user_namespace.error());
  auto groups = read_proc_file(AT_FDCWD, proc_path(pid, "cgroup").c_str());
  if (!groups) return std::unexpected(groups.error());
  scope.pidNamespace = std::move(*pid_namespace);
  scope.userNamespace = std::move(*user_namespace);
  scope.controlGroup = control_group_path(*groups);
  return scope;
}

std::expected<ProcessHandle, SystemError> LinuxPlatform::open_process(std::uint32_t pid) {
  base::UniqueFd descriptor = open_process_descriptor(static_cast<pid_t>(pid));
  if (!descriptor) return last_error();
  return ProcessHandle{pid, std::move(descriptor)};
}

std::expected<void, SystemError> LinuxPlatform::send_signal(const ProcessHandle& process, int signal) {
  if (process.descriptor() < 0) return std::unexpected(SystemError::from_errno(EBADF));
  if (!signal_process_descriptor(process.descriptor(), signal)) return last_error();
  return {};
}

std::expected<std::uint32_t, SystemError> LinuxPlatform::peer_uid(int socket) {
  int domain = 0;
  socklen_t domain_length = sizeof domain;
  if (::getsockopt(socket, SOL_SOCKET, SO_DOMAIN, &domain, &domain_length) != 0) return last_error();
  // Other sockets answer SO_PEERCRED too, with a uid that names no peer.
  if (domain != AF_UNIX) return std::unexpected(SystemError::with_message(EINVAL, "Not a Unix socket"));
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return last_error();
  // An unconnected socket has no peer (pid 0, uid -1); nor, to us, has a peer whose pid we cannot
  // see from our pid namespace.
  if (length != sizeof credentials || credentials.pid == 0) return std::unexpected(SystemError::from_errno(ENOTCONN));
  return static_cast<std::uint32_t>(credentials.uid);
}

std::vector<UserAccount> LinuxPlatform::user_accounts() {
  std::lock_guard lock{user_database_mutex};
  std::vector<UserAccount> accounts;
  ::setpwent();
  while (const passwd* entry = ::getpwent()) {
    accounts.push_back(UserAccount{static_cast<std::uint32_t>(entry->pw_uid), entry->pw_name ? entry->pw_name : "",
                                   entry->pw_shell ? entry->pw_shell : ""});
  }
  ::endpwent();
  return accounts;
}

std::uint32_t LinuxPlatform::effective_uid() { return static_cast<std::uint32_t>(::geteuid()); }

std::uint32_t LinuxPlatform::own_pid() {
  // Asked once per port entry, so kept; a forked child starts over.
  static std::atomic<std::uint32_t> cached{0};
  static std::once_flag registered;
  std::call_once(registered, [] { ::pthread_atfork(nullptr, nullptr, [] { cached.store(0); }); });
  std::uint32_t pid = cached.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = static_cast<std::uint32_t>(::getpid());
    cached.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

std::uint64_t LinuxPlatform::monotonic_nanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

std::expected<std::string, SystemError> LinuxPlatform::own_executable() { return read_link("/proc/self/exe"); }

std::string LinuxPlatform::own_executable_to_launch() { return "/proc/self/exe"; }

void LinuxPlatform::name_process_after_executable() {
  // Started through /proc/self/exe, the process is named "exe"; the kernel keeps 15 bytes.
  auto own = own_executable();
  if (!own) return;
  // A file removed since the start reads back with this mark after its path.
  constexpr std::string_view kRemoved = " (deleted)";
  if (own->ends_with(kRemoved)) own->resize(own->size() - kRemoved.size());
  const std::string name = std::filesystem::path(*own).filename().string().substr(0, 15);
  (void)::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
}

std::expected<std::string, SystemError> LinuxPlatform::data_directory() {
  // A relative XDG_DATA_HOME is invalid and ignored, as the base-directory rules say.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/')
    return (std::filesystem::path(xdg) / "kelvane").string();
  const auto home = home_directory();
  if (!home) return std::unexpected(SystemError::with_message(ENOENT, "No home directory was found for the application data."));
  return (std::filesystem::path(*home) / ".local" / "share" / "kelvane").string();
}

}  // namespace kelvane::platform
