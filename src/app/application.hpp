#pragma once
// The one start-up wiring of the application: its services, the blocking pool and the
// dispatcher over the command table, the set-up step and the exit handler. The desktop
// window, the loopback test bridge and the dispatch benchmark each bring what is their own:
// the event loop, the command table (the application's, plus any test-only commands) and the
// clipboard that the page's writeText reaches.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/blocking_pool.hpp"
#include "app/dispatch.hpp"
#include "app/main_loop.hpp"
#include "app/paths.hpp"
#include "app/services.hpp"

namespace kelvane::app {

// Puts text on the clipboard, or answers why it could not.
using ClipboardWriter = std::function<std::expected<void, std::string>(const std::string& text)>;

class Application {
 public:
  // Sets the socket scanner and builds the dispatcher over `table`. With a `clipboard`, the
  // table also answers the clipboard write of the page's bridge. `loop` must outlive the
  // application.
  static std::expected<std::unique_ptr<Application>, std::string> start(MainLoop& loop, CommandTable table,
                                                                        ClipboardWriter clipboard = {});
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;
  // Stops the project engine's worker, a detached thread that would otherwise go on using the
  // set-up step's event sink and the program's statics: once this returns, it touches neither.
  ~Application();

  Services& services() { return services_; }
  Dispatcher& dispatcher() { return dispatcher_; }

  // The set-up step, once, on the event-loop thread, before the page can send a command; the
  // capture socket under the product's base, or under `capture_base` (tests and harnesses).
  std::expected<AppPaths, std::string> setup(EventSink& events);
  std::expected<AppPaths, std::string> setup(EventSink& events, const std::filesystem::path& capture_base);

  // The exit handler, once, after the event loop ended.
  void exit();

 private:
  Application(MainLoop& loop, CommandTable table);

  Services services_;
  BlockingPool pool_;
  Dispatcher dispatcher_;
};

}  // namespace kelvane::app
