#pragma once

// spawn() and TaskHandle<T>: unstructured tasks.
//
//   async::TaskHandle<int> h = async::spawn(work());   // queued, not yet running
//   h.cancel();                                        // request cancellation
//   int v = co_await h.value();                        // inside a task: wait for the end
//   int w = h.wait();                                  // on a plain thread: block until the end
//
// - spawn(task) queues the task on Runtime::current() (or the runtime given) and returns at once.
//   The task never starts inline on the caller's thread, so a caller may spawn while it holds a
//   mutex that the new task takes. Any thread may spawn.
// - A spawned task does not inherit its creator's cancellation (race() in Race.h makes children
//   that do). It runs until its body ends, whether or not a handle is kept: dropping every handle
//   neither cancels nor destroys it.
// - cancel() sets the task's cancellation flag; what reacts to it is listed in Cancellation.h.
//   Any thread, any number of times; it never blocks and never runs the task inline (hooks of the
//   suspension point run on the cancelling thread, outside every lock; a stream's termination
//   handler can be one of them).
// - co_await handle.value() waits for the end of the task and gives its value or rethrows its
//   exception. The wait is NOT cancellable: a cancelled task awaiting another task keeps waiting
//   until that one ends. Any number of tasks may await one handle; each gets a copy of the value
//   (a non-copyable value can be taken by one awaiter only).
// - wait() blocks a plain thread (main, a test body, a host thread) until the end and gives the
//   value or rethrows. On the simulated runtime it drives that runtime until the task has ended.
//   Never call it from inside a task or a queued block: that blocks a runtime thread.
// - A task still suspended when its runtime is destroyed ends with CancellationError.

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

#include "platform/Precondition.h"
#include "platform/async/BlockPool.h"
#include "platform/async/CancellationError.h"
#include "platform/async/Runtime.h"
#include "platform/async/Task.h"

namespace moxell::async {

namespace detail {

template <class T>
class TaskState final : public TaskStateBase {
 public:
  TaskState(std::shared_ptr<RuntimeCore> core, std::coroutine_handle<TaskPromise<T>> root) noexcept
      : TaskStateBase(std::move(core), root), promise_(&root.promise()) {
    root.promise().root = this;
  }

  // Precondition: isDone(). Whether the task ended with an error (result() rethrows it).
  bool failed() const noexcept { return error_ != nullptr; }

  // Precondition: isDone().
  T result() {
    if (error_) std::rethrow_exception(error_);
    if constexpr (!std::is_void_v<T>) {
      if constexpr (std::is_copy_constructible_v<T>) {
        return *value_;
      } else {
        MOXELL_PRECONDITION(value_.has_value(), "a non-copyable task value is taken once");
        T v = std::move(*value_);
        value_.reset();
        return v;
      }
    }
  }

 private:
  void harvest() noexcept override {
    error_ = promise_->error;
    if constexpr (!std::is_void_v<T>) {
      if (!error_) value_ = std::move(promise_->value);
    }
    promise_ = nullptr;
  }
  void setCancelled() noexcept override {
    error_ = std::make_exception_ptr(CancellationError());
    promise_ = nullptr;
  }

  TaskPromise<T>* promise_;
  std::exception_ptr error_;
  struct Empty {};
  [[no_unique_address]] std::conditional_t<std::is_void_v<T>, Empty, std::optional<T>> value_;
};

// Wakes one waiting frame when a task ends.
class ResumeOnEnd final : public EndWaiter {
 public:
  ResumeOnEnd(std::shared_ptr<TaskStateBase> waiting, std::coroutine_handle<> frame) noexcept
      : waiting_(std::move(waiting)), frame_(frame) {}
  void taskEnded() override { waiting_->schedule(frame_); }

 private:
  std::shared_ptr<TaskStateBase> waiting_;
  std::coroutine_handle<> frame_;
};

}  // namespace detail

template <class T = void>
class TaskHandle {
 public:
  // An empty handle refers to no task; only assignment and operator bool may be used on it.
  TaskHandle() noexcept = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> state) noexcept : state_(std::move(state)) {}

  explicit operator bool() const noexcept { return state_ != nullptr; }

  // Requests cancellation. Any thread; idempotent; never blocks.
  void cancel() const { state_->cancel(); }
  // Whether cancellation has been requested (also after the task has ended).
  bool isCancelled() const noexcept { return state_->isCancelled(); }
  // Whether the task has ended (normally, with an error, or by its runtime's destruction).
  bool isDone() const { return state_->isDone(); }

  class ValueAwaiter {
   public:
    explicit ValueAwaiter(std::shared_ptr<detail::TaskState<T>> s) noexcept : state_(std::move(s)) {}
    bool await_ready() const { return state_->isDone(); }
    bool await_suspend(std::coroutine_handle<> frame) {
      detail::TaskStateBase* self = detail::currentTask();
      MOXELL_PRECONDITION(self != nullptr, "value() is awaited inside a task");
      auto waiter = detail::makePooledShared<detail::ResumeOnEnd>(self->shared_from_this(), frame);
      return state_->addEndWaiter(std::move(waiter));
    }
    T await_resume() {
      if (state_->failed()) keepUntilSliceEnd(state_);
      return state_->result();
    }

   private:
    std::shared_ptr<detail::TaskState<T>> state_;
  };

  // co_await handle.value(): waits (not cancellable) for the end; gives the value or rethrows.
  ValueAwaiter value() const { return ValueAwaiter(state_); }

  // Blocks a plain thread until the end; gives the value or rethrows. See the header comment.
  T wait() const {
    MOXELL_PRECONDITION(detail::currentTask() == nullptr, "wait() is not called inside a task");
    state_->blockUntilDone();
    return state_->result();
  }

  // Identity of the task: handles of one task compare equal.
  friend bool operator==(const TaskHandle& a, const TaskHandle& b) noexcept { return a.state_ == b.state_; }

  // Internal.
  const std::shared_ptr<detail::TaskState<T>>& state() const noexcept { return state_; }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

// Queues `task` on `runtime` and returns its handle. Precondition: `task` is not empty and has
// not been started.
template <class T>
TaskHandle<T> spawn(Runtime& runtime, Task<T> task) {
  MOXELL_PRECONDITION(static_cast<bool>(task), "spawn() needs a task that was not started");
  auto state = detail::makePooledShared<detail::TaskState<T>>(runtime.core(), task.release());
  state->start();
  return TaskHandle<T>(std::move(state));
}

// Queues `task` on Runtime::current().
template <class T>
TaskHandle<T> spawn(Task<T> task) {
  return spawn(Runtime::current(), std::move(task));
}

}  // namespace moxell::async
