#pragma once

// Internal machinery shared by every runtime: the unit of work (Job), timers, the registry of live
// tasks and the per-task state (TaskStateBase). Nothing here is meant for kit code; use Task.h,
// TaskHandle.h, Cancellation.h, AsyncStream.h, Continuation.h, SerialQueue.h and Runtime.h.
//
// Lifetime model. A spawned task is a TaskStateBase held by shared_ptr: its handles, the job that
// will run its next slice and the runtime's registry of live tasks hold it. The task state owns
// the coroutine frame of the spawned Task, and that frame owns the frames of the Tasks it awaits.
// Whoever will wake a suspended task (a timer, a stream, a continuation, another task's end)
// holds the task state, never a bare frame, and wakes it through TaskStateBase::schedule(), which
// posts a job to the runtime core. A runtime core outlives its Runtime object while anything still
// refers to it; once shut down it drops every job posted to it, so a late wake-up is a no-op.
// Shutting down destroys the frames of every task still registered (suspended or never started);
// the awaiters inside those frames unregister themselves from streams and continuations as they
// are destroyed.

#include <atomic>
#include <condition_variable>
#include <coroutine>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace moxell::async {

class Runtime;

namespace detail {

class TaskStateBase;

// One unit of work: either the next slice of a task (resume `handle` inside `task`) or a plain
// function. Move-only. Dropping a job without running it releases what it holds and runs nothing.
class Job {
 public:
  // Marks the slice of a task that requeued itself with yieldNow().
  struct Yielded {};

  Job() = default;
  Job(std::shared_ptr<TaskStateBase> task, std::coroutine_handle<> handle) noexcept
      : task_(std::move(task)), handle_(handle) {}
  Job(std::shared_ptr<TaskStateBase> task, std::coroutine_handle<> handle, Yielded) noexcept
      : task_(std::move(task)), handle_(handle), yielded_(true) {}
  explicit Job(std::move_only_function<void()> fn) noexcept : fn_(std::move(fn)) {}
  Job(Job&&) noexcept = default;
  Job& operator=(Job&&) noexcept = default;

  explicit operator bool() const noexcept { return task_ != nullptr || static_cast<bool>(fn_); }
  // Whether this is a task resuming from yieldNow() (the simulated runtime tells polling apart
  // from progress by it).
  bool yielded() const noexcept { return yielded_; }
  void run();

 private:
  std::shared_ptr<TaskStateBase> task_;
  std::coroutine_handle<> handle_;
  std::move_only_function<void()> fn_;
  bool yielded_ = false;
};

// Identifies a pending timer: its deadline and a sequence number unique per core. Timers with
// the same deadline fire in the order they were added.
struct TimerId {
  std::uint64_t deadlineNs = 0;
  std::uint64_t seq = 0;
  friend auto operator<=>(const TimerId&, const TimerId&) = default;
};

// The executor, clock and timers behind a Runtime. Every member may be called from any thread
// unless stated otherwise.
class RuntimeCore : public std::enable_shared_from_this<RuntimeCore> {
 public:
  explicit RuntimeCore(Runtime* facade) : facade_(facade) {}
  RuntimeCore(const RuntimeCore&) = delete;
  RuntimeCore& operator=(const RuntimeCore&) = delete;
  virtual ~RuntimeCore() = default;

  // Queues `job` to run on a runtime thread. Never runs it inline. Dropped after shutdown.
  virtual void post(Job job) = 0;
  // The runtime's clock, nanoseconds; monotonic.
  virtual std::uint64_t nowNs() = 0;
  // Calls `fire` once the clock reaches `deadlineNs`, on the timer thread or a worker between
  // jobs (thread pool), or the driving thread (simulated), never inside a job. Timers fire in deadline order, same deadlines in order of
  // creation. `fire` must be short and run no code of the kit: it posts jobs or queues blocks.
  // After shutdown `fire` is dropped at once and the returned id refers to nothing.
  virtual TimerId addTimer(std::uint64_t deadlineNs, std::move_only_function<void()> fire) = 0;
  // Removes a timer that has not fired yet; true when it was removed (the job will never run).
  virtual bool cancelTimer(TimerId id) = 0;
  // A uniformly drawn integer of [lo, hi]; lo <= hi.
  virtual std::int64_t randomInRange(std::int64_t lo, std::int64_t hi) = 0;
  // Blocks the calling plain thread until `task` has ended (the simulated core drives itself
  // meanwhile). Precondition: not called from inside a slice of this core.
  virtual void blockUntilDone(TaskStateBase& task) = 0;
  // Stops the core: no job runs any more, pending timers are dropped, and the frames of all
  // registered tasks are destroyed. Called once, by the Runtime's destructor.
  virtual void shutdown() = 0;

