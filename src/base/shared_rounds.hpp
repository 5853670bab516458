#pragma once
// SharedRounds<T>: one piece of work done for many concurrent callers at once. At most one round
// runs at a time; callers that arrive while it runs wait for the next round, which starts after
// they arrived and answers all of them with the same result. So no caller gets a result older than
// its call, and a burst of callers costs two rounds, not one per caller.
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

namespace kelvane::base {

template <class T>
class SharedRounds {
 public:
  // The result of a round that started after this call; an exception of the work reaches every
  // caller of that round.
  std::shared_ptr<const T> run(const std::function<T()>& work) {
    std::unique_lock lock(mutex_);
    if (!next_) next_ = std::make_shared<Round>();
    const std::shared_ptr<Round> mine = next_;
    while (!mine->done) {
      if (running_ || next_ != mine) {
        ended_.wait(lock);
        continue;
      }
      // This caller runs the round; whoever arrives from now on waits for the next one.
      next_.reset();
      running_ = true;
      lock.unlock();
      std::shared_ptr<const T> result;
      std::exception_ptr failure;
      try {
        result = std::make_shared<const T>(work());
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      mine->result = std::move(result);
      mine->failure = failure;
      mine->done = true;
      running_ = false;
      ended_.notify_all();
    }
    if (mine->failure) std::rethrow_exception(mine->failure);
    return mine->result;
  }

 private:
  struct Round {
    bool done = false;
    std::shared_ptr<const T> result;
    std::exception_ptr failure;
  };

  std::mutex mutex_;
  std::condition_variable ended_;
  bool running_ = false;
  std::shared_ptr<Round> next_;  // the round callers join; not started yet
};

}  // namespace kelvane::base
