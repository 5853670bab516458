#include "ports/scanner.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/platform.hpp"
#include "ports/address_text.hpp"
#include "process/facts.hpp"
#include "process/inspector.hpp"

namespace kelvane::ports::scanner {

namespace {

bool kept(const platform::Socket& socket) {
  if (socket.port == 0) return false;
  return socket.protocol == platform::Protocol::Udp || socket.state == platform::kTcpListen;
}

// Back to what a new entry holds, keeping the storage of its texts and lists. Every member is
// named here: one left out would carry a value from an earlier scan into this one.
void clear_for_reuse(records::PortEntry& entry) {
  static_assert(sizeof(records::PortEntry) == 448, "a member added to PortEntry must be cleared here");
  entry.metadataAccess.reset();
  entry.launch.reset();
  entry.project.reset();
  entry.serviceName.reset();
  entry.id.clear();
  entry.port = 0;
  entry.protocol.clear();
  entry.address.clear();
  entry.pid.reset();
  entry.process.assign(records::kUnknownProcess);
  entry.command.clear();
  entry.executable.reset();
  entry.cwd.reset();
  entry.parentPid.reset();
  entry.user.reset();
  entry.startedAt.reset();
  entry.memory.reset();
  entry.cpu.reset();
  entry.system = true;
  entry.isProtected = true;
  entry.restartable = false;
  entry.restartReason.assign(records::kDefaultRestartReason);
  entry.permissionLimited = true;
}

// Large lists kept for reuse are let go once a scan needs less than this share of them.
constexpr std::size_t kSpareShrink = 2;

}  // namespace

Scanner::Scanner() : users_(platform::current().user_accounts()) {}

std::expected<std::vector<records::PortEntry>, std::string> Scanner::scan_fresh() { return scan(); }

void Scanner::reuse(std::vector<records::PortEntry> entries) {
  if (entries.capacity() > spare_.capacity()) spare_ = std::move(entries);
}

std::expected<std::vector<records::PortEntry>, std::string> Scanner::scan() {
  auto sockets = platform::current().sockets();
  if (!sockets) {
    return std::unexpected(fmt::format(
        "Unable to inspect local sockets: {}. Some sockets may require permission from their owner.",
        sockets.error().message));
  }

  // The entries are planned, sorted and made unique as small records first, then each entry is
  // made once, in place, in its final position.
  plan(*sockets);
  std::vector<records::PortEntry> entries = std::move(spare_);
  spare_ = {};
  if (entries.capacity() > kSpareShrink * std::max<std::size_t>(planned_.size(), 64)) entries = {};
  if (entries.size() > planned_.size()) entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(planned_.size()), entries.end());
  entries.reserve(planned_.size());
  readings_.clear();
  own_uid_ = platform::current().effective_uid();
  for (std::size_t index = 0; index < planned_.size(); ++index) {
    if (index < entries.size()) {
      clear_for_reuse(entries[index]);
    } else {
      entries.emplace_back();
    }
    fill(entries[index], planned_[index]);
  }

  refresh_cpu_samples(entries);
  process::inspector::apply_cached(entries);  // only when the metadata cache is free right now
  remember_identities(entries);
  readings_.clear();
  planned_.clear();
  views_.clear();
  return entries;
}

// The entries of this scan's sockets sorted by port then id (its bytes as unsigned values), ties
// in the table's order, one per id: the first.
void Scanner::plan(const std::vector<platform::Socket>& sockets) {
  views_.clear();
  planned_.clear();
  std::size_t count = 0;
  for (const platform::Socket& socket : sockets) {
    if (kept(socket)) count += std::max<std::size_t>(socket.pids.size(), 1);
  }
  planned_.reserve(count);
  for (const platform::Socket& socket : sockets) {
    if (!kept(socket)) continue;
    const std::size_t view = views_.size();
    views_.push_back(SocketView{socket.protocol == platform::Protocol::Tcp ? "TCP" : "UDP",
                                address_text(socket.address), socket.port});
    const SocketView& made = views_.back();
    const auto add = [&](std::optional<std::uint32_t> pid) {
      planned_.push_back(Planned{records::entry_id(made.protocol, made.address, made.port, pid), view,
                                 planned_.size(), pid.value_or(0), pid.has_value()});
    };
    if (socket.pids.empty()) {
      add(std::nullopt);
      continue;
    }
    for (const std::uint32_t pid : socket.pids) add(pid);
  }
  std::sort(planned_.begin(), planned_.end(), [&](const Planned& left, const Planned& right) {
    const std::uint16_t left_port = views_[left.socket].port, right_port = views_[right.socket].port;
    if (left_port != right_port) return left_port < right_port;
    if (const int order = left.id.compare(right.id); order != 0) return order < 0;  // bytes as unsigned
    return left.order < right.order;
  });
  planned_.erase(std::unique(planned_.begin(), planned_.end(),
                             [](const Planned& a, const Planned& b) { return a.id == b.id; }),
                 planned_.end());
}

void Scanner::fill(records::PortEntry& entry, const Planned& planned) {
  const SocketView& socket = views_[planned.socket];
  entry.id = planned.id;
  entry.port = socket.port;
  entry.protocol = socket.protocol;
  entry.address = socket.address;
  if (!planned.owned) return;
  const std::uint32_t pid = planned.pid;
  entry.pid = pid;

  const Reading& reading = read_process(pid);
  const auto& info = reading.facts;
  if (!info) return;  // gone, refused or out of range: the entry stays as made
  entry.process = info->name;
  if (info->parentPid != 0) entry.parentPid = info->parentPid;
  entry.user = users_.name_for(info->uid);
  if (info->startSecond != 0) entry.startedAt = info->startSecond;
  entry.memory = info->residentBytes;
  if (info->startSecond != 0 && info->cpuNanoseconds) {
    const std::uint64_t now = reading.clock;
    const auto sample = cpu_samples_.find(records::ProcessIdentity{pid, info->startSecond});
    if (sample == cpu_samples_.end()) {
      entry.cpu = 0.0f;
    } else {
      const std::uint64_t elapsed = std::max<std::uint64_t>(now > sample->second.clock ? now - sample->second.clock : 0, 1);
      const std::uint64_t used = *info->cpuNanoseconds > sample->second.cpuTime ? *info->cpuNanoseconds - sample->second.cpuTime : 0;
      entry.cpu = static_cast<float>(static_cast<double>(used) / static_cast<double>(elapsed) * 100.0);
    }
  }
  entry.system = info->uid != own_uid_;
  entry.isProtected = entry.system || platform::protected_process(pid, entry.process);
  entry.permissionLimited = false;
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
