#pragma once
// The conflict autopilot's commands: the snapshot the page polls (with cached projects attached
// to each conflict's owner and listener once the engine's locks are released), switching it on
// and off, and the user's action on one conflict. Each runs as one blocking task.
#include "app/dispatch.hpp"

namespace kelvane::commands {

void register_autopilot_commands(app::CommandTable& table);

}  // namespace kelvane::commands