  bool isShutDown() const noexcept { return shutDown_.load(std::memory_order_acquire); }
  Runtime* facade() const noexcept { return facade_; }

  // Registry of unfinished tasks. registerTask fails (false) after shutdown.
  bool registerTask(const std::shared_ptr<TaskStateBase>& task);
  void unregisterTask(TaskStateBase* task);
  std::size_t liveTaskCount() const;

  // Runs a job on the calling runtime thread (marks the thread as inside a job meanwhile).
  static void runJob(Job& job);

 protected:
  // Marks the core shut down; after this post() and addTimer() drop their jobs.
  void markShutDown() noexcept { shutDown_.store(true, std::memory_order_release); }
  // Destroys the frames of every registered task (see the lifetime model above).
  void destroyRegisteredTasks();

 private:
  Runtime* facade_;
  std::atomic<bool> shutDown_{false};
  // The registry is kept in shards by task address, so that a thread spawning tasks and the
  // workers ending others rarely meet on one mutex. Each shard on a cache line of its own.
  struct alignas(64) RegistryShard {
    std::mutex mutex;
    TaskStateBase* head = nullptr;  // intrusive list through TaskStateBase::reg*
    std::size_t count = 0;
  };
  static constexpr std::size_t kRegistryShards = 16;
  RegistryShard& registryShardOf(const TaskStateBase* task) const noexcept;
  const std::unique_ptr<RegistryShard[]> registry_ = std::make_unique<RegistryShard[]>(kRegistryShards);
};

// Something that runs when a task is cancelled while it waits at a cancellable suspension point
// (a sleep, a stream's next()). Called on the cancelling thread, outside every lock of the task.
class CancelHook {
 public:
  virtual void onCancel() = 0;

 protected:
  ~CancelHook() = default;
};

// Something told when a task ends (TaskHandle::value(), race()). Called on the thread that ran
// the task's last slice (or that destroyed its runtime), after the task's frame has been
// destroyed, outside every lock.
class EndWaiter {
 public:
  virtual void taskEnded() = 0;

 protected:
  ~EndWaiter() = default;
};

// The state of one spawned task. The typed part (the result) is TaskState<T> in TaskHandle.h.
class TaskStateBase : public std::enable_shared_from_this<TaskStateBase> {
 public:
  TaskStateBase(std::shared_ptr<RuntimeCore> core, std::coroutine_handle<> root) noexcept
      : core_(std::move(core)), root_(root) {}
  TaskStateBase(const TaskStateBase&) = delete;
  TaskStateBase& operator=(const TaskStateBase&) = delete;
  virtual ~TaskStateBase();

  RuntimeCore& core() const noexcept { return *core_; }
  const std::shared_ptr<RuntimeCore>& corePtr() const noexcept { return core_; }

  // Registers the task and posts its first slice. On a shut-down core the frame is destroyed and
  // the task ends at once with CancellationError.
  void start();

  // Cancellation: a flag that only ever goes from false to true.
  void cancel();
  bool isCancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }
  // Installs the hook of the suspension point the task is about to wait at. False, and nothing
  // stored, when the task is already cancelled.
  bool setCancelHook(std::shared_ptr<CancelHook> hook);
  void clearCancelHook() noexcept;

  // Posts a slice that resumes `handle` (a frame of this task) on the core.
  void schedule(std::coroutine_handle<> handle) {
    core_->post(Job(shared_from_this(), handle));
  }
  // The same for a task that requeues itself with yieldNow().
  void scheduleYield(std::coroutine_handle<> handle) {
    core_->post(Job(shared_from_this(), handle, Job::Yielded{}));
  }
  // Runs one slice: resumes `handle` with this task as the thread's current task; when the
  // spawned frame reached its end during the slice, ends the task (result, frame, waiters).
  void runSlice(std::coroutine_handle<> handle);

