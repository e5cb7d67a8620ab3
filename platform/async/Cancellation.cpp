#include "platform/async/Cancellation.h"

#include <atomic>
#include <mutex>

#include "platform/Precondition.h"
#include "platform/async/BlockPool.h"

namespace moxell::async {

bool isCancelled() noexcept {
  detail::TaskStateBase* task = detail::currentTask();
  return task != nullptr && task->isCancelled();
}

void checkCancellation() {
  if (isCancelled()) throw CancellationError();
}

namespace detail {

// Decides between the timer (or the requeue of yieldNow) and a cancellation: the first to claim
// it queues the task, the other does nothing.
struct SleepState final : CancelHook {
  std::atomic<bool> claimed{false};
  std::shared_ptr<TaskStateBase> task;
  std::coroutine_handle<> frame;
  std::mutex mutex;  // guards the two fields below
  bool hasTimer = false;
  TimerId timer;

  bool claim() noexcept { return !claimed.exchange(true, std::memory_order_acq_rel); }

  void onCancel() override {
    if (!claim()) return;
    {
      std::lock_guard lock(mutex);
      if (hasTimer) task->core().cancelTimer(timer);
    }
    task->schedule(frame);
  }
};

SleepAwaiter::~SleepAwaiter() {
  // Only when the frame is destroyed while still asleep (its runtime shut down).
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (state_->hasTimer) state_->task->core().cancelTimer(state_->timer);
}

bool SleepAwaiter::await_suspend(std::coroutine_handle<> frame) {
  TaskStateBase* self = currentTask();
  MOXELL_PRECONDITION(self != nullptr, "sleepNs and yieldNow are awaited inside a task");
  RuntimeCore& core = self->core();
  const bool yieldOnly = yieldOnly_;
  const std::uint64_t now = core.nowNs();
  const std::uint64_t deadline = ns_ > ~std::uint64_t{0} - now ? ~std::uint64_t{0} : now + ns_;
  auto state = makePooledShared<SleepState>();
  state->task = self->shared_from_this();
  state->frame = frame;
  state_ = state;
  if (!self->setCancelHook(state)) {  // already cancelled: await_resume throws
    state_.reset();
    return false;
  }
  // From here on only locals: once queued (by a cancellation too), the task may run elsewhere.
  if (yieldOnly) {
    if (state->claim()) self->scheduleYield(frame);
    return true;
  }
  std::lock_guard lock(state->mutex);
  if (!state->claimed.load(std::memory_order_acquire)) {
    state->timer = core.addTimer(deadline, [state] {
      if (state->claim()) state->task->schedule(state->frame);
    });
    state->hasTimer = true;
  }
  return true;
}

void SleepAwaiter::await_resume() {
  TaskStateBase* self = currentTask();
  if (state_) {
    self->clearCancelHook();
    state_.reset();
  }
  if (self->isCancelled()) throw CancellationError();
}

}  // namespace detail

detail::SleepAwaiter sleepNs(std::uint64_t ns) noexcept { return detail::SleepAwaiter(ns, false); }
detail::SleepAwaiter yieldNow() noexcept { return detail::SleepAwaiter(0, true); }

}  // namespace moxell::async
