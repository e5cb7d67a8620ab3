#pragma once

// FirstResult<T>: a one-shot slot that the first of several racing tasks fills.
//
//   auto slot = std::make_shared<FirstResult<std::optional<Error>>>();
//   slot->settle(std::nullopt);                 // the first settle decides; later ones are ignored
//   std::optional<Error> r = co_await slot->wait();
//
// - settle(v): fills the slot when it is empty and resumes the waiting task with v; does nothing
//   once the slot is settled. Any thread or task; never suspends.
// - wait(): gives the settled value, at once when the slot is settled, otherwise after the first
//   settle. Inside a task only; it cannot fail and is not cancellable (a cancelled task keeps
//   waiting until the slot is settled).
// - T may itself be optional: settled with an absent value is settled (the firmware update's
//   watchdog settles its slot so), and differs from not settled.
// - The kit waits on a slot from one task; should several tasks wait, every one of them gets the
//   value (a choice of this implementation).
// - Owned by std::shared_ptr (precondition of wait()): a waiting task holds the slot until it
//   resumes. Waiters are resumed after the mutex is released; resuming queues the waiting task
//   on its runtime and never runs it inline.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/Precondition.h"
#include "platform/async/Continuation.h"
#include "platform/async/Task.h"

namespace moxell {

template <class T>
class FirstResult : public std::enable_shared_from_this<FirstResult<T>> {
 public:
  FirstResult() = default;
  FirstResult(const FirstResult&) = delete;
  FirstResult& operator=(const FirstResult&) = delete;

  void settle(T value) {
    std::vector<async::Continuation<T>> waiters;
    {
      std::lock_guard lock(mutex_);
      if (settled_) return;
      settled_.emplace(std::move(value));
      waiters.swap(waiters_);
    }
    // settled_ never changes again, so reading it unlocked is safe.
    for (const async::Continuation<T>& waiter : waiters) waiter.resume(T(*settled_));
  }

  async::Task<T> wait() {
    std::shared_ptr<FirstResult> self = this->weak_from_this().lock();
    MOXELL_PRECONDITION(self != nullptr, "FirstResult::wait needs the slot owned by a shared_ptr");
    return waitOn(std::move(self));
  }

 private:
  static async::Task<T> waitOn(std::shared_ptr<FirstResult> self) {
    std::optional<T> now;
    {
      std::lock_guard lock(self->mutex_);
      now = self->settled_;
    }
    if (now) co_return std::move(*now);
    FirstResult* slot = self.get();
    auto enqueue = [slot](async::Continuation<T> waiter) {
      std::unique_lock lock(slot->mutex_);
      if (!slot->settled_) {
        slot->waiters_.push_back(std::move(waiter));
        return;
      }
      T now(*slot->settled_);
      lock.unlock();
      waiter.resume(std::move(now));
    };
    T result = co_await async::withContinuation<T>(enqueue);
    co_return result;
  }

  std::mutex mutex_;
  std::optional<T> settled_;
  std::vector<async::Continuation<T>> waiters_;
};

}  // namespace moxell
