/*
 * Walks from a port owner up through its parents and records each one as an ancestor. The owner is
 * verified first, because its parent pid is the starting point. Each step then reads the facts of
 * one pid, tests them against the child below and the current user, and either appends an ancestor
 * or ends the walk with what has been gathered.
 */
#include "timeline/ancestry.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "platform/platform.hpp"
#include "process/controller.hpp"

namespace kelvane::timeline::ancestry {

namespace {

std::string_view file_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The owner is still the process the scan saw; its facts give the parent.
std::optional<platform::ProcessFacts> verified_owner(platform::Platform& system, std::uint32_t pid,
                                                     std::uint64_t started_at) {
  // The start time is compared again on the freshly read facts, so a pid that changed hands after
  // the first check is still rejected.
  if (!process::controller::inspect_identity(pid, started_at)) return std::nullopt;
  auto facts = system.process_facts(pid);
  if (!facts || facts->startSecond != started_at) return std::nullopt;
  return *facts;
}

std::vector<std::string> lossy(const std::vector<std::string>& raw) {
  std::vector<std::string> converted;
  converted.reserve(raw.size());
  for (const auto& argument : raw) converted.push_back(base::lossy_utf8(argument));
  return converted;
}

}  // namespace

bool user_service_manager(std::string_view name, const std::vector<std::string>& command,
                          std::optional<std::uint32_t> uid, std::uint32_t own_uid) {
  if (!uid || *uid != own_uid) return false;
  const bool systemd = name == "systemd" || (!command.empty() && file_name(command.front()) == "systemd");
  // The search skips the program's own name at index 0. An empty command needs offset 0, since
  // `begin() + 1` would lie past its end.
  return systemd && std::find(command.begin() + (command.empty() ? 0 : 1), command.end(), "--user") != command.end();
}

std::vector<models::Ancestor> ancestors(const records::PortEntry& owner) {
  if (!owner.identity()) return {};
  auto& system = platform::current();
  const auto owner_facts = verified_owner(system, *owner.pid, *owner.startedAt);
  if (!owner_facts || owner_facts->parentPid == 0) return {};

  const auto own_uid = system.effective_uid();
  std::vector<models::Ancestor> chain;
  std::uint32_t current = owner_facts->parentPid;
  std::uint64_t child_started = *owner.startedAt;
  while (chain.size() < kMaxAncestors && current > 1) {
    // Each pid is read at a different moment, so reuse could lead back to one already listed; this
    // stops such a loop.
    if (std::any_of(chain.begin(), chain.end(), [&](const auto& known) { return known.identity.pid == current; })) {
      break;
    }
    const auto facts = system.process_facts(current);
    if (!facts) break;
    // A parent cannot start after its child, so a later start means the pid was reused. With a
    // child started at 1000, a parent at 1000 passes and one at 1001 ends the chain.
    if (facts->startSecond == 0 || facts->startSecond > child_started) break;
    if (facts->uid != own_uid) break;
    auto command = system.command_line(current);
    const auto arguments = command ? lossy(*command) : std::vector<std::string>{};
    const auto name = base::lossy_utf8(facts->name);
    // Tested before the append, so the manager itself never appears in the chain.
    if (user_service_manager(name, arguments, facts->uid, own_uid)) break;
    models::Ancestor ancestor;
    ancestor.identity = {current, facts->startSecond};
    ancestor.name = name;
    ancestor.command = arguments;
    if (auto cwd = system.working_directory(current)) ancestor.cwd = base::lossy_utf8(*cwd);
    if (facts->parentPid != 0) ancestor.parentPid = facts->parentPid;
    chain.push_back(std::move(ancestor));
    // The next parent is measured against this ancestor, not against the port owner.
    child_started = facts->startSecond;
    if (facts->parentPid == 0) break;
    current = facts->parentPid;
  }
  return chain;
}

}  // namespace kelvane::timeline::ancestry
