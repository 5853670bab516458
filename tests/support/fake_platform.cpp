/*
 * Serves process, socket and signal queries from in-memory tables, so a test decides the answers,
 * errors included. Queries for facts, command line and paths share one lookup helper, which
 * separates a missing pid from a stored entry. The tables are independent: a pid added to
 * `processes` still has no command line until one is set.
 */
#include "support/fake_platform.hpp"

#include <arpa/inet.h>

#include <cerrno>
#include <stdexcept>

namespace kelvane::testing {
namespace {

template <typename T>
FakePlatform::Result<T> lookup(const std::map<std::uint32_t, FakePlatform::Result<T>>& table, std::uint32_t pid,
                               int missing) {
  const auto found = table.find(pid);
  if (found == table.end()) return std::unexpected(platform::SystemError::from_errno(missing));
  // The entry is itself a Result, so an error stored by fail_process comes back unchanged instead
  // of as `missing`.
  return found->second;
}

}  // namespace

FakePlatform::FakePlatform() : installed_(*this) {}
FakePlatform::~FakePlatform() = default;

FakePlatform::Result<std::vector<platform::Socket>> FakePlatform::sockets() { return socket_table; }

FakePlatform::Result<std::vector<std::uint32_t>> FakePlatform::process_ids() {
  if (process_list_error != 0) return std::unexpected(platform::SystemError::from_errno(process_list_error));
  std::vector<std::uint32_t> pids;
  // Pids come out in ascending map order, including those whose entry is an error, so a process
  // can be listed and then fail when queried.
  for (const auto& [pid, facts] : processes) pids.push_back(pid);
  return pids;
}

FakePlatform::Result<platform::ProcessFacts> FakePlatform::process_facts(std::uint32_t pid) {
  // Counted before the lookup, so queries for unknown pids count too.
  ++facts_queries[pid];
  return lookup(processes, pid, ESRCH);
}

FakePlatform::Result<std::uint64_t> FakePlatform::start_second(std::uint32_t pid) {
  // Reads the table directly, so this leaves facts_queries alone.
  const auto facts = lookup(processes, pid, ENOENT);
  if (!facts) return std::unexpected(facts.error());
  return facts->startSecond;
}

FakePlatform::Result<std::vector<std::string>> FakePlatform::command_line(std::uint32_t pid) {
  return lookup(command_lines, pid, ENOENT);
}

FakePlatform::Result<std::string> FakePlatform::executable_path(std::uint32_t pid) {
  return lookup(executables, pid, ENOENT);
}

FakePlatform::Result<std::string> FakePlatform::working_directory(std::uint32_t pid) {
  return lookup(working_directories, pid, ENOENT);
}

FakePlatform::Result<platform::ProcessScope> FakePlatform::process_scope(std::uint32_t pid) {
  // A stored error is returned as well; only an absent pid falls back to own_scope.
  if (const auto found = scopes.find(pid); found != scopes.end()) return found->second;
  return own_scope;
}

FakePlatform::Result<platform::ProcessHandle> FakePlatform::open_process(std::uint32_t pid) {
  // Only presence is checked, so a pid whose facts are an error can still be opened.
  if (!processes.contains(pid)) return std::unexpected(platform::SystemError::from_errno(ESRCH));
  return platform::ProcessHandle{pid, base::UniqueFd{}};
}

FakePlatform::Result<void> FakePlatform::send_signal(const platform::ProcessHandle& process, int signal) {
  // This error takes precedence: on_signal is not called, and a signal failed here or there is
  // never recorded.
  if (signal_error != 0) return std::unexpected(platform::SystemError::from_errno(signal_error));
  if (on_signal) {
    if (const int error = on_signal(process.pid(), signal); error != 0)
      return std::unexpected(platform::SystemError::from_errno(error));
  }
  signals_sent.emplace_back(process.pid(), signal);
  return {};
}

FakePlatform::Result<std::uint32_t> FakePlatform::peer_uid(int socket) {
  peer_queries.push_back(socket);
  const auto found = peer_uids.find(socket);
  if (found == peer_uids.end()) return std::unexpected(platform::SystemError::from_errno(ENOTSOCK));
  return found->second;
}

platform::Socket tcp_socket(platform::IpAddress address, std::uint16_t port, std::vector<std::uint32_t> pids,
                            std::uint8_t state) {
  return platform::Socket{platform::Protocol::Tcp, address, port, state, 0, std::move(pids)};
}

platform::Socket udp_socket(platform::IpAddress address, std::uint16_t port, std::vector<std::uint32_t> pids) {
  // Linux reports an unconnected UDP socket with the TCP close state, hence the constant.
  return platform::Socket{platform::Protocol::Udp, address, port, platform::kTcpClose, 0, std::move(pids)};
}

platform::IpAddress ipv6(std::string_view text) {
  std::array<std::uint8_t, 16> bytes{};
  if (::inet_pton(AF_INET6, std::string{text}.c_str(), bytes.data()) != 1) {
    throw std::invalid_argument("not an IPv6 address: " + std::string{text});
  }
  return platform::IpAddress::v6(bytes);
}

platform::ProcessFacts fake_facts(std::string name, std::uint32_t uid, std::uint64_t start, std::uint32_t parent) {
  platform::ProcessFacts facts;
  facts.name = std::move(name);
  facts.parentPid = parent;
  facts.uid = uid;
  facts.startSecond = start;
  return facts;
}

}  // namespace kelvane::testing
