#include "process/table.hpp"

#include "platform/platform.hpp"

namespace kelvane::process::table {

std::optional<ProcessRecord> refresh(std::uint32_t pid) {
  auto& system = platform::current();
  auto facts = system.process_facts(pid);
  if (!facts) return std::nullopt;

  ProcessRecord record;
  record.pid = pid;
  record.name = std::move(facts->name);
  record.uid = facts->uid;
  record.startedAt = facts->startSecond;
  // The arguments and the executable are details: the record stands without them.
  if (auto arguments = system.command_line(pid)) record.arguments = std::move(*arguments);
  if (auto path = system.executable_path(pid)) record.executable = std::move(*path);
  // A pid taken over while the details were read would mix two processes.
  auto started = system.start_second(pid);
  if (!started || *started != record.startedAt) return std::nullopt;
  return record;
}

std::expected<std::vector<ProcessSummary>, std::string> all() {
  auto& system = platform::current();
  auto pids = system.process_ids();
  if (!pids) return std::unexpected(pids.error().message);
  std::vector<ProcessSummary> processes;
  processes.reserve(pids->size());
  for (const std::uint32_t pid : *pids) {
    auto facts = system.process_facts(pid);
    if (!facts) continue;
    ProcessSummary summary;
    summary.pid = pid;
    if (facts->parentPid != 0) summary.parentPid = facts->parentPid;
    summary.name = std::move(facts->name);
    summary.uid = facts->uid;
    summary.startedAt = facts->startSecond;
    processes.push_back(std::move(summary));
  }
  return processes;
}

}  // namespace kelvane::process::table
