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

}  // namespace kelvane::process::table
