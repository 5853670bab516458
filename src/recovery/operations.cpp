// The small operations of the recovery commands: a context with its recoverability decided now,
// the process tree under its launch root, removing a run and pinning a command to a port.
#include "masking/sanitizer.hpp"
#include "recovery/run_history.hpp"
#include "recovery/safety.hpp"
#include "recovery/service.hpp"

namespace kelvane::recovery {

std::expected<records::DisplayLaunchContext, std::string> Recovery::context(const std::string& id) {
  if (auto restored = restore_record(id); !restored) return std::unexpected(restored.error());
  HeldContext held;
  {
    auto store = store_.lock();
    if (!store) return std::unexpected(std::string(kRecoveryUnavailable));
    const auto found = (*store)->contexts.find(id);
    if (found == (*store)->contexts.end()) return std::unexpected(std::string(kLaunchContextUnavailable));
    held = found->second;
  }
  // Decided on a copy with `Store` released: the checks read the file system.
  records::DisplayLaunchContext context = *held.context;
  if (!held.capture) {
    context.recoverable = false;
  } else if (auto valid = safety::validate_launch(context, *held.capture, held.directory); valid) {
    context.recoverable = true;
  } else {
    context.recoverable = false;
    context.reason = valid.error();
  }
  return context;
}

std::expected<std::vector<timeline::process_tree::TreeMember>, std::string> Recovery::inspect(const std::string& id) {
  records::ProcessIdentity root;
  std::optional<capture::Capture> captured;
  {
    auto store = store_.lock();
    if (!store) return std::unexpected(std::string(kRecoveryUnavailable));
    const auto found = (*store)->contexts.find(id);
    if (found == (*store)->contexts.end()) return std::unexpected(std::string(kLaunchContextUnavailable));
    root = found->second.context->launchRoot;
    captured = found->second.capture;
  }
  auto members = timeline::process_tree::inspect_tree(root);
  if (!members) return members;
  // The capture's secret values are masked in every member, also in the processes the command
  // started itself.
  if (captured)
    for (auto& member : *members) member.command = masking::sanitizer::arguments(member.command, captured->env);
  return members;
}

std::expected<void, std::string> Recovery::remove_run(const std::string& id) {
  auto persistence = persistence_.lock();
  if (!persistence || !**persistence) return std::unexpected(std::string(history::kUnavailable));
  return (**persistence)->remove_run(id);
}

std::expected<void, std::string> Recovery::pin_command(std::uint16_t port, const std::string& id, bool pinned) {
  if (auto restored = restore_record(id); !restored) return std::unexpected(restored.error());
  if (port == 0) return std::unexpected(std::string("Choose a port from 1–65535."));
  {
    auto store = store_.lock();
    if (!store) return std::unexpected(std::string(kRecoveryUnavailable));
    if (!(*store)->contexts.contains(id)) return std::unexpected(std::string("Launch context unavailable."));
  }
  auto persistence = persistence_.lock();
  if (!persistence || !**persistence) return std::unexpected(std::string(history::kUnavailable));
  return (**persistence)->pin(port, id, pinned);
}

}  // namespace kelvane::recovery
