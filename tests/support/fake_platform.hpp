#pragma once
// A platform whose answers a test sets, installed as the process-wide platform while it lives:
//
//   kelvane::testing::FakePlatform fake;          // installed here
//   fake.add_process(812, {.name = "node", ...});
//   ... code under test calls platform::current() ...
//                                                 // uninstalled when `fake` goes away
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.hpp"

namespace kelvane::testing {

class FakePlatform final : public platform::Platform {
 public:
  template <typename T>
  using Result = std::expected<T, platform::SystemError>;

  FakePlatform();
  ~FakePlatform() override;

  // What the platform answers; change freely between calls.
  Result<std::vector<platform::Socket>> socket_table = std::vector<platform::Socket>{};
  std::map<std::uint32_t, Result<platform::ProcessFacts>> processes;  // missing pid: ESRCH
  std::map<std::uint32_t, Result<std::vector<std::string>>> command_lines;  // missing: ENOENT
  std::map<std::uint32_t, Result<std::string>> executables;                // missing: ENOENT
  std::map<std::uint32_t, Result<std::string>> working_directories;        // missing: ENOENT
  // Missing pid: `own_scope` (the same namespaces and control group as Kelvane's).
  std::map<std::uint32_t, Result<platform::ProcessScope>> scopes;
  platform::ProcessScope own_scope{"pid:[4026531836]", "user:[4026531837]",
                                   "/user.slice/user-1000.slice/session-2.scope"};
  std::map<int, Result<std::uint32_t>> peer_uids;  // by socket descriptor; missing: ENOTSOCK
  std::vector<platform::UserAccount> accounts;
  std::uint32_t euid = 1000;
  std::uint32_t pid = 4242;
  std::uint64_t clock_nanoseconds = 1'000'000'000;
  Result<std::string> executable = std::string("/opt/kelvane/bin/kelvane");
  std::string executable_to_launch = "/opt/kelvane/bin/kelvane";
  Result<std::string> data_dir = std::string("/home/user/.local/share/kelvane");
  int signal_error = 0;  // errno that send_signal fails with, 0 to deliver
  int process_list_error = 0;  // errno that process_ids fails with; else it lists `processes`
  // Called for each signal before it is counted as sent: returns the errno to fail it with, or 0
  // to deliver it. May change the fake (a process that exits on the signal, say).
  std::function<int(std::uint32_t pid, int signal)> on_signal;

  // Calls seen so far.
  std::map<std::uint32_t, int> facts_queries;
  std::vector<std::pair<std::uint32_t, int>> signals_sent;  // (pid, signal)
  std::vector<int> peer_queries;                            // socket descriptors asked about

  void add_process(std::uint32_t pid, platform::ProcessFacts facts) { processes[pid] = std::move(facts); }
  void fail_process(std::uint32_t pid, int error) { processes[pid] = std::unexpected(platform::SystemError::from_errno(error)); }

  Result<std::vector<platform::Socket>> sockets() override;
  Result<std::vector<std::uint32_t>> process_ids() override;
  Result<platform::ProcessFacts> process_facts(std::uint32_t pid) override;
  Result<std::uint64_t> start_second(std::uint32_t pid) override;
  Result<std::vector<std::string>> command_line(std::uint32_t pid) override;
  Result<std::string> executable_path(std::uint32_t pid) override;
  Result<std::string> working_directory(std::uint32_t pid) override;
  Result<platform::ProcessScope> process_scope(std::uint32_t pid) override;
  Result<platform::ProcessHandle> open_process(std::uint32_t pid) override;
  Result<void> send_signal(const platform::ProcessHandle& process, int signal) override;
  Result<std::uint32_t> peer_uid(int socket) override;
  std::vector<platform::UserAccount> user_accounts() override { return accounts; }
  std::uint32_t effective_uid() override { return euid; }
  std::uint32_t own_pid() override { return pid; }
  std::uint64_t monotonic_nanoseconds() override { return clock_nanoseconds; }
  Result<std::string> own_executable() override { return executable; }
  std::string own_executable_to_launch() override { return executable_to_launch; }
  Result<std::string> data_directory() override { return data_dir; }

 private:
  platform::ScopedOverride installed_;
};

// Small builders for socket rows.
platform::Socket tcp_socket(platform::IpAddress address, std::uint16_t port, std::vector<std::uint32_t> pids,
                            std::uint8_t state = platform::kTcpListen);
platform::Socket udp_socket(platform::IpAddress address, std::uint16_t port, std::vector<std::uint32_t> pids);
platform::IpAddress ipv6(std::string_view text);  // inet_pton form, e.g. "::1"

// The start second of fake processes unless a test gives another.
inline constexpr std::uint64_t kFakeStart = 1'700'000'000;
// Facts of a fake process: name, owner, start second and parent; no CPU or memory sample.
platform::ProcessFacts fake_facts(std::string name, std::uint32_t uid, std::uint64_t start = kFakeStart,
                                  std::uint32_t parent = 1);

}  // namespace kelvane::testing