  // End of the task.
  bool isDone() const;
  // Registers `waiter` to be told at the end; false (not registered) when the task has ended.
  bool addEndWaiter(std::shared_ptr<EndWaiter> waiter);
  // Blocks a plain thread until the end (see RuntimeCore::blockUntilDone).
  void blockUntilDone() { core_->blockUntilDone(*this); }
  // For cores: waits on this task's condition variable until it has ended.
  void waitDoneOnCondition();

  // Destroys the frame of a task that has not ended and ends it with CancellationError, releasing
  // blocked plain threads and telling its end waiters (a wake-up posted to a stopped runtime is
  // dropped; a waiter on another runtime is queued there).
  void abandon();

  // Called by the final awaiter of the spawned frame, inside its last slice.
  static void noteRootFinished(TaskStateBase* task) noexcept;

 protected:
  // Moves the result (value or exception) out of the spawned frame's promise into the state.
  virtual void harvest() noexcept = 0;
  // Stores CancellationError as the result.
  virtual void setCancelled() noexcept = 0;

 private:
  friend class RuntimeCore;
  void finish();

  // Registry links, guarded by the core's registry mutex.
  TaskStateBase* regPrev_ = nullptr;
  TaskStateBase* regNext_ = nullptr;
  std::shared_ptr<TaskStateBase> regSelf_;

  std::shared_ptr<RuntimeCore> core_;
  std::coroutine_handle<> root_;
  std::atomic<bool> cancelled_{false};

  mutable std::mutex mutex_;  // guards everything below
  std::shared_ptr<CancelHook> hook_;
  bool done_ = false;
  std::vector<std::shared_ptr<EndWaiter>> endWaiters_;
  std::condition_variable doneCv_;
};

// An integer drawn uniformly from [lo, hi] from a generator of uniform 64-bit words (rejection
// sampling, so the mapping is exact and the same on every platform). Precondition lo <= hi.
template <class Next>
std::int64_t drawInRange(Next&& next, std::int64_t lo, std::int64_t hi) {
  const std::uint64_t span = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
  if (span == ~std::uint64_t{0}) return static_cast<std::int64_t>(next());
  const std::uint64_t n = span + 1;
  const std::uint64_t threshold = (0 - n) % n;  // 2^64 mod n
  for (;;) {
    const std::uint64_t x = next();
    if (x >= threshold) return static_cast<std::int64_t>(static_cast<std::uint64_t>(lo) + x % n);
  }
}

// The task whose slice runs on this thread, or null on a plain thread.
TaskStateBase* currentTask() noexcept;
// The runtime core whose thread this is (worker or simulated driver), or null.
RuntimeCore* currentCore() noexcept;
// Whether the calling thread is running a job (a task slice or a queued block) right now.
bool insideJob() noexcept;

// Keeps `holder` until the slice of a task running on this thread ends (released at once outside
// one). For a shared state whose error the task is about to rethrow (a continuation's, another
// task's): the exception's own reference count lives in the uninstrumented C++ runtime, so
// ThreadSanitizer orders the exception's destruction only by the releases of the states holding
// it. Were the task's hold to end before its catch block reads the error (the awaiter goes during
// unwinding), a holder on another thread could destroy the exception after that read with no
// order between them that the tool sees, and a run would fail at random. Kept to the end of the
// slice, the hold ends after the catch block, which never suspends.
void keepUntilSliceEnd(std::shared_ptr<void> holder);

// Sets the current core of the calling thread for a scope (worker threads, the simulated
// driver, RuntimeScope).
class CurrentCoreScope {
 public:
  explicit CurrentCoreScope(RuntimeCore* core) noexcept;
  ~CurrentCoreScope();
  CurrentCoreScope(const CurrentCoreScope&) = delete;
  CurrentCoreScope& operator=(const CurrentCoreScope&) = delete;

 private:
  RuntimeCore* previous_;
};

}  // namespace detail
}  // namespace moxell::async
