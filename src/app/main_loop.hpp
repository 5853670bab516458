#pragma once
// The event-loop thread, seen from the rest of the application: a place to post work to.
// The desktop host posts into the GTK main context; tests and the loopback bridge use
// their own loop thread.
#include <functional>
#include <string>
#include <string_view>

namespace kelvane::app {

class MainLoop {
 public:
  virtual ~MainLoop() = default;
  // Runs `task` on the event-loop thread; from that thread itself it may run at once.
  // Safe to call from any thread.
  virtual void post(std::function<void()> task) = 0;
};

// Delivers a named event with a JSON payload to every page. Safe to call from any thread;
// a delivery that fails is dropped.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view name, std::string payload_json) = 0;
};

}  // namespace kelvane::app
