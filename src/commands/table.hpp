#pragma once
// The application's command table: every command that exists so far, under its exact name.
#include "app/dispatch.hpp"

namespace kelvane::commands {

app::CommandTable command_table();

}  // namespace kelvane::commands
