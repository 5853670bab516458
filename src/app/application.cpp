/*
 * Builds the application around one shared set of services: `start` completes the command table
 * before the dispatcher takes it over, `setup` then prepares the services, and `exit` and the
 * destructor wind them down.
 */
#include "app/application.hpp"

#include "app/bridge_shim.hpp"
#include "app/setup.hpp"

namespace kelvane::app {

Application::Application(MainLoop& loop, CommandTable table)
    : dispatcher_(services_, std::move(table), loop, pool_) {}

std::expected<std::unique_ptr<Application>, std::string> Application::start(MainLoop& loop, CommandTable table,
                                                                             ClipboardWriter clipboard) {
  // An empty writer adds no clipboard command.
  if (clipboard) {
    // Synchronous: the host's clipboard belongs to the event-loop thread.
    table.add_sync(std::string(kClipboardWriteCommand),
                   [clipboard = std::move(clipboard)](const Args& args, Services&) -> Reply {
                     auto read = args.read<std::string>("text");
                     if (!read) return std::unexpected(read.error());
                     return null_reply(clipboard(std::get<0>(*read)));
                   });
  }
  std::unique_ptr<Application> application(new Application(loop, std::move(table)));
  // A failure here destroys the application on return, so the destructor also runs on one that was
  // never set up.
  if (auto registered = register_scanner(application->services_); !registered)
    return std::unexpected(registered.error());
  return application;
}

Application::~Application() {
  // Runs while `dispatcher_` and `pool_` still exist, since members are destroyed after this body.
  if (auto engine = services_.projects.get()) engine->stop();
}

std::expected<AppPaths, std::string> Application::setup(EventSink& events) {
  return run_setup(services_, events, AppPaths{}.capture_base);
}

std::expected<AppPaths, std::string> Application::setup(EventSink& events, const std::filesystem::path& capture_base) {
  return run_setup(services_, events, capture_base);
}

// The destructor does not run this handler, so the owner has to call it.
void Application::exit() { run_exit_handler(services_); }

}  // namespace kelvane::app
