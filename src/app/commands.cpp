#include "app/commands.hpp"

#include "commands/ports.hpp"

namespace kelvane::app {

CommandTable command_table() {
  CommandTable table;
  commands::register_port_commands(table);
  // control_process and reveal_executable, then the project, timeline, recovery and
  // autopilot commands register here as their areas land.
  return table;
}

}  // namespace kelvane::app
