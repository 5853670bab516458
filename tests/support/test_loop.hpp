#pragma once
// An event loop of its own for tests of code that posts to the application's event loop,
// and a helper that sends one command through a dispatcher and waits for its answer.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/dispatch.hpp"

namespace kelvane::testing {

class TestLoop final : public app::MainLoop {
 public:
  TestLoop();
  ~TestLoop() override;
  void post(std::function<void()> task) override;
  std::thread::id thread_id() const { return thread_.get_id(); }
  bool on_loop_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

struct Answer {
  app::Reply reply;
  bool on_loop_thread = false;
  int count = 0;  // answers received for the call
};

// Sends one call and waits up to `timeout` for its answer; nullopt when none came.
std::optional<Answer> call(app::Dispatcher& dispatcher, TestLoop& loop, std::string name,
                           nlohmann::json args = nlohmann::json::object(),
                           std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace kelvane::testing
