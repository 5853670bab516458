#include "process/controller.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <csignal>

#include "platform/platform.hpp"

namespace kelvane::process::controller {
namespace {

std::string refused_text(std::uint32_t pid) {
  return fmt::format("PID {} is a protected or different-user process. Kelvane will not terminate it.", pid);
}

std::string unable_text(std::uint32_t pid) {
  return fmt::format("Unable to terminate PID {}. Permission denied, or the process has exited.", pid);
}

std::string gone_text(std::uint32_t pid) {
  return fmt::format("PID {} is no longer running. Refresh the port list.", pid);
}

std::string reused_text(std::uint32_t pid) {
  return fmt::format("PID {} has been reused by a different process. Refresh before trying again.", pid);
}

bool identity_known(std::optional<std::uint64_t> started_at) { return started_at && *started_at != 0; }

// What one checked stop came to, before callers word it.
enum class Outcome {
  Signalled,
  Gone,           // no process has the pid any more, or it has exited and waits to be reaped
  Reused,         // the pid names a process that started at another second, or at another tick
  GoneAtSignal,   // the checks passed, then the signal found the process gone
};

// The handle is opened before the check: it keeps naming the process that was checked,
// so a later process that takes over the pid never gets the signal.
std::expected<Outcome, std::string> checked_stop(std::uint32_t pid, std::uint64_t started_at, bool force,
                                                std::optional<std::uint64_t> start_ticks) {
  auto& system = platform::current();
  auto handle = system.open_process(pid);

  auto record = table::refresh(pid);
  if (!record) return Outcome::Gone;
  if (record->facts.startSecond != started_at) return Outcome::Reused;
  if (start_ticks && record->facts.startTicks != *start_ticks) return Outcome::Reused;
  // A zombie has exited already: only its parent's wait is left, and a signal would change nothing.
  if (record->facts.ended) return Outcome::Gone;
  // Kernel threads ignore signals and never hold a socket of their own.
  if (record->facts.kernelThread || platform::protected_process(pid, record->facts.name))
    return std::unexpected(refused_text(pid));
  if (record->facts.uid != system.effective_uid()) return std::unexpected(refused_text(pid));

  if (!handle) return std::unexpected(unable_text(pid));
  auto sent = system.send_signal(*handle, force ? SIGKILL : SIGTERM);
  if (!sent) {
    if (sent.error().code == ESRCH) return Outcome::GoneAtSignal;
    return std::unexpected(unable_text(pid));
  }
  return Outcome::Signalled;
}

}  // namespace

std::expected<table::ProcessRecord, std::string> inspect_identity(std::uint32_t pid,
                                                                  std::optional<std::uint64_t> started_at) {
  if (!identity_known(started_at))
    return std::unexpected(std::string("Process identity is unavailable. Refresh ports before trying again."));
  auto record = table::refresh(pid);
  if (!record) return std::unexpected(gone_text(pid));
  if (record->facts.startSecond != *started_at) return std::unexpected(reused_text(pid));
  return std::move(*record);
}

std::expected<void, std::string> control(std::uint32_t pid, std::optional<std::uint64_t> started_at,
                                         std::string_view action, std::optional<std::uint64_t> start_ticks) {
  if (action == "restart")
    return std::unexpected(std::string("Restart is unavailable: the original environment cannot be safely reproduced."));
  if (action != "kill" && action != "force") return std::unexpected(std::string("Unknown process action."));
  if (!identity_known(started_at)) return std::unexpected(inspect_identity(pid, started_at).error());

  auto outcome = checked_stop(pid, *started_at, action == "force", start_ticks);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  switch (*outcome) {
    case Outcome::Signalled: return {};
    case Outcome::Gone: return std::unexpected(gone_text(pid));
    case Outcome::Reused: return std::unexpected(reused_text(pid));
    case Outcome::GoneAtSignal: return std::unexpected(unable_text(pid));
  }
  return std::unexpected(unable_text(pid));
}

std::expected<StopOutcome, std::string> stop_unless_exited(const records::ProcessIdentity& identity, bool force,
                                                          std::optional<std::uint64_t> start_ticks) {
  if (identity.startedAt == 0) return std::unexpected(inspect_identity(identity.pid, 0).error());
  auto outcome = checked_stop(identity.pid, identity.startedAt, force, start_ticks);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return *outcome == Outcome::Signalled ? StopOutcome::Signalled : StopOutcome::AlreadyExited;
}

std::expected<void, std::string> terminate(const platform::ProcessHandle& process, bool force) {
  auto sent = platform::current().send_signal(process, force ? SIGKILL : SIGTERM);
  if (!sent) return std::unexpected(unable_text(process.pid()));
  return {};
}

}  // namespace kelvane::process::controller
