#include "process/controller.hpp"

#include <fmt/format.h>

#include <csignal>

#include "base/utf8.hpp"
#include "platform/platform.hpp"

namespace kelvane::process::controller {
namespace {

std::string refused_text(std::uint32_t pid) {
  return fmt::format("PID {} is a protected or different-user process. Kelvane will not terminate it.", pid);
}

std::string unable_text(std::uint32_t pid) {
  return fmt::format("Unable to terminate PID {}. Permission denied, or the process has exited.", pid);
}

bool identity_known(std::optional<std::uint64_t> started_at) { return started_at && *started_at != 0; }

}  // namespace

std::expected<table::ProcessRecord, std::string> inspect_identity(std::uint32_t pid,
                                                                  std::optional<std::uint64_t> started_at) {
  if (!identity_known(started_at))
    return std::unexpected(std::string("Process identity is unavailable. Refresh ports before trying again."));
  auto record = table::refresh(pid);
  if (!record) return std::unexpected(fmt::format("PID {} is no longer running. Refresh the port list.", pid));
  if (record->startedAt != *started_at)
    return std::unexpected(
        fmt::format("PID {} has been reused by a different process. Refresh before trying again.", pid));
  return std::move(*record);
}

std::expected<void, std::string> control(std::uint32_t pid, std::optional<std::uint64_t> started_at,
                                         std::string_view action) {
  if (action == "restart")
    return std::unexpected(std::string("Restart is unavailable: the original environment cannot be safely reproduced."));
  if (action != "kill" && action != "force") return std::unexpected(std::string("Unknown process action."));
  if (!identity_known(started_at)) return std::unexpected(inspect_identity(pid, started_at).error());

  // The handle is opened before the check: it keeps naming the process that was
  // checked, so a later process that takes over the pid never gets the signal.
  auto& system = platform::current();
  auto handle = system.open_process(pid);

  auto record = inspect_identity(pid, started_at);
  if (!record) return std::unexpected(record.error());
  if (platform::protected_process(pid, base::lossy_utf8(record->name))) return std::unexpected(refused_text(pid));
  if (!record->uid || *record->uid != system.effective_uid()) return std::unexpected(refused_text(pid));

  if (!handle) return std::unexpected(unable_text(pid));
  return terminate(*handle, action == "force");
}

std::expected<void, std::string> terminate(const platform::ProcessHandle& process, bool force) {
  auto sent = platform::current().send_signal(process, force ? SIGKILL : SIGTERM);
  if (!sent) return std::unexpected(unable_text(process.pid()));
  return {};
}

}  // namespace kelvane::process::controller
