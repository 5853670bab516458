/*
 * Reads facts about processes out of procfs and polls for conditions on them. proc_stat parses the
 * stat line, and running and running_children both judge a process by its result; the other
 * readers open a procfs entry of their own. Nothing is cached, so a process may exit between two
 * calls, or between listing and reading it, and the readers then give an empty or absent value.
 */
#include "support/process_probe.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace kelvane::testing {

std::optional<ProcStat> proc_stat(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!file || !std::getline(file, line)) return std::nullopt;
  // The command name stands in parentheses and may itself hold spaces or ')', so only the last ')'
  // ends it: "12 (a) b) S 1 12 12" gives state S, parent 1, group 12 and session 12.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 2));
  ProcStat stat;
  if (!(rest >> stat.state >> stat.parent >> stat.group >> stat.session)) return std::nullopt;
  return stat;
}

bool running(pid_t pid) {
  const auto stat = proc_stat(pid);
  return stat && stat->state != 'Z' && stat->state != 'X';
}

std::optional<std::string> status_field(pid_t pid, const std::string& name) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(file, line)) {
    // The colon makes the whole name match, so "Sig" does not pick up the SigIgn line.
    if (line.starts_with(name + ":")) {
      std::string value = line.substr(name.size() + 1);
      // A value of nothing but blanks is erased whole, which gives an empty string and not
      // nullopt.
      value.erase(0, value.find_first_not_of(" \t"));
      return value;
    }
  }
  return std::nullopt;
}

// Signal n is bit n - 1, so SIGINT (2) alone reads as 0x2. Text without hexadecimal digits gives
// 0.
std::uint64_t signal_mask(const std::string& hex) { return std::strtoull(hex.c_str(), nullptr, 16); }

std::vector<std::pair<int, std::string>> open_descriptors(pid_t pid) {
  std::vector<std::pair<int, std::string>> found;
  std::error_code error;
  const std::filesystem::path directory = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    std::error_code link_error;
    // A descriptor closed since the listing keeps its number and gets an empty name.
    const auto target = std::filesystem::read_symlink(entry.path(), link_error);
    found.emplace_back(std::atoi(entry.path().filename().c_str()), link_error ? "" : target.string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::vector<pid_t> running_children(pid_t parent) {
  std::vector<pid_t> children;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return children;
  while (const dirent* entry = ::readdir(proc)) {
    // Names such as "self" or "meminfo" turn into 0 and are skipped.
    const pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    const auto stat = proc_stat(pid);
    if (stat && stat->parent == parent && stat->state != 'Z' && stat->state != 'X') children.push_back(pid);
  }
  ::closedir(proc);
  return children;
}

std::string executable_of(pid_t pid) {
  std::error_code error;
  const auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  return error ? std::string() : target.string();
}

std::vector<std::string> command_line_of(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> arguments;
  // Each argument ends with a NUL, so empty arguments survive: "a\0\0b\0" gives "a", "" and "b".
  for (std::string argument; std::getline(file, argument, '\0');) arguments.push_back(argument);
  return arguments;
}

std::string name_of(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(file, name);
  return name;
}

bool hand_out_next(pid_t pid) {
  std::ofstream last("/proc/sys/kernel/ns_last_pid");
  // The kernel continues after the last pid it gave out, so 4241 is written to get 4242. The flush
  // makes the write happen here, so that a refusal shows in the stream's state.
  last << pid - 1;
  last.flush();
  return static_cast<bool>(last);
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Checked before the clock, so even a limit of zero tries the condition once, and it gets
    // another try after the last sleep.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace kelvane::testing
