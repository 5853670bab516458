/*
 * Builds the command table by passing one local table through each area's register function in
 * turn, so an area whose function is not called here adds no commands to it.
 */
#include "commands/table.hpp"

#include "commands/autopilot.hpp"
#include "commands/ports.hpp"
#include "commands/processes.hpp"
#include "commands/projects.hpp"
#include "commands/recovery.hpp"
#include "commands/timeline.hpp"

namespace kelvane::commands {

app::CommandTable command_table() {
  app::CommandTable table;
  register_port_commands(table);
  register_process_commands(table);
  register_timeline_commands(table);
  register_project_commands(table);
  register_recovery_commands(table);
  register_autopilot_commands(table);
  return table;
}

}  // namespace kelvane::commands
