/*
 * Runs two tasks as children of the current one and lets the first to end decide the outcome.
 * race() spawns both, installs a hook that passes the parent's cancellation on, and suspends in
 * FirstEnd. Each child's end reaches the shared state through its own waiter; the first records
 * the winner and lets the parent go on, the later one changes nothing. The parent then cancels the
 * loser, waits for its end and takes the winner's result.
 */
#include "platform/async/Race.h"

#include <atomic>
#include <memory>

#include "platform/Precondition.h"
#include "platform/async/TaskHandle.h"

namespace moxell::async {

namespace {

// Cancels both children when the racing parent is cancelled.
struct CancelChildren final : detail::CancelHook {
  CancelChildren(TaskHandle<void> a, TaskHandle<void> b) : first(std::move(a)), second(std::move(b)) {}
  void onCancel() override {
    first.cancel();
    second.cancel();
  }
  TaskHandle<void> first;
  TaskHandle<void> second;
};

// Which child ended first, and the hand-over that wakes the parent exactly once.
struct RaceShared {
  std::atomic<int> winner{-1};
  // 0: parent still suspending; 1: suspended, the winner queues it; 2: won before that.
  std::atomic<int> phase{0};
  std::shared_ptr<detail::TaskStateBase> parent;
  std::coroutine_handle<> frame;

  // May be called from two threads at once. If child 1 ends first, winner goes from -1 to 1, and a
  // later ended(0) finds 1 there and returns.
  void ended(int index) {
    int none = -1;
    if (!winner.compare_exchange_strong(none, index, std::memory_order_acq_rel)) return;
    int expected = 0;
    if (!phase.compare_exchange_strong(expected, 2, std::memory_order_acq_rel)) parent->schedule(frame);
  }
};

struct RaceSide final : detail::EndWaiter {
  RaceSide(std::shared_ptr<RaceShared> s, int i) : shared(std::move(s)), index(i) {}
  void taskEnded() override { shared->ended(index); }
  std::shared_ptr<RaceShared> shared;
  int index;
};

class FirstEnd {
 public:
  FirstEnd(TaskHandle<void> a, TaskHandle<void> b) : a_(std::move(a)), b_(std::move(b)) {}
  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> frame) {
    shared_ = std::make_shared<RaceShared>();
    shared_->parent = detail::currentTask()->shared_from_this();
    shared_->frame = frame;
    auto shared = shared_;
    auto sideA = std::make_shared<RaceSide>(shared, 0);
    auto sideB = std::make_shared<RaceSide>(shared, 1);
    // A task that has already ended refuses the waiter and would never call it, so its end is
    // reported here.
    if (!a_.state()->addEndWaiter(sideA)) sideA->taskEnded();
    if (shared->winner.load(std::memory_order_acquire) < 0 && !b_.state()->addEndWaiter(sideB)) sideB->taskEnded();
    int expected = 0;
    // False when a child won during the set-up (phase is already 2): the parent then continues at
    // once, without being queued.
    return shared->phase.compare_exchange_strong(expected, 1, std::memory_order_acq_rel);
  }
  int await_resume() const noexcept { return shared_->winner.load(std::memory_order_acquire); }

 private:
  TaskHandle<void> a_;
  TaskHandle<void> b_;
  std::shared_ptr<RaceShared> shared_;
};

}  // namespace

Task<void> race(Task<void> first, Task<void> second) {
  detail::TaskStateBase* self = detail::currentTask();
  MOXELL_PRECONDITION(self != nullptr, "race() is awaited inside a task");
  Runtime& runtime = *self->core().facade();
  TaskHandle<void> a = spawn(runtime, std::move(first));
  TaskHandle<void> b = spawn(runtime, std::move(second));
  // A refused hook means the parent was cancelled earlier, so onCancel will not run and the
  // children are cancelled by hand.
  if (!self->setCancelHook(std::make_shared<CancelChildren>(a, b))) {
    a.cancel();
    b.cancel();
  }
  FirstEnd firstEnd(a, b);
  const int winner = co_await firstEnd;
  TaskHandle<void> won = winner == 0 ? a : b;
  TaskHandle<void> lost = winner == 0 ? b : a;
  lost.cancel();
  try {
    co_await lost.value();
  } catch (...) {
    // The other child's outcome is discarded.
  }
  // The hook stays until the loser has ended, so a cancellation during that wait still reaches it.
  detail::currentTask()->clearCancelHook();
  co_await won.value();
}

}  // namespace moxell::async
