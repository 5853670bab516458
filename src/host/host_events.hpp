#pragma once
// Events for the page, from any thread, delivered on the main thread through the window.
#include "app/main_loop.hpp"
#include "host/app_window.hpp"

namespace kelvane::host {

class HostEvents final : public app::EventSink {
 public:
  HostEvents(app::MainLoop& loop, AppWindow& window) : loop_(loop), window_(window) {}
  void emit(std::string_view name, std::string payload_json) override {
    loop_.post([this, name = std::string(name), payload = std::move(payload_json)] { window_.emit(name, payload); });
  }

 private:
  app::MainLoop& loop_;
  AppWindow& window_;
};

}  // namespace kelvane::host
