/*
 * Picks the platform in use and decides which processes must not be stopped. The pid tests come
 * first, and the own pid is asked of the current platform, so an installed replacement also
 * changes the answer here.
 */
#include "platform/platform.hpp"

#include <array>
#include <cerrno>

#include "platform/system.hpp"

namespace kelvane::platform {
namespace {

// Entries must be lowercase: only the process name is folded before the comparison, so an entry
// with a capital would never match.
constexpr std::array<std::string_view, 20> kProtectedNames = {
    "init",          "system",       "launchd",      "systemd",       "kthreadd",
    "smss.exe",      "registry",     "csrss.exe",    "lsass.exe",     "kernel_task",
    "loginwindow",   "dbus-daemon",  "wininit.exe",  "svchost.exe",   "windowserver",
    "services.exe",  "winlogon.exe", "mdnsresponder", "controlcenter", "secure system",
};

bool equals_ascii_lowered(std::string_view name, std::string_view lowered) {
  if (name.size() != lowered.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // Folds only A to Z, independent of locale; other bytes must match exactly.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowered[i]) return false;
  }
  return true;
}

}  // namespace

std::expected<ProcessScope, SystemError> Platform::process_scope(std::uint32_t) {
  return std::unexpected(SystemError::from_errno(ENOSYS));
}

Platform& current() { return ScopedOverride::installed_or(system_platform); }

bool protected_process(std::uint32_t pid, std::string_view name) {
  // Covers pids 0 to 4, whatever their name.
  if (pid < 5) return true;
  if (pid == current().own_pid()) return true;
  for (std::string_view protected_name : kProtectedNames) {
    if (equals_ascii_lowered(name, protected_name)) return true;
  }
  return false;
}

}  // namespace kelvane::platform
