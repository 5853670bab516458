/*
 * Decides from a port owner's process facts whether its command can be recorded as a launch to run
 * again. The ancestry and the placement of the owner are read first into a lineage, which the
 * inspection then takes as given. Doubt mostly counts against the owner: a missing pid, a changed
 * start time or an unreadable scope places it outside the session. The inspection goes from cheap
 * field checks to building and validating a capture, and gives no result at the first check that
 * fails.
 */
#include "recovery/recognition.hpp"

#include <cerrno>

#include "base/path_name.hpp"
#include "base/utf8.hpp"
#include "capture/alive.hpp"
#include "capture/display_context.hpp"
#include "capture/launch_context.hpp"
#include "capture/launchers.hpp"
#include "platform/environment.hpp"
#include "platform/platform.hpp"
#include "process/privacy.hpp"
#include "timeline/ancestry.hpp"

namespace kelvane::recovery::recognition {
namespace {

// What the kernel shows for an executable or directory that was removed while in use.
constexpr std::string_view kDeletedSuffix = " (deleted)";

// Pids 0 and 1 count as a manager without any lookup. If the parent's command line cannot be read,
// the argument list stays empty and the name and user id still decide.
bool launched_by_manager(platform::Platform& system, std::uint32_t parent) {
  if (parent <= 1) return true;
  const auto facts = system.process_facts(parent);
  if (!facts) return false;  // gone: nothing to say about it
  const auto command = system.command_line(parent);
  std::vector<std::string> arguments;
  if (command)
    for (const auto& argument : *command) arguments.push_back(base::lossy_utf8(argument));
  return timeline::ancestry::user_service_manager(base::lossy_utf8(facts->name), arguments, facts->uid,
                                                  system.effective_uid());
}

// Only the last path element counts: `/system.slice/web.service` is a unit's group,
// `/user.slice/session-2.scope` is not.
bool unit_group(const std::string& group) {
  const auto leaf = base::file_name(group);
  return leaf && leaf->ends_with(".service");
}

bool container_name(const std::string& name) {
  return capture::launchers::excluded(name) || name.find("conmon") != std::string::npos;
}

}  // namespace

bool placed_outside_session(const records::PortEntry& owner) {
  if (!owner.pid) return true;
  auto& system = platform::current();
  const auto facts = system.process_facts(*owner.pid);
  // A start second that differs from the scanned one means the pid now belongs to another process,
  // so its facts say nothing about this owner. Without a scanned start time this comparison is
  // skipped.
  if (!facts || (owner.startedAt && facts->startSecond != *owner.startedAt)) return true;
  if (launched_by_manager(system, facts->parentPid)) return true;

  const auto own = system.process_scope(system.own_pid());
  // Must come before the general failure test below, which would otherwise place every owner
  // outside the session on such a system. The parent check above has already been applied.
  if (!own && own.error().code == ENOSYS) return false;  // a system without namespaces or groups
  const auto scope = system.process_scope(*owner.pid);
  if (!own || !scope) return true;
  if (scope->pidNamespace != own->pidNamespace || scope->userNamespace != own->userNamespace) return true;
  // An owner in Kelvane's own service group still counts as inside, so running Kelvane as a
  // service does not rule out what shares its group.
  return unit_group(scope->controlGroup) && scope->controlGroup != own->controlGroup;
}

Lineage Lineage::of(const records::PortEntry& owner) {
  Lineage lineage;
  lineage.ancestors = timeline::ancestry::ancestors(owner);
  // The names can only turn the flag on; they never clear what the placement found.
  lineage.outsideSession = placed_outside_session(owner);
  for (const auto& ancestor : lineage.ancestors)
    if (container_name(ancestor.name)) lineage.outsideSession = true;
  return lineage;
}

std::optional<Recognised> inspect(const records::PortEntry& entry, const Lineage& lineage) {
  if (entry.isProtected || entry.system) return std::nullopt;
  if (lineage.outsideSession) return std::nullopt;
  // The names are tested here as well, because a Lineage can be filled in without `of` and its
  // flag may not reflect them.
  for (const auto& ancestor : lineage.ancestors)
    if (container_name(ancestor.name)) return std::nullopt;
  const auto root = entry.identity();
  if (!root || !entry.cwd || !entry.executable) return std::nullopt;
  // A removed executable or directory is not there to run again; its link text is no path.
  if (entry.executable->ends_with(kDeletedSuffix) || entry.cwd->ends_with(kDeletedSuffix)) return std::nullopt;
  if (!capture::launchers::supported(entry.command) ||
      !capture::launchers::compatible(entry.command, *entry.executable))
    return std::nullopt;

  capture::Capture capture;
  capture.argv = entry.command;
  capture.executable = *entry.executable;
  capture.cwd = *entry.cwd;
  // This is the environment of the current process, not the owner's, as `kRecoveredReason` tells
  // the user.
  capture.env = platform::current_environment_by_name().variables;
  capture.error.clear();
  capture.exitCode = 1;
  // A command with a secret among its arguments is never recorded from what the system shows.
  if (capture::display::safe_argv(capture) != capture.argv) return std::nullopt;
  if (!process::privacy::accessible_path(capture.cwd)) return std::nullopt;
  if (!capture.validate()) return std::nullopt;
  // The entry comes from an earlier scan, so the process may have ended since; this is asked last,
  // just before the context is built.
  if (!capture::alive(*root)) return std::nullopt;

  Recognised recognised;
  recognised.context = capture::display::from_capture(capture, *root, records::Source::ProcessInspection);
  recognised.context.reason = kRecoveredReason;
  // Moved only now, since building the context above still reads the capture.
  recognised.capture = std::move(capture);
  return recognised;
}

}  // namespace kelvane::recovery::recognition
