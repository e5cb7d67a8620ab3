#pragma once

// Cooperative cancellation and sleeping, for code running inside a spawned task.
//
// Each spawned task has one cancellation flag, set by TaskHandle::cancel() (or by race() for its
// children) and never cleared. Nothing stops a task by force; these points react to the flag:
//   - isCancelled(): reads it.
//   - checkCancellation(): throws CancellationError when it is set.
//   - sleepNs(n), yieldNow(): throw CancellationError at once when it is set on entry, and end
//     at once with CancellationError when it is set during the wait. They never end normally on
//     a cancelled task.
//   - the next() of an AsyncStream / AsyncThrowingStream (AsyncStream.h): gives no element and
//     terminates the stream when the consuming task is or becomes cancelled.
// And these do NOT react to it: awaiting a continuation (Continuation.h), awaiting another
// task's end (TaskHandle::value()), awaiting a Task (it runs in the same task and meets the same
// points), and the waits built on continuations (a semaphore, a first-result slot, a mailbox).
//
// On a plain thread (outside every task) isCancelled() is false and checkCancellation() does
// nothing; sleepNs() and yieldNow() may only be awaited inside a task.

#include <coroutine>
#include <cstdint>
#include <memory>

#include "platform/async/CancellationError.h"
#include "platform/async/RuntimeCore.h"

namespace moxell::async {

// Whether the current task has been asked to stop. Any thread; false outside tasks.
bool isCancelled() noexcept;

// Throws CancellationError when isCancelled().
void checkCancellation();

namespace detail {

struct SleepState;

class SleepAwaiter {
 public:
  // `yieldOnly`: requeue the task once without a timer.
  SleepAwaiter(std::uint64_t ns, bool yieldOnly) noexcept : ns_(ns), yieldOnly_(yieldOnly) {}
  SleepAwaiter(SleepAwaiter&&) noexcept = default;
  ~SleepAwaiter();
  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> frame);
  void await_resume();

 private:
  std::uint64_t ns_;
  bool yieldOnly_;
  std::shared_ptr<SleepState> state_;
};

}  // namespace detail

// co_await sleepNs(n): suspends the current task for n nanoseconds of its runtime's clock (no
// real time passes on the simulated runtime). The deadline is now + n, saturated at the largest
// time; n = 0 still passes through the executor once. Ends with CancellationError as described
// above; the timer is then removed. Only inside a task.
detail::SleepAwaiter sleepNs(std::uint64_t ns) noexcept;

// co_await yieldNow(): requeues the current task behind the work already queued. Throws
// CancellationError when the task is cancelled (on entry or while queued). Only inside a task.
detail::SleepAwaiter yieldNow() noexcept;

}  // namespace moxell::async
