#include "app/setup.hpp"

#include <system_error>

#include <fmt/format.h>

#include "app/shell_snippet.hpp"
#include "autopilot/engine.hpp"
#include "autopilot/ipc_server.hpp"
#include "base/files.hpp"
#include "projects/recent_file.hpp"
#include "recovery/launch_ancestry.hpp"
#include "timeline/ancestry.hpp"

namespace kelvane::app {
namespace {

namespace fs = std::filesystem;

// The timeline reads the ancestry of owners new to it; the recovery service, set later, has read
// most of them moments before in the same scan, so its cache is asked first, and it masks the
// secrets of the launches it recorded in that line. Without a data directory of our own it keeps
// no history.
void start_timeline(Services& services, const AppPaths& paths) {
  if (paths.data_refused) {
    services.timeline.set(std::make_shared<SharedTimeline>(
        std::in_place, timeline::NoHistory{fmt::format("{}: {}", timeline::kHistoryUnavailable, *paths.data_refused)}));
    return;
  }
  timeline::AncestryLookup ancestry = [&services](const records::PortEntry& owner) {
    if (auto recovery = services.recovery.get()) return recovery::timeline_ancestry(*recovery, owner);
    return timeline::ancestry::ancestors(owner);
  };
  services.timeline.set(std::make_shared<SharedTimeline>(std::in_place, paths.data_dir / "port-timeline.sqlite",
                                                         timeline::TimelineClock::system(), std::move(ancestry)));
}

// The project engine on its recent-projects file; its resolved batches go to the page as
// "projects-resolved" through `events`.
std::expected<void, std::string> start_project_engine(Services& services, const AppPaths& paths,
                                                      EventSink& events) {
  std::shared_ptr<projects::ProjectEngine> engine;
  try {
    engine = paths.data_refused
                 ? projects::ProjectEngine::create_unsaved(projects::recent_file::kUnavailablePrefix + *paths.data_refused)
                 : projects::ProjectEngine::create(paths.data_dir / "recent-projects.json");
  } catch (const std::exception& error) {
    return std::unexpected(fmt::format("The project engine could not start: {}", error.what()));
  }
  engine->on_enriched([&events, texts = services.entry_texts](std::vector<records::PortEntry> batch) {
    try {
      // Most of a batch is as the last reply wrote it: those entries' texts are reused.
      events.emit("projects-resolved", texts->write(batch));
    } catch (...) {
      // A batch the page cannot receive is dropped; the next pass sends a newer one.
    }
  });
  services.projects.set(std::move(engine));
  return {};
}

// The shell set-up snippet, from the running executable and the shell integration script in
// the resource directory; fills in both paths.
std::expected<void, std::string> start_shell_setup(Services& services, AppPaths& paths) {
  auto executable = running_executable();
  if (!executable) return std::unexpected(executable.error());
  paths.executable = *executable;
  auto resources = resolve_resource_dir(paths.executable);
  if (!resources) return std::unexpected(resources.error());
  paths.resource_dir = *resources;
  const auto script = paths.resource_dir / "shell" / "kelvane.sh";
  services.shell_setup.set(
      std::make_shared<ShellSetup>(ShellSetup{shell_setup_snippet(paths.executable.native(), script.native())}));
  return {};
}

// The recovery service on the timeline's history file, with the scanner and the project engine.
// It never fails: a store it cannot open becomes its storage error.
void start_recovery(Services& services, const fs::path& data_dir, std::shared_ptr<SharedScanner> scanner) {
  services.recovery.set(
      recovery::Recovery::create(data_dir / "port-timeline.sqlite", std::move(scanner), services.projects.get()));
}

// The conflict engine with the recovery service (if any) in its slot before anything else can reach
// it; its capture socket, whose failure to start becomes the engine's connection error; its
// maintenance thread; then the engine is set, last of the services.
void start_autopilot(Services& services, const AppPaths& paths, std::shared_ptr<SharedScanner> scanner) {
  const auto shell = services.shell_setup.get();
  auto engine = autopilot::Autopilot::create(std::move(scanner), shell ? shell->snippet : std::string(),
                                             services.recovery.get());
  auto server = autopilot::ipc::start_in(paths.capture_base.native(), engine);
  if (server)
    services.capture_server.set(std::shared_ptr<autopilot::ipc::CaptureServer>(std::move(*server)));
  else
    engine->set_connection_error(std::move(server.error()));
  autopilot::Autopilot::start_maintenance(engine);
  services.autopilot.set(std::move(engine));
}

}  // namespace

std::string setup_failure_text(std::string_view description) {
  return fmt::format("Failed to setup app: error encountered during setup hook: {}", description);
}

std::expected<void, std::string> register_scanner(Services& services) {
  if (!services.scanner.set(std::make_shared<SharedScanner>()))
    return std::unexpected(fmt::format("state for type '{}' is already being managed", "kelvane::ports::scanner::Scanner"));
  return {};
}

std::expected<AppPaths, std::string> run_setup(Services& services, EventSink& events,
                                               const fs::path& capture_base) {
  AppPaths paths;
  paths.capture_base = capture_base;
  auto data_dir = resolve_data_dir();
  if (!data_dir) return std::unexpected(data_dir.error());
  paths.data_dir = *data_dir;
  // Made private before anything opens a file in it. A directory that cannot be made ours (one
  // of another user's, say) is no reason to stop: nothing is kept in it, and scans go on without
  // history or recent projects.
  if (auto claimed = base::claim_private_dir(paths.data_dir); !claimed) paths.data_refused = claimed.error();

  start_timeline(services, paths);
  if (auto started = start_project_engine(services, paths, events); !started)
    return std::unexpected(started.error());

  // The scanner, set before the set-up step, for the services below that scan.
  auto scanner = services.scanner.require("setup");
  if (!scanner) return std::unexpected(scanner.error());

  if (auto started = start_shell_setup(services, paths); !started) return std::unexpected(started.error());

  // Its store is the history file and its logs live beside it. Where no directory could be made
  // it starts with its own storage error; in a directory that is there but not ours (another
  // user's) it must not open anything, so there is no recovery service and its commands say so.
  std::error_code ignored;
  if (!paths.data_refused || !fs::is_directory(paths.data_dir, ignored))
    start_recovery(services, paths.data_dir, *scanner);
  try {
    start_autopilot(services, paths, *scanner);
  } catch (const std::system_error&) {
    return std::unexpected(std::string("failed to spawn thread"));
  }
  return paths;
}

void run_exit_handler(Services& services) {
  // A poisoned timeline lock is left alone.
  if (auto timeline = services.timeline.get()) {
    if (auto locked = timeline->lock()) (*locked)->pause(timeline::kReasonClosed);
  }
}

}  // namespace kelvane::app
