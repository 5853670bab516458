#pragma once
// The application's command table: every command that exists so far, under its exact name.
// Each area's commands live in commands/<area>.cpp with one `register_<area>_commands(table)`;
// a command reads its arguments with `Args::read`, takes its services by name from
// `app::Services`, and answers with a reply (synchronous) or a job (asynchronous).
#include "app/dispatch.hpp"

namespace kelvane::commands {

app::CommandTable command_table();

}  // namespace kelvane::commands
