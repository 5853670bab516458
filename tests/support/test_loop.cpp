/*
 * Runs posted tasks one at a time on a thread of its own, and sends a dispatcher call whose answer
 * the calling thread waits for. The mutex guards the queue and the stop flag, and the condition
 * variable wakes the thread for either.
 */
#include "support/test_loop.hpp"

#include <atomic>
#include <memory>

namespace kelvane::testing {

TestLoop::TestLoop()
    : thread_([this] {
        std::unique_lock lock(mutex_);
        while (true) {
          wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
          // Woken with an empty queue means stopping, so tasks queued before the destructor still
          // run.
          if (tasks_.empty()) return;
          auto task = std::move(tasks_.front());
          tasks_.pop_front();
          // Unlocked while the task runs, so that other threads can post meanwhile.
          lock.unlock();
          // An exception leaving the thread's function would end the whole program.
          try {
            task();
          } catch (...) {
          }
          lock.lock();
        }
      }) {}

TestLoop::~TestLoop() {
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void TestLoop::post(std::function<void()> task) {
  // A task posted from the loop itself runs at once, ahead of those already queued.
  if (on_loop_thread()) {
    task();
    return;
  }
  {
    std::unique_lock lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

std::optional<Answer> call(app::Dispatcher& dispatcher, TestLoop& loop, std::string name, nlohmann::json args,
                           std::chrono::milliseconds timeout) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Answer> answer;
    int count = 0;
  };
  // Shared with the callback, so an answer that comes after the timeout still finds its state
  // alive.
  auto shared = std::make_shared<Shared>();
  dispatcher.dispatch(std::move(name), std::move(args), [shared, &loop](app::Reply reply) {
    std::unique_lock lock(shared->mutex);
    ++shared->count;
    if (!shared->answer) shared->answer = Answer{std::move(reply), loop.on_loop_thread(), 0};
    shared->done.notify_all();
  });
  std::unique_lock lock(shared->mutex);
  if (!shared->done.wait_for(lock, timeout, [&] { return shared->answer.has_value(); })) return std::nullopt;
  // Give a second, wrong answer a moment to show up.
  lock.unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  lock.lock();
  Answer answer = *shared->answer;
  // The stored answer carries a count of 0; the real number is filled in here, after the extra
  // wait.
  answer.count = shared->count;
  return answer;
}

}  // namespace kelvane::testing
