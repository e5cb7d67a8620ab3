#include "ble/AsyncSemaphore.h"

#include <utility>

#include "platform/Precondition.h"

namespace moxell {

AsyncSemaphore::AsyncSemaphore(std::int64_t permits) : permits_(permits) {
  MOXELL_PRECONDITION(permits >= 0, "a semaphore starts with zero or more permits");
}

async::Task<void> AsyncSemaphore::wait() {
  {
    std::lock_guard lock(mutex_);
    if (permits_ > 0) {
      --permits_;
      co_return;
    }
  }
  // A signal() may have come between the check above and this enqueue: check again under the
  // mutex, and take the permit at once when one was given back meanwhile.
  auto enqueue = [this](async::Continuation<void> waiter) {
    std::unique_lock lock(mutex_);
    if (permits_ > 0) {
      --permits_;
      lock.unlock();
      waiter.resume();
      return;
    }
    waiters_.push_back(std::move(waiter));
  };
  co_await async::withContinuation<void>(enqueue);
}

void AsyncSemaphore::signal() {
  async::Continuation<void> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      ++permits_;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next.resume();
}

std::int64_t AsyncSemaphore::permits() const {
  std::lock_guard lock(mutex_);
  return permits_;
}

std::size_t AsyncSemaphore::waiterCount() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace moxell
