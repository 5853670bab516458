#pragma once
// Start-up of the application's services: the socket scanner first, then the set-up step,
// which runs once on the event-loop thread before any command is dispatched, and the exit
// handler, which runs once when the event loop has ended.
#include <expected>
#include <string>

#include "app/main_loop.hpp"
#include "app/paths.hpp"
#include "app/services.hpp"

namespace kelvane::app {

// Creates the socket scanner behind its lock and sets it. Fails only if a scanner is set
// already: "state for type '{}' is already being managed".
std::expected<void, std::string> register_scanner(Services& services);

// The set-up step. Fails only when the application-data directory, the running executable
// or the resource directory cannot be resolved; the error is the bare description.
// `events` receives "projects-resolved" from the project worker. The capture socket is served
// under `capture_base` (the product's is AppPaths' default, /tmp).
std::expected<AppPaths, std::string> run_setup(Services& services, EventSink& events,
                                               const std::filesystem::path& capture_base);

// "Failed to setup app: error encountered during setup hook: {}"
std::string setup_failure_text(std::string_view description);

// Run once after the event loop ended: pauses the timeline ("Kelvane closed") unless its
// lock is poisoned. Nothing else is stopped.
void run_exit_handler(Services& services);

}  // namespace kelvane::app
