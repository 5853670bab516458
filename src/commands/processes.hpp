#pragma once
// The process commands of the web interface: stop a port's process, and show the
// folder holding a process's executable in the file browser. Each runs as one
// blocking task; a returned text is the command's error, and a task that throws is
// answered by the dispatcher ("Process operation interrupted: {}" for `control_process`).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/dispatch.hpp"
#include "records/process_identity.hpp"

namespace kelvane::commands {

// What the scans saw of the identity's start in clock ticks; nothing when they never saw it or the
// scanner cannot be asked.
std::optional<std::uint64_t> scanned_start_ticks(app::Services& services, const records::ProcessIdentity& identity);

// `control_process` {pid, startedAt, action}: "kill" or "force" after every check, the scanned
// start ticks of the identity among them.
std::expected<void, std::string> control_process(app::Services& services, std::uint32_t pid,
                                                 std::optional<std::uint64_t> started_at, std::string_view action);

// `reveal_executable` {pid, startedAt}: opens the directory that holds the executable.
std::expected<void, std::string> reveal_executable(std::uint32_t pid, std::optional<std::uint64_t> started_at);

void register_process_commands(app::CommandTable& table);

}  // namespace kelvane::commands
