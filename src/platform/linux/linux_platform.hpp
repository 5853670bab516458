#pragma once
// The platform on Linux: procfs, netlink sock_diag, pidfd, SO_PEERCRED, the XDG data directory.
#include <sys/stat.h>

#include <mutex>
#include <string_view>

#include "platform/linux/socket_table.hpp"
#include "platform/platform.hpp"

namespace kelvane::platform {

class LinuxPlatform final : public Platform {
 public:
  std::expected<std::vector<Socket>, SystemError> sockets() override;
  std::expected<std::vector<std::uint32_t>, SystemError> process_ids() override;
  std::expected<ProcessFacts, SystemError> process_facts(std::uint32_t pid) override;
  std::expected<std::uint64_t, SystemError> start_second(std::uint32_t pid) override;
  std::expected<std::vector<std::string>, SystemError> command_line(std::uint32_t pid) override;
  std::expected<std::string, SystemError> executable_path(std::uint32_t pid) override;
  std::expected<std::string, SystemError> working_directory(std::uint32_t pid) override;
  // /proc/<pid>/ns/pid and ns/user, and the unified line of /proc/<pid>/cgroup (the systemd
  // line of a hybrid hierarchy when there is no unified one).
  std::expected<ProcessScope, SystemError> process_scope(std::uint32_t pid) override;
  std::expected<ProcessHandle, SystemError> open_process(std::uint32_t pid) override;
  std::expected<void, SystemError> send_signal(const ProcessHandle& process, int signal) override;
  // SO_PEERCRED.
  std::expected<std::uint32_t, SystemError> peer_uid(int socket) override;
  std::vector<UserAccount> user_accounts() override;
  std::uint32_t effective_uid() override;
  std::uint32_t own_pid() override;
  std::uint64_t monotonic_nanoseconds() override;
  // /proc/self/exe read, and /proc/self/exe itself to launch.
  std::expected<std::string, SystemError> own_executable() override;
  std::string own_executable_to_launch() override;
  void name_process_after_executable() override;
  // $XDG_DATA_HOME/kelvane when XDG_DATA_HOME is absolute, else <home>/.local/share/kelvane with
  // the home from an absolute HOME or else the user database.
  std::expected<std::string, SystemError> data_directory() override;

 private:
  static std::expected<ProcessFacts, SystemError> facts_from(std::string_view stat_text, const struct stat& owner);

  std::mutex owners_mutex_;  // leaf lock: guards owners_ only
  procfs::OwnerFinder owners_;
};

}  // namespace kelvane::platform
