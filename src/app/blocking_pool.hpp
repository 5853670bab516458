#pragma once
// Threads for blocking command work, created on demand up to a cap. A job never waits
// for another job to finish while fewer than `cap` run, so one long recovery never
// starves the next port scan. Idle workers retire after a while.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace kelvane::app {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t cap = 64, std::chrono::milliseconds idle_retire = std::chrono::seconds(10));
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job`; it runs on an idle worker, on a new one while below the cap, or waits
  // for the next free worker. Fails only when no worker exists and none can be started.
  // The job must not throw (callers wrap their work).
  std::expected<void, std::string> submit(std::function<void()> job);

  std::size_t workers() const;

 private:
  struct Worker {
    std::thread thread;
    bool finished = false;
  };
  void work(std::list<Worker>::iterator self);
  void reap_finished_locked(std::unique_lock<std::mutex>& lock);

  const std::size_t cap_;
  const std::chrono::milliseconds idle_retire_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::list<Worker> workers_;
  std::size_t live_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace kelvane::app
