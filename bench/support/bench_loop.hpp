#pragma once
// An event loop on its own thread, standing in for the window's main loop in benchmarks that
// send commands through the dispatcher.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "app/main_loop.hpp"

namespace kelvane::bench {

class BenchLoop final : public kelvane::app::MainLoop {
 public:
  BenchLoop() : thread_([this] { run(); }) {}
  ~BenchLoop() override {
    post({});
    thread_.join();
  }
  void post(std::function<void()> task) override {
    std::unique_lock lock(mutex_);
    tasks_.push_back(std::move(task));
    wake_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return !tasks_.empty(); });
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      if (!task) return;
      lock.unlock();
      task();
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::thread thread_;
};

}  // namespace kelvane::bench
