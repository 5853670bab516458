#pragma once
// The project commands: the recent-projects list (snapshot, refresh of the caches, pin,
// forget, refresh of one project) and the project actions with the installed applications.
#include "app/dispatch.hpp"

namespace kelvane::commands {

void register_project_commands(app::CommandTable& table);

}  // namespace kelvane::commands
