#pragma once

// Mailbox<T>: a first-in-first-out queue with a single consumer that can wait for the next
// element, and an expiry that releases a waiting consumer with nothing.
//
//   auto box = std::make_shared<Mailbox<OtaSignal>>();
//   box->put(signal);                                   // any thread or task, never suspends
//   std::optional<OtaSignal> s = co_await box->take();  // absent once expired and empty
//   box->expire();                                      // e.g. from a time-out task
//
// - put(x): hands x to the waiting consumer, or queues it. It ignores the expiry: an element put
//   after expire() is queued and delivered by the next take().
// - take(): the oldest queued element; absent when none is queued and the mailbox is expired;
//   otherwise it suspends until the next put() (that element) or expire() (absent). Inside a
//   task only; it cannot fail and is not cancellable.
// - expire(): marks the mailbox expired and releases a waiting consumer with absent.
//   clearExpired(): marks it open again. Queued elements survive both.
// - One consumer: take() is awaited by one task at a time; a second take() while one waits stops
//   the program (precondition).
// - Owned by std::shared_ptr (precondition of take()): a waiting consumer holds the mailbox until
//   it resumes. The consumer is resumed after the mutex is released; resuming queues its task on
//   its runtime and never runs it inline.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/Precondition.h"
#include "platform/async/Continuation.h"
#include "platform/async/Task.h"

namespace moxell {

template <class T>
class Mailbox : public std::enable_shared_from_this<Mailbox<T>> {
 public:
  Mailbox() = default;
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  void put(T element) {
    async::Continuation<std::optional<T>> waiter;
    {
      std::lock_guard lock(mutex_);
      if (!waiter_) {
        queue_.push_back(std::move(element));
        return;
      }
      waiter = std::exchange(waiter_, {});
    }
    waiter.resume(std::optional<T>(std::move(element)));
  }

  async::Task<std::optional<T>> take() {
    std::shared_ptr<Mailbox> self = this->weak_from_this().lock();
    MOXELL_PRECONDITION(self != nullptr, "Mailbox::take needs the mailbox owned by a shared_ptr");
    return takeFrom(std::move(self));
  }

  void expire() {
    async::Continuation<std::optional<T>> waiter;
    {
      std::lock_guard lock(mutex_);
      expired_ = true;
      waiter = std::exchange(waiter_, {});
    }
    if (waiter) waiter.resume(std::optional<T>());
  }

  void clearExpired() {
    std::lock_guard lock(mutex_);
    expired_ = false;
  }

 private:
  // Under the mutex: the element or end that a take() gets now, or nothing when it must wait.
  std::optional<std::optional<T>> pollLocked() {
    if (!queue_.empty()) {
      std::optional<T> front(std::move(queue_.front()));
      queue_.pop_front();
      return front;
    }
    // The end, an empty element built in place: g++ 12 at -O2 takes a copied empty temporary
    // for an uninitialised one (-Wmaybe-uninitialized).
    if (expired_) return std::optional<std::optional<T>>(std::in_place);
    return std::nullopt;
  }

  static async::Task<std::optional<T>> takeFrom(std::shared_ptr<Mailbox> self) {
    std::optional<std::optional<T>> now;
    {
      std::lock_guard lock(self->mutex_);
      MOXELL_PRECONDITION(!self->waiter_, "a mailbox has one consumer: take() by one task at a time");
      now = self->pollLocked();
    }
    if (now) co_return std::move(*now);
    Mailbox* box = self.get();
    auto enqueue = [box](async::Continuation<std::optional<T>> waiter) {
      std::unique_lock lock(box->mutex_);
      MOXELL_PRECONDITION(!box->waiter_, "a mailbox has one consumer: take() by one task at a time");
      std::optional<std::optional<T>> now = box->pollLocked();
      if (!now) {
        box->waiter_ = std::move(waiter);
        return;
      }
      lock.unlock();
      waiter.resume(std::move(*now));
    };
    std::optional<T> result = co_await async::withContinuation<std::optional<T>>(enqueue);
    co_return result;
  }

  std::mutex mutex_;
  std::deque<T> queue_;
  async::Continuation<std::optional<T>> waiter_;
  bool expired_ = false;
};

}  // namespace moxell
