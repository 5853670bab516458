#pragma once
// What procfs tells a test about a process it started: session, group, parent, state, signal
// masks, open descriptors, and its own children. Used to check that relaunches leave nothing behind.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelvane::testing {

struct ProcStat {
  char state = '?';
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
};

// Fields of /proc/<pid>/stat; none when the process is gone.
std::optional<ProcStat> proc_stat(pid_t pid);
// True while the pid exists and is not a zombie.
bool running(pid_t pid);
// A line's value from /proc/<pid>/status ("SigIgn" gives the hexadecimal mask); none when absent.
std::optional<std::string> status_field(pid_t pid, const std::string& name);
// A hexadecimal signal mask as a number.
std::uint64_t signal_mask(const std::string& hex);
// Descriptor numbers and what each names (the targets of /proc/<pid>/fd/*), sorted by number.
std::vector<std::pair<int, std::string>> open_descriptors(pid_t pid);
// Pids whose parent is `parent` and that are not zombies.
std::vector<pid_t> running_children(pid_t parent);
// The target of /proc/<pid>/exe; empty when unreadable.
std::string executable_of(pid_t pid);
// The argument vector `ps` shows (/proc/<pid>/cmdline) and the name it shows (/proc/<pid>/comm,
// without its line feed); empty when unreadable.
std::vector<std::string> command_line_of(pid_t pid);
std::string name_of(pid_t pid);

// Makes the next process of this pid namespace get `pid` (through ns_last_pid); false where that
// cannot be set (it needs root). Another process of the machine may still take it first.
bool hand_out_next(pid_t pid);

// Polls `condition` every 20 ms until it holds or `limit` passes; returns whether it held. The
// limit is a patience for a loaded machine, not a bound on how quickly the condition comes.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::milliseconds(60000));

}  // namespace kelvane::testing
