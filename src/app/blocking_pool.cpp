/*
 * Runs queued jobs on threads started on demand. submit queues a job and may add a worker; a
 * worker loops in work until it has idled too long or the pool stops, and a later submit or the
 * destructor joins it. One mutex guards the queue, the worker list and the counters, and it is
 * released while a job runs or a thread is joined.
 */
#include "app/blocking_pool.hpp"

#include <system_error>

#include <fmt/format.h>

namespace kelvane::app {

BlockingPool::BlockingPool(std::size_t cap, std::chrono::milliseconds idle_retire)
    : cap_(cap == 0 ? 1 : cap), idle_retire_(idle_retire) {}

// Jobs still queued are dropped unrun; running ones finish before the joins return. Once
// `stopping_` is set a worker no longer writes to its list node, so the list can be joined without
// the lock.
BlockingPool::~BlockingPool() {
  std::list<Worker> all;
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    queue_.clear();
    wake_.notify_all();
    all.swap(workers_);
  }
  for (auto& worker : all)
    if (worker.thread.joinable()) worker.thread.join();
}

std::size_t BlockingPool::workers() const {
  std::unique_lock lock(mutex_);
  return live_;
}

void BlockingPool::reap_finished_locked(std::unique_lock<std::mutex>& lock) {
  std::list<Worker> finished;
  for (auto it = workers_.begin(); it != workers_.end();) {
    auto next = std::next(it);
    if (it->finished) finished.splice(finished.end(), workers_, it);
    it = next;
  }
  if (finished.empty()) return;
  // Other threads may change the pool during the joins, which is why submit reaps before it queues
  // its job.
  lock.unlock();
  for (auto& worker : finished) worker.thread.join();
  lock.lock();
}

std::expected<void, std::string> BlockingPool::submit(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  reap_finished_locked(lock);
  queue_.push_back(std::move(job));
  // Every queued job beyond the idle workers gets a worker of its own, up to the cap.
  if (queue_.size() > idle_ && live_ < cap_) {
    auto self = workers_.emplace(workers_.end());
    try {
      // The new thread waits for the mutex held here, so `thread` and `live_` are set before it
      // takes a job.
      self->thread = std::thread([this, self] { work(self); });
      ++live_;
    } catch (const std::system_error& error) {
      workers_.erase(self);
      // While other workers live, the job stays queued for one of them. With none it is taken
      // back; it is still the last entry, as the lock was held since the push.
      if (live_ == 0) {
        queue_.pop_back();
        return std::unexpected(fmt::format("Unable to start a worker thread: {}", error.what()));
      }
    }
  }
  wake_.notify_one();
  return {};
}

void BlockingPool::work(std::list<Worker>::iterator self) {
  std::unique_lock lock(mutex_);
  while (true) {
    while (queue_.empty() && !stopping_) {
      ++idle_;
      // False only when the idle time ran out with no job and no stop; the worker then retires.
      const bool woken = wake_.wait_for(lock, idle_retire_, [this] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woken) break;
    }
    if (stopping_ || queue_.empty()) break;
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      // Jobs handle their own failures; nothing may leave a thread body.
    }
    // Destroys the job's captures before locking again, so a destructor among them that calls
    // submit does not deadlock.
    job = nullptr;
    lock.lock();
  }
  --live_;
  if (!stopping_) self->finished = true;
}

}  // namespace kelvane::app
