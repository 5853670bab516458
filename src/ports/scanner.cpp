#include "ports/scanner.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/platform.hpp"
#include "ports/address_text.hpp"
#include "process/facts.hpp"
#include "process/inspector.hpp"

namespace kelvane::ports::scanner {

// The parts of a socket an entry is made of.
struct SocketView {
  const char* protocol;
  std::string address;
  std::uint16_t port;
};

namespace {

bool kept(const platform::Socket& socket) {
  if (socket.port == 0) return false;
  return socket.protocol == platform::Protocol::Udp || socket.state == platform::kTcpListen;
}

bool sorts_before(const records::PortEntry& left, const records::PortEntry& right) {
  if (left.port != right.port) return left.port < right.port;
  return left.id < right.id;  // std::string compares bytes as unsigned values
}

}  // namespace

Scanner::Scanner() : users_(platform::current().user_accounts()) {}

std::expected<std::vector<records::PortEntry>, std::string> Scanner::scan_fresh() { return scan(); }

std::expected<std::vector<records::PortEntry>, std::string> Scanner::scan() {
  auto sockets = platform::current().sockets();
  if (!sockets) {
    return std::unexpected(fmt::format(
        "Unable to inspect local sockets: {}. Some sockets may require permission from their owner.",
        sockets.error().message));
  }

  // An entry is large: the list is sized once from the sockets, never grown by copying.
  std::size_t count = 0;
  for (const platform::Socket& socket : *sockets)
    if (kept(socket)) count += std::max<std::size_t>(socket.pids.size(), 1);
  std::vector<records::PortEntry> entries;
  entries.reserve(count);
  readings_.clear();
  own_uid_ = platform::current().effective_uid();
  for (const platform::Socket& socket : *sockets) {
    if (!kept(socket)) continue;
    const SocketView view{socket.protocol == platform::Protocol::Tcp ? "TCP" : "UDP",
                          address_text(socket.address), socket.port};
    if (socket.pids.empty()) {
      entries.push_back(entry_for(view, nullptr));
      continue;
    }
    for (const std::uint32_t& pid : socket.pids) entries.push_back(entry_for(view, &pid));
  }

  refresh_cpu_samples(entries);
  process::inspector::apply_cached(entries);  // only when the metadata cache is free right now
  std::stable_sort(entries.begin(), entries.end(), sorts_before);
  entries.erase(std::unique(entries.begin(), entries.end(),
                            [](const records::PortEntry& a, const records::PortEntry& b) { return a.id == b.id; }),
                entries.end());
  remember_identities(entries);
  readings_.clear();
  return entries;
}

records::PortEntry Scanner::entry_for(const SocketView& socket, const std::uint32_t* pid) {
  records::PortEntry entry;
  entry.id = records::entry_id(socket.protocol, socket.address, socket.port,
                      pid ? std::optional<std::uint32_t>{*pid} : std::nullopt);
  entry.port = socket.port;
  entry.protocol = socket.protocol;
  entry.address = socket.address;
  if (!pid) return entry;
  entry.pid = *pid;

  const Reading& reading = read_process(*pid);
  const auto& info = reading.facts;
  if (!info) return entry;  // gone, refused or out of range: the entry stays as made
  entry.process = info->name;
  if (info->parentPid != 0) entry.parentPid = info->parentPid;
  entry.user = users_.name_for(info->uid);
  if (info->startSecond != 0) entry.startedAt = info->startSecond;
  entry.memory = info->residentBytes;
  if (info->startSecond != 0 && info->cpuNanoseconds) {
    const std::uint64_t now = reading.clock;
    const auto sample = cpu_samples_.find(records::ProcessIdentity{*pid, info->startSecond});
    if (sample == cpu_samples_.end()) {
      entry.cpu = 0.0f;
    } else {
      const std::uint64_t elapsed = std::max<std::uint64_t>(now > sample->second.clock ? now - sample->second.clock : 0, 1);
      const std::uint64_t used = *info->cpuNanoseconds > sample->second.cpuTime ? *info->cpuNanoseconds - sample->second.cpuTime : 0;
      entry.cpu = static_cast<float>(static_cast<double>(used) / static_cast<double>(elapsed) * 100.0);
    }
  }
  entry.system = info->uid != own_uid_;
  entry.isProtected = entry.system || platform::protected_process(*pid, entry.process);
  entry.permissionLimited = false;
  return entry;
}

const Scanner::Reading& Scanner::read_process(std::uint32_t pid) {
  auto found = readings_.find(pid);
  if (found == readings_.end()) {
    auto facts = process::facts::basic(pid);
    const std::uint64_t clock = platform::current().monotonic_nanoseconds();
    found = readings_.emplace(pid, Reading{std::move(facts), clock}).first;
  }
  return found->second;
}

// The next scan measures CPU use from this scan's reading of each owner. The reading was taken
// with its clock while the entries were built, so the interval is exactly the one between the
// two readings.
void Scanner::refresh_cpu_samples(const std::vector<records::PortEntry>& entries) {
  IdentitySet current;
  for (const records::PortEntry& entry : entries) {
    if (auto identity = entry.identity()) current.insert(*identity);
  }
  std::erase_if(cpu_samples_, [&](const auto& sample) { return !current.contains(sample.first); });
  for (const records::ProcessIdentity& identity : current) {
    const auto reading = readings_.find(identity.pid);
    if (reading == readings_.end()) continue;
    const auto& info = reading->second.facts;
    if (!info || info->startSecond != identity.startedAt || !info->cpuNanoseconds) continue;
    cpu_samples_[identity] = CpuSample{reading->second.clock, *info->cpuNanoseconds};
  }
}

// Called while the scan's readings are still there: each identity was made from one of them.
void Scanner::remember_identities(const std::vector<records::PortEntry>& entries) {
  if (seen_identities_.size() > kSeenIdentityLimit) seen_identities_.clear();
  for (const records::PortEntry& entry : entries) {
    const auto identity = entry.identity();
    if (!identity) continue;
    const auto reading = readings_.find(identity->pid);
    if (reading == readings_.end() || !reading->second.facts) continue;
    seen_identities_.insert_or_assign(*identity, reading->second.facts->startTicks);
  }
}

IdentitySet Scanner::seen_identities() const {
  IdentitySet identities;
  for (const auto& [identity, ticks] : seen_identities_) identities.insert(identity);
  return identities;
}

std::optional<std::uint64_t> Scanner::seen_start_ticks(const records::ProcessIdentity& identity) const {
  const auto found = seen_identities_.find(identity);
  if (found == seen_identities_.end()) return std::nullopt;
  return found->second;
}

}  // namespace kelvane::ports::scanner
