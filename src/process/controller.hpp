#pragma once
// The process controller: the one place where Kelvane stops a process by pid.
//
// Every stop passes, in this order, an action check, an identity check (the pid
// must still name the process that started at the recorded second and must not have
// exited already), a protection check (kernel threads included) and an owner check,
// and only then sends one signal. The signal goes through a process handle opened
// before the identity check, so a process that reuses the pid after the check is
// never hit.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/types.hpp"
#include "process/table.hpp"
#include "records/process_identity.hpp"

namespace kelvane::process::controller {

// The fresh process table entry of the identity's process, or the refusal text.
std::expected<table::ProcessRecord, std::string> inspect_identity(std::uint32_t pid,
                                                                  std::optional<std::uint64_t> started_at);

// Stops the process: "kill" sends SIGTERM, "force" SIGKILL, after every check. With `start_ticks`
// (what a scan saw of this pid and second), a process whose start in clock ticks differs took the
// pid within the same second and is treated as a reuse.
std::expected<void, std::string> control(std::uint32_t pid, std::optional<std::uint64_t> started_at,
                                         std::string_view action, std::optional<std::uint64_t> start_ticks = {});

// What a stop of a process that may rightly have exited already came to.
enum class StopOutcome {
  Signalled,
  AlreadyExited,  // its pid is free, names a zombie, or names a process that started at another second
};

// The stop of one member of a process tree: the checks of `control`, except that a process that
// has exited meanwhile (normal once its parent got SIGTERM), or whose pid was reused, is not a
// failure but AlreadyExited, and nothing is signalled for it.
std::expected<StopOutcome, std::string> stop_unless_exited(const records::ProcessIdentity& identity, bool force,
                                                          std::optional<std::uint64_t> start_ticks = {});

// Sends SIGKILL (force) or SIGTERM through the handle; neither waits nor checks the end.
std::expected<void, std::string> terminate(const platform::ProcessHandle& process, bool force);

}  // namespace kelvane::process::controller
