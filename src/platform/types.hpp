#pragma once
// Plain records the platform layer hands out.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/unique_fd.hpp"

namespace kelvane::platform {

enum class Protocol : std::uint8_t { Tcp, Udp };

// Kernel TCP state numbers as the socket table reports them.
inline constexpr std::uint8_t kTcpEstablished = 1;
inline constexpr std::uint8_t kTcpClose = 7;
inline constexpr std::uint8_t kTcpListen = 10;

struct IpAddress {
  enum class Family : std::uint8_t { V4, V6 };
  Family family = Family::V4;
  std::array<std::uint8_t, 16> bytes{};  // network order; an IPv4 address uses the first four

  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    IpAddress address;
    address.bytes = {a, b, c, d};
    return address;
  }
  static IpAddress v6(const std::array<std::uint8_t, 16>& bytes) {
    return IpAddress{Family::V6, bytes};
  }
  friend auto operator<=>(const IpAddress&, const IpAddress&) = default;
};

// One socket of the kernel's table with the processes whose descriptors hold it.
struct Socket {
  Protocol protocol = Protocol::Tcp;
  IpAddress address;
  std::uint16_t port = 0;
  std::uint8_t state = 0;           // kernel TCP state; UDP sockets carry close or established
  std::uint64_t inode = 0;
  std::vector<std::uint32_t> pids;  // one per holding process, in the order the holders were found
  friend bool operator==(const Socket&, const Socket&) = default;
};

// The cheap facts of one process.
struct ProcessFacts {
  std::string name;  // the kernel's short name, raw bytes
  std::uint32_t parentPid = 0;
  std::uint32_t uid = 0;  // effective user id
  std::uint64_t startSecond = 0;
  // The start in clock ticks since boot: finer than the second, so two processes that took the same
  // pid within one second differ in it.
  std::uint64_t startTicks = 0;
  std::optional<std::uint64_t> residentBytes;
  std::optional<std::uint64_t> cpuNanoseconds;  // user plus system time
  bool ended = false;  // exited and not yet reaped (a zombie), or being removed
  bool kernelThread = false;  // a thread of the kernel itself, not a program
  friend bool operator==(const ProcessFacts&, const ProcessFacts&) = default;
};

// Where a process runs: the kernel's names of its pid and user namespaces ("pid:[4026531836]") and
// its control group's path in the unified hierarchy ("/user.slice/.../session-2.scope", empty when
// the system reports none). Processes of one container share namespaces that differ from the
// host's; a service manager puts each unit in a control group of its own.
struct ProcessScope {
  std::string pidNamespace;
  std::string userNamespace;
  std::string controlGroup;
  friend bool operator==(const ProcessScope&, const ProcessScope&) = default;
};

// One entry of the user database, unfiltered.
struct UserAccount {
  std::uint32_t uid = 0;
  std::string name;
  std::string shell;
  friend bool operator==(const UserAccount&, const UserAccount&) = default;
};

// An open handle on one process (a pidfd on Linux). It keeps naming the process it was opened
// for, so a signal sent through it never reaches a later process that reuses the pid.
class ProcessHandle {
 public:
  ProcessHandle() = default;
  ProcessHandle(std::uint32_t pid, base::UniqueFd descriptor) noexcept : pid_(pid), descriptor_(std::move(descriptor)) {}

  std::uint32_t pid() const noexcept { return pid_; }
  int descriptor() const noexcept { return descriptor_.get(); }  // -1 for handles made by a fake

 private:
  std::uint32_t pid_ = 0;
  base::UniqueFd descriptor_;
};

}  // namespace kelvane::platform
