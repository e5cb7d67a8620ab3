#include "platform/async/RuntimeCore.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "platform/Precondition.h"
#include "platform/async/BusyLock.h"

namespace moxell::async::detail {

namespace {
thread_local TaskStateBase* tlsTask = nullptr;
thread_local TaskStateBase* tlsFinishedRoot = nullptr;
thread_local RuntimeCore* tlsCore = nullptr;
thread_local int tlsJobDepth = 0;
thread_local std::vector<std::shared_ptr<void>>* tlsSliceKeep = nullptr;
}  // namespace

TaskStateBase* currentTask() noexcept { return tlsTask; }
RuntimeCore* currentCore() noexcept { return tlsCore; }
bool insideJob() noexcept { return tlsJobDepth > 0; }

void keepUntilSliceEnd(std::shared_ptr<void> holder) {
  if (tlsSliceKeep != nullptr) tlsSliceKeep->push_back(std::move(holder));
}

CurrentCoreScope::CurrentCoreScope(RuntimeCore* core) noexcept : previous_(tlsCore) { tlsCore = core; }
CurrentCoreScope::~CurrentCoreScope() { tlsCore = previous_; }

void Job::run() {
  if (task_) {
    std::shared_ptr<TaskStateBase> task = std::move(task_);
    task->runSlice(std::exchange(handle_, {}));
  } else if (fn_) {
    std::move_only_function<void()> fn = std::move(fn_);
    fn();
  }
}

void RuntimeCore::runJob(Job& job) {
  ++tlsJobDepth;
  job.run();
  --tlsJobDepth;
}

RuntimeCore::RegistryShard& RuntimeCore::registryShardOf(const TaskStateBase* task) const noexcept {
  // Task states are pooled blocks of at least 64 bytes: the bits above the block size tell
  // neighbours apart.
  const auto at = reinterpret_cast<std::uintptr_t>(task);
  return registry_[(at >> 6 ^ at >> 12) % kRegistryShards];
}

bool RuntimeCore::registerTask(const std::shared_ptr<TaskStateBase>& task) {
  RegistryShard& shard = registryShardOf(task.get());
  std::unique_lock lock = lockBusy(shard.mutex);
  if (isShutDown()) return false;
  task->regSelf_ = task;
  task->regPrev_ = nullptr;
  task->regNext_ = shard.head;
  if (shard.head != nullptr) shard.head->regPrev_ = task.get();
  shard.head = task.get();
  ++shard.count;
  return true;
}

void RuntimeCore::unregisterTask(TaskStateBase* task) {
  std::shared_ptr<TaskStateBase> self;  // released after unlocking
  RegistryShard& shard = registryShardOf(task);
  std::unique_lock lock = lockBusy(shard.mutex);
  if (!task->regSelf_) return;
  if (task->regPrev_ != nullptr) task->regPrev_->regNext_ = task->regNext_;
  else shard.head = task->regNext_;
  if (task->regNext_ != nullptr) task->regNext_->regPrev_ = task->regPrev_;
  task->regPrev_ = task->regNext_ = nullptr;
  self = std::move(task->regSelf_);
  --shard.count;
}

std::size_t RuntimeCore::liveTaskCount() const {
  std::size_t count = 0;
  for (std::size_t i = 0; i < kRegistryShards; ++i) {
    std::lock_guard lock(registry_[i].mutex);
    count += registry_[i].count;
  }
  return count;
}

void RuntimeCore::destroyRegisteredTasks() {
  // Tasks registered meanwhile (a destructor spawning) fail to register: the core is shut down,
  // and a registration sees that under the same shard mutex as this sweep.
  std::vector<std::shared_ptr<TaskStateBase>> tasks;
  for (std::size_t i = 0; i < kRegistryShards; ++i) {
    RegistryShard& shard = registry_[i];
    std::lock_guard lock(shard.mutex);
    for (TaskStateBase* t = shard.head; t != nullptr;) {
      TaskStateBase* next = t->regNext_;
      t->regPrev_ = t->regNext_ = nullptr;
      tasks.push_back(std::move(t->regSelf_));
      t = next;
    }
    shard.head = nullptr;
    shard.count = 0;
  }
  for (auto& t : tasks) t->abandon();
}

TaskStateBase::~TaskStateBase() {
  if (root_) root_.destroy();
}

void TaskStateBase::start() {
  std::shared_ptr<TaskStateBase> self = shared_from_this();
  if (!core_->registerTask(self)) {
    abandon();
    return;
  }
  core_->post(Job(std::move(self), root_));
}

void TaskStateBase::cancel() {
  if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
  std::shared_ptr<CancelHook> hook;
  {
    std::lock_guard lock(mutex_);
    hook = std::move(hook_);
  }
  if (hook) hook->onCancel();
}

bool TaskStateBase::setCancelHook(std::shared_ptr<CancelHook> hook) {
  std::shared_ptr<CancelHook> old;
  std::lock_guard lock(mutex_);
  if (isCancelled()) return false;
  old = std::exchange(hook_, std::move(hook));
  return true;
}

void TaskStateBase::clearCancelHook() noexcept {
  std::shared_ptr<CancelHook> old;
  std::lock_guard lock(mutex_);
  old = std::move(hook_);
}

void TaskStateBase::noteRootFinished(TaskStateBase* task) noexcept { tlsFinishedRoot = task; }

void TaskStateBase::runSlice(std::coroutine_handle<> handle) {
  TaskStateBase* previousTask = tlsTask;
  RuntimeCore* previousCore = tlsCore;
  tlsTask = this;
  tlsCore = core_.get();
  tlsFinishedRoot = nullptr;
  std::vector<std::shared_ptr<void>> kept;  // released last, after the slice (see keepUntilSliceEnd)
  std::vector<std::shared_ptr<void>>* previousKeep = std::exchange(tlsSliceKeep, &kept);
  handle.resume();
  tlsSliceKeep = previousKeep;
  // Only the slice in which the spawned frame reached its final suspension sees this: no other
  // thread can touch a frame suspended at its end.
  const bool finished = tlsFinishedRoot == this;
  tlsFinishedRoot = nullptr;
  if (finished) {
    harvest();
    std::exchange(root_, {}).destroy();
  }
  tlsTask = previousTask;
  tlsCore = previousCore;
  if (finished) finish();
}

void TaskStateBase::finish() {
  // Unregistered first: whoever sees the end also sees the task gone from its runtime.
  core_->unregisterTask(this);
  std::vector<std::shared_ptr<EndWaiter>> waiters;
  std::shared_ptr<CancelHook> hook;
  {
    std::lock_guard lock(mutex_);
    done_ = true;
    waiters.swap(endWaiters_);
    hook = std::move(hook_);
  }
  doneCv_.notify_all();
  for (auto& w : waiters) w->taskEnded();
}

bool TaskStateBase::isDone() const {
  std::lock_guard lock(mutex_);
  return done_;
}

bool TaskStateBase::addEndWaiter(std::shared_ptr<EndWaiter> waiter) {
  std::lock_guard lock(mutex_);
  if (done_) return false;
  endWaiters_.push_back(std::move(waiter));
  return true;
}

void TaskStateBase::waitDoneOnCondition() {
  std::unique_lock lock(mutex_);
  doneCv_.wait(lock, [this] { return done_; });
}

void TaskStateBase::abandon() {
  std::coroutine_handle<> root;
  std::shared_ptr<CancelHook> hook;
  {
    std::lock_guard lock(mutex_);
    if (done_) return;
    root = std::exchange(root_, {});
    hook = std::move(hook_);
  }
  setCancelled();
  if (root) {
    // Destructors of the frame's locals see this task and its (stopped) runtime as current, so
    // whatever they spawn or schedule is dropped with the runtime.
    TaskStateBase* previousTask = tlsTask;
    RuntimeCore* previousCore = tlsCore;
    tlsTask = this;
    tlsCore = core_.get();
    root.destroy();
    tlsTask = previousTask;
    tlsCore = previousCore;
  }
  std::vector<std::shared_ptr<EndWaiter>> waiters;
  {
    std::lock_guard lock(mutex_);
    done_ = true;
    waiters.swap(endWaiters_);
  }
  doneCv_.notify_all();
  core_->unregisterTask(this);
  // Waiters on this stopped runtime post to it, which drops the wake-up; a waiter on another
  // runtime is queued there and sees the CancellationError.
  for (auto& w : waiters) w->taskEnded();
}

}  // namespace moxell::async::detail
