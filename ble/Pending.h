#pragma once

// Pending<T>: a one-shot completion slot for one platform request.
//
//   auto pending = std::make_shared<Pending<Bytes>>();
//   const bluetooth::RequestId request = bluetooth::RequestId::next();
//   auto send = [&] {                       // runs inside the suspension, after arming
//     publish(pending, request);            // where the answer callback finds it
//     queue.asyncAfter(kTimeoutNs, [pending] { pending->fail(MoxellError::timeout("read")); });
//     peripheral->readValue(characteristic, request);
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
//   publishes can only ever find an armed slot. start() must not throw. The task resumes with the
//   value of resume(), or throws the Error given to fail() (on its own thread: the error travels
//   as a value, so no exception object is shared between threads). A completion from another
//   thread queues the task on its runtime; one from inside start() lets it go on once start()
//   returns. Not cancellable.
// - resume(value) / resume() / fail(error): any thread or task, never suspend. The parked task is
//   resumed after the slot's mutex is released.
//
// Held by std::shared_ptr: the operation, the time-out block and the table entry that reference
// it share it.

#include <coroutine>
#include <expected>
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
    auto armThenStart = [this, &start](async::Continuation<Result<T>> cont) {
      {
        std::lock_guard lock(mutex_);
        cont_ = std::move(cont);
      }
      start();
    };
    auto wait = async::withContinuation<Result<T>>(std::move(armThenStart));
    return Awaiter<decltype(wait)>(std::move(wait));
  }

  template <class U = T>
    requires(!std::is_void_v<T> && std::is_convertible_v<U &&, T>)
  void resume(U&& value) {
    if (async::Continuation<Result<T>> cont = take()) cont.resume(Result<T>(std::forward<U>(value)));
  }

  void resume()
    requires std::is_void_v<T>
  {
    if (async::Continuation<Result<T>> cont = take()) cont.resume(Result<T>());
  }

  void fail(Error error) {
    if (async::Continuation<Result<T>> cont = take()) cont.resume(Result<T>(std::unexpected(std::move(error))));
  }

 private:
  // The outcome travels as a value and is thrown on the waiting task's thread: an exception
  // object is never shared between the completing thread and the waiting one.
  template <class Inner>
  class Awaiter {
   public:
    explicit Awaiter(Inner inner) : inner_(std::move(inner)) {}
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> frame) { return inner_.await_suspend(frame); }
    T await_resume() {
      Result<T> outcome = inner_.await_resume();
      if (!outcome) throw std::move(outcome.error());
      if constexpr (!std::is_void_v<T>) return std::move(*outcome);
    }

   private:
    Inner inner_;
  };

  async::Continuation<Result<T>> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(cont_, {});
  }

  std::mutex mutex_;
  async::Continuation<Result<T>> cont_;  // present from arming until the first completion
};

}  // namespace moxell
