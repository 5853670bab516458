#include "process/table.hpp"

#include "base/utf8.hpp"
#include "platform/platform.hpp"

namespace kelvane::process::table {

namespace {

// The platform's facts with the name made UTF-8.
std::optional<platform::ProcessFacts> facts_of(platform::Platform& system, std::uint32_t pid) {
  auto facts = system.process_facts(pid);
  if (!facts) return std::nullopt;
  facts->name = base::lossy_utf8(facts->name);
  return std::move(*facts);
}

}  // namespace

std::optional<ProcessRecord> refresh(std::uint32_t pid) {
  auto& system = platform::current();
  auto facts = facts_of(system, pid);
  if (!facts) return std::nullopt;

  ProcessRecord record{.pid = pid, .facts = std::move(*facts)};
  // The arguments and the executable are details: the record stands without them.
  if (auto arguments = system.command_line(pid)) record.arguments = std::move(*arguments);
  if (auto path = system.executable_path(pid)) record.executable = std::move(*path);
  // A pid taken over while the details were read would mix two processes.
  auto started = system.start_second(pid);
  if (!started || *started != record.facts.startSecond) return std::nullopt;
  return record;
}

std::expected<std::vector<ProcessRecord>, std::string> all() {
  auto& system = platform::current();
  auto pids = system.process_ids();
  if (!pids) return std::unexpected(pids.error().message);
  std::vector<ProcessRecord> processes;
  processes.reserve(pids->size());
  for (const std::uint32_t pid : *pids) {
    auto facts = facts_of(system, pid);
    if (facts) processes.push_back({.pid = pid, .facts = std::move(*facts)});
  }
  return processes;
}

}  // namespace kelvane::process::table
