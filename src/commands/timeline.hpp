#pragma once
// The timeline commands of the web interface. The two tree commands use only the process
// table and take no lock of the timeline.
#include "app/dispatch.hpp"

namespace kelvane::commands {

void register_timeline_commands(app::CommandTable& table);

}  // namespace kelvane::commands
