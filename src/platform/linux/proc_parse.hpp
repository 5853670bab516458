#pragma once
// Pure parsers for the text files of /proc. They take the file's bytes and never touch the system.
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/types.hpp"

namespace kelvane::platform::procfs {

// The fields of /proc/<pid>/stat that the platform uses.
struct StatFields {
  std::string_view name;  // between the first '(' and the last ')': a name may hold ')' itself
  char state = 0;         // 'R', 'S', ... 'Z' a zombie, 'X' dead
  std::uint64_t flags = 0;  // the kernel's PF_* flags of the task
  std::uint32_t parentPid = 0;
  std::uint64_t userTicks = 0;
  std::uint64_t systemTicks = 0;
  std::uint64_t startTicks = 0;  // since boot
  std::uint64_t residentPages = 0;
};

std::optional<StatFields> parse_stat(std::string_view text);

// Whether the task is on its way out: marked as exiting (PF_EXITING) or already a zombie or dead.
bool task_ending(const StatFields& fields);

// Whether the task is a kernel thread (PF_KTHREAD): it has no user space, holds no socket and
// ignores signals.
bool kernel_thread(const StatFields& fields);

// The effective uid: the second value of the "Uid:" line of /proc/<pid>/status.
std::optional<std::uint32_t> parse_effective_uid(std::string_view status);

// The "btime" line of /proc/stat: the boot time in seconds since the Unix epoch.
std::optional<std::uint64_t> parse_boot_time(std::string_view proc_stat);

// boot second + start ticks / ticks per second, in integer arithmetic.
std::uint64_t start_second_from_ticks(std::uint64_t boot_second, std::uint64_t start_ticks,
                                      std::uint64_t ticks_per_second);

// Clock ticks as nanoseconds, saturating at the largest value.
std::uint64_t ticks_to_nanoseconds(std::uint64_t ticks, std::uint64_t ticks_per_second);

// One row of /proc/net/{tcp,tcp6,udp,udp6}; nullopt for the header and for malformed rows.
struct ProcNetRow {
  IpAddress address;
  std::uint16_t port = 0;
  std::uint8_t state = 0;
  std::uint64_t inode = 0;
};

std::optional<ProcNetRow> parse_proc_net_row(std::string_view line, IpAddress::Family family);

}  // namespace kelvane::platform::procfs
