#pragma once

// One-shot continuations: how a task waits for a callback, a reply or another object's signal.
//
//   int v = co_await async::withContinuation<int>([&](async::Continuation<int> c) {
//     std::lock_guard lock(mutex_);
//     waiter_ = std::move(c);            // resumed later, from any thread, after unlocking
//   });
//
// - withContinuation<T>(fn) suspends the current task and calls fn(continuation) at once, on the
//   task's thread, before the suspension takes effect. fn stores the continuation somewhere or
//   resumes it; it must not throw.
// - resume(value) / resume() / resumeThrowing(error): completes the wait. Any thread. The waiting
//   task is queued on its runtime's executor; it never runs inline inside the resume call, so a
//   resumer may hold a mutex while resuming (the rules still ask to resume after unlocking). When
//   fn itself resumes the continuation, the task continues right after fn returns.
// - One-shot: a second resume of the same wait is a precondition failure (abort). A Continuation
//   is copyable; all copies refer to the same wait.
// - Not cancellable: cancelling the waiting task does not end the wait. Code that needs a
//   cancellable wait uses a stream or a sleep.
// - A continuation that is dropped without being resumed leaves its task suspended until the
//   runtime is destroyed. Resuming after the runtime has been destroyed does nothing.

#include <atomic>
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/Precondition.h"
#include "platform/async/BlockPool.h"
#include "platform/async/RuntimeCore.h"

namespace moxell::async {

namespace detail {

template <class T>
struct ContinuationState {
  // 0: the awaiter has not finished suspending; 1: suspended, the resumer queues the task;
  // 2: resumed before the awaiter finished suspending, the awaiter continues by itself.
  std::atomic<int> phase{0};
  std::atomic<bool> resumed{false};
  std::shared_ptr<TaskStateBase> task;
  std::coroutine_handle<> frame;
  std::exception_ptr error;
  struct Empty {};
  [[no_unique_address]] std::conditional_t<std::is_void_v<T>, Empty, std::optional<T>> value;

  void claim() {
    MOXELL_PRECONDITION(!resumed.exchange(true, std::memory_order_acq_rel),
                        "a continuation is resumed once");
  }
  void wake() {
    int expected = 0;
    if (!phase.compare_exchange_strong(expected, 2, std::memory_order_acq_rel)) task->schedule(frame);
  }
};

}  // namespace detail

template <class T = void>
class Continuation {
 public:
  // An empty continuation; resuming it is a precondition failure.
  Continuation() noexcept = default;
  explicit Continuation(std::shared_ptr<detail::ContinuationState<T>> s) noexcept : state_(std::move(s)) {}

  explicit operator bool() const noexcept { return state_ != nullptr; }

  template <class U = T>
    requires(!std::is_void_v<T> && std::is_convertible_v<U &&, T>)
  void resume(U&& value) const {
    auto& s = checked();
    s.claim();
    s.value.emplace(std::forward<U>(value));
    s.wake();
  }

  void resume() const
    requires std::is_void_v<T>
  {
    auto& s = checked();
    s.claim();
    s.wake();
  }

  void resumeThrowing(std::exception_ptr error) const {
    MOXELL_PRECONDITION(error != nullptr, "resumeThrowing needs an error");
    auto& s = checked();
    s.claim();
    s.error = std::move(error);
    s.wake();
  }
  template <class E>
    requires(!std::is_same_v<std::decay_t<E>, std::exception_ptr>)
  void resumeThrowing(E&& error) const {
    resumeThrowing(std::make_exception_ptr(std::forward<E>(error)));
  }

 private:
  detail::ContinuationState<T>& checked() const {
    MOXELL_PRECONDITION(state_ != nullptr, "an empty continuation cannot be resumed");
    return *state_;
  }
  std::shared_ptr<detail::ContinuationState<T>> state_;
};

namespace detail {

template <class T, class Fn>
class ContinuationAwaiter {
 public:
  explicit ContinuationAwaiter(Fn fn) : fn_(std::move(fn)) {}
  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> frame) {
    TaskStateBase* self = currentTask();
    MOXELL_PRECONDITION(self != nullptr, "withContinuation is awaited inside a task");
    state_ = makePooledShared<ContinuationState<T>>();
    state_->task = self->shared_from_this();
    state_->frame = frame;
    // Locals only from here on: once the continuation is resumed elsewhere, this frame may run.
    auto state = state_;
    fn_(Continuation<T>(state));
    int expected = 0;
    return state->phase.compare_exchange_strong(expected, 1, std::memory_order_acq_rel);
  }
  T await_resume() {
    if (state_->error) {
      keepUntilSliceEnd(state_);
      std::rethrow_exception(state_->error);
    }
    if constexpr (!std::is_void_v<T>) return std::move(*state_->value);
  }

 private:
  Fn fn_;
  std::shared_ptr<ContinuationState<T>> state_;
};

}  // namespace detail

// co_await withContinuation<T>(fn): see the header comment. Gives the resumed value, or rethrows
// the error given to resumeThrowing. Only inside a task.
template <class T, class Fn>
detail::ContinuationAwaiter<T, std::decay_t<Fn>> withContinuation(Fn&& fn) {
  return detail::ContinuationAwaiter<T, std::decay_t<Fn>>(std::forward<Fn>(fn));
}

}  // namespace moxell::async
