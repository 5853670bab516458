#pragma once
// The GTK main context as the application's event loop.
#include "app/main_loop.hpp"

namespace kelvane::host {

class GtkMainLoop final : public app::MainLoop {
 public:
  // From the main thread the task runs at once; from any other thread it is queued.
  void post(std::function<void()> task) override;
};

}  // namespace kelvane::host
