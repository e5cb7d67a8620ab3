#pragma once

// Task<T>: the coroutine type of every asynchronous operation of the kit.
//
//   async::Task<int> answer() { co_await async::sleepNs(1'000'000); co_return 42; }
//   async::Task<void> caller() { int v = co_await answer(); ... }
//
// - Lazy: calling a coroutine that returns a Task creates its frame and runs nothing. The body
//   runs when the Task is co_awaited (inside the awaiting task, on its thread, like a plain call)
//   or when it is handed to spawn() (TaskHandle.h) or blockOn() (BlockOn.h).
// - Errors travel as exceptions: an exception that leaves the body is rethrown by the co_await.
// - A Task is move-only and can be awaited once. Destroying a Task that was never started
//   destroys its frame (and its parameters); a started Task is destroyed by its awaiter after
//   the co_await completes.
// - Cancellation belongs to the spawned task the code runs in (Cancellation.h); a Task has none
//   of its own.
// - A long loop of co_awaits whose Tasks complete without suspending does not grow the stack:
//   a Task that finishes synchronously lets its awaiter continue without a resume call.
//
// Rules for callers (g++ 12): never hold a mutex across a co_await; put awaited values and lambdas
// with captures into named locals rather than inside conditional expressions, braced initialiser
// lists or the co_await expression itself; no co_await inside a catch block (record the error
// and await after the block). A while loop whose condition is a bare co_await and whose body
// has no effect (`while (co_await s.next()) {}`) is miscompiled too (the task never resumes or
// resumes at a wrong point): write the condition as a declaration,
// `while (std::optional<T> v = co_await s.next()) { ... }`.

#include <atomic>
#include <coroutine>
#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/Precondition.h"
#include "platform/async/BlockPool.h"
#include "platform/async/RuntimeCore.h"

namespace moxell::async {

template <class T = void>
class Task;

namespace detail {

struct TaskPromiseBase {
  // Frames are made on the spawning thread and freed on a worker: pooled (BlockPool.h).
  static void* operator new(std::size_t size) { return allocateBlock(size); }
  static void operator delete(void* frame, std::size_t size) noexcept { freeBlock(frame, size); }

  // The frame awaiting this one (null while it is the spawned frame of a task or not started).
  std::coroutine_handle<> continuation;
  // Hand-over between the awaiter and the final suspension: whichever comes second continues
  // the awaiter (see Task::Awaiter).
  std::atomic<bool> handoff{false};
  // Set on the outermost frame of a spawned task.
  TaskStateBase* root = nullptr;
  std::exception_ptr error;

  std::suspend_always initial_suspend() const noexcept { return {}; }

  struct FinalAwaiter {
    bool await_ready() const noexcept { return false; }
    template <class P>
    void await_suspend(std::coroutine_handle<P> self) const noexcept {
      TaskPromiseBase& promise = self.promise();
      if (promise.root != nullptr) {
        TaskStateBase::noteRootFinished(promise.root);
        return;
      }
      // True when the awaiter already suspended: it is waiting for us to continue it. Nothing
      // of this frame is touched after the resume: the awaiter destroys it.
      if (promise.handoff.exchange(true, std::memory_order_acq_rel)) promise.continuation.resume();
    }
    void await_resume() const noexcept {}
  };
  FinalAwaiter final_suspend() const noexcept { return {}; }

  void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <class T>
struct TaskPromise : TaskPromiseBase {
  std::optional<T> value;

  Task<T> get_return_object() noexcept;
  template <class U = T>
    requires std::is_convertible_v<U&&, T>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  T take() {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
};

template <>
struct TaskPromise<void> : TaskPromiseBase {
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
  void take() {
    if (error) std::rethrow_exception(error);
  }
};

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::TaskPromise<T>;
  using value_type = T;

  Task() noexcept = default;
  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { reset(); }

  // False for a default-constructed or moved-from Task.
  explicit operator bool() const noexcept { return static_cast<bool>(handle_); }

  class Awaiter {
   public:
    explicit Awaiter(std::coroutine_handle<promise_type> h) noexcept : h_(h) {}
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> awaiting) noexcept {
      h_.promise().continuation = awaiting;
      h_.resume();
      // The child ran until it finished or suspended. If it finished, it found handoff false and
      // left the continuing to us: do not suspend. Otherwise it will continue us at its end.
      return !h_.promise().handoff.exchange(true, std::memory_order_acq_rel);
    }
    T await_resume() { return h_.promise().take(); }

   private:
    std::coroutine_handle<promise_type> h_;
  };

  // co_await task (or co_await std::move(task)): runs the task to its end inside the awaiting
  // task and gives its value or rethrows its exception. Precondition: not awaited before.
  Awaiter operator co_await() & noexcept {
    MOXELL_PRECONDITION(handle_ && !handle_.promise().continuation && !handle_.done(),
                        "a Task is awaited once");
    return Awaiter(handle_);
  }
  Awaiter operator co_await() && noexcept { return operator co_await(); }

  // Internal (spawn): gives up ownership of the frame.
  std::coroutine_handle<promise_type> release() noexcept { return std::exchange(handle_, {}); }

 private:
  friend struct detail::TaskPromise<T>;
  explicit Task(std::coroutine_handle<promise_type> h) noexcept : handle_(h) {}
  void reset() noexcept {
    if (handle_) std::exchange(handle_, {}).destroy();
  }

  std::coroutine_handle<promise_type> handle_;
};

namespace detail {
template <class T>
Task<T> TaskPromise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}
inline Task<void> TaskPromise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}
}  // namespace detail

}  // namespace moxell::async
