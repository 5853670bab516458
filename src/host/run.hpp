#pragma once
// The desktop application.
namespace kelvane::host {

// Starts the window and runs the event loop; ends the process when the loop stops.
// Returns only with a start-up failure's exit status (101).
int run();

}  // namespace kelvane::host
