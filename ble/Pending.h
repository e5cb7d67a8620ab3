#pragma once

// Pending<T>: a one-shot completion slot for one platform request.
//
//   auto pending = std::make_shared<Pending<Bytes>>();
//   auto send = [&] {                       // runs inside the suspension, after arming
//     publish(pending);                     // where the answer callback finds it
//     queue.asyncAfter(kTimeoutNs, [pending] { pending->fail(MoxellError::timeout("read")); });
//     peripheral->readValue(characteristic);
//   };
//   Bytes value = co_await pending->suspend(send);
//
// An operation creates one, parks its suspended task in it, and then the answer callback, a
// delayed time-out block and the disconnection handling race to complete it: the first
// resume()/fail() after arming takes effect, every later one does nothing.
//
// - States: created (nothing parked) -> armed (suspend() parked the task) -> completed. A
//   completion while still created is dropped, and the task that arms later waits for a later
//   completion. Nothing leaves completed; a Pending is never reused.
// - suspend(start): inside a task only, once. Suspends the calling task, arms the slot with it and
//   then calls start() on the same thread, still inside the suspension, so whatever start()
//   publishes can only ever find an armed slot. start() must not throw. The task resumes (queued
//   on its runtime, never inline) with the value of resume(), or throws the Error given to fail().
//   Not cancellable.
// - resume(value) / resume() / fail(error): any thread or task, never suspend. The parked task is
//   resumed after the slot's mutex is released.
//
// Held by std::shared_ptr: the operation, the time-out block and the table entry that reference
// it share it.

#include <mutex>
#include <type_traits>
#include <utility>

#include "core/support/Error.h"
#include "platform/async/Continuation.h"

namespace moxell {

template <class T = void>
class Pending {
 public:
  Pending() = default;
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;

  template <class Start>
  auto suspend(Start& start) {
    auto armThenStart = [this, &start](async::Continuation<T> cont) {
      {
        std::lock_guard lock(mutex_);
        cont_ = std::move(cont);
      }
      start();
    };
    return async::withContinuation<T>(std::move(armThenStart));
  }

  template <class U = T>
    requires(!std::is_void_v<T> && std::is_convertible_v<U &&, T>)
  void resume(U&& value) {
    if (async::Continuation<T> cont = take()) cont.resume(std::forward<U>(value));
  }

  void resume()
    requires std::is_void_v<T>
  {
    if (async::Continuation<T> cont = take()) cont.resume();
  }

  void fail(Error error) {
    if (async::Continuation<T> cont = take()) cont.resumeThrowing(std::move(error));
  }

 private:
  async::Continuation<T> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(cont_, {});
  }

  std::mutex mutex_;
  async::Continuation<T> cont_;  // present from arming until the first completion
};

}  // namespace moxell
