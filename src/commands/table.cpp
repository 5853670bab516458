#include "commands/table.hpp"

#include "commands/ports.hpp"
#include "commands/processes.hpp"
#include "commands/projects.hpp"
#include "commands/timeline.hpp"

namespace kelvane::commands {

app::CommandTable command_table() {
  app::CommandTable table;
  register_port_commands(table);
  register_process_commands(table);
  register_timeline_commands(table);
  register_project_commands(table);
  // Command recovery adds register_recovery_commands (commands/recovery.cpp) here, and the
  // conflict autopilot register_autopilot_commands (commands/autopilot.cpp).
  return table;
}

}  // namespace kelvane::commands
