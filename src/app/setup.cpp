#include "app/setup.hpp"

#include <fmt/format.h>

#include "app/services.hpp"
#include "app/shell_snippet.hpp"
#include "base/files.hpp"
#include "projects/engine.hpp"
#include "records/port_entry_json.hpp"

namespace kelvane::app {

std::string setup_failure_text(std::string_view description) {
  return fmt::format("Failed to setup app: error encountered during setup hook: {}", description);
}

std::expected<void, std::string> register_scanner(AppState& state) {
  if (!state.manage(std::make_shared<SharedScanner>()))
    return std::unexpected(fmt::format("state for type '{}' is already being managed", "kelvane::ports::scanner::Scanner"));
  return {};
}

std::expected<AppPaths, std::string> run_setup(AppState& state, EventSink& events) {
  AppPaths paths;

  // 1. The application-data directory, private, before anything opens a file in it.
  //    A directory that cannot be created is no reason to stop: each service reports
  //    its own storage error when it cannot open its file.
  auto data_dir = resolve_data_dir();
  if (!data_dir) return std::unexpected(data_dir.error());
  paths.data_dir = *data_dir;
  (void)base::create_private_dir(paths.data_dir);
  state.manage(std::make_shared<SharedTimeline>(std::in_place, paths.data_dir / "port-timeline.sqlite"));

  // 2. The project engine on data_dir / "recent-projects.json"; its resolved batches go
  //    to the page as "projects-resolved" through `events`.
  std::shared_ptr<projects::ProjectEngine> engine;
  try {
    engine = projects::ProjectEngine::create(paths.data_dir / "recent-projects.json");
  } catch (const std::exception& error) {
    return std::unexpected(fmt::format("The project engine could not start: {}", error.what()));
  }
  engine->on_enriched([&events](std::vector<records::PortEntry> batch) {
    try {
      events.emit("projects-resolved", records::to_json_text(batch));
    } catch (...) {
      // A batch the page cannot receive is dropped; the next pass sends a newer one.
    }
  });
  state.manage(engine);

  // 3. The scanner registered before the set-up step.
  auto scanner = state.require<SharedScanner>("scanner", "setup");
  if (!scanner) return std::unexpected(scanner.error());

  // 4-6. The shell set-up snippet from the executable and the shell integration script.
  auto executable = running_executable();
  if (!executable) return std::unexpected(executable.error());
  paths.executable = *executable;
  auto resources = resolve_resource_dir(paths.executable);
  if (!resources) return std::unexpected(resources.error());
  paths.resource_dir = *resources;
  const auto script = paths.resource_dir / "shell" / "kelvane.sh";
  state.manage(std::make_shared<ShellSetup>(ShellSetup{shell_setup_snippet(paths.executable.native(), script.native())}));

  // 7. The recovery service joins here on data_dir / "port-timeline.sqlite" with the
  //    scanner and the project engine.
  // 8-11. The conflict engine joins here with the scanner and the snippet, its recovery
  //    slot filled before it is shared, then its capture socket and maintenance thread.
  return paths;
}

void run_exit_handler(AppState& state) {
  // A poisoned timeline lock is left alone.
  if (auto timeline = state.get<SharedTimeline>()) {
    if (auto locked = timeline->lock()) (*locked)->pause(timeline::kReasonClosed);
  }
}

}  // namespace kelvane::app
