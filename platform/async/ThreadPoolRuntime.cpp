#include "platform/async/ThreadPoolRuntime.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "platform/Precondition.h"

namespace moxell::async {

namespace {

// Polling before sleeping (see pollForWork()): how long the queue stays empty before the polling
// worker sleeps, how long a job posted by a running job is left to its poster's worker, and how
// many polls of the doorbell come between two looks at the queue itself (some microseconds).
constexpr std::uint64_t kPollNs = 50'000;
constexpr std::uint64_t kLeaveNs = 5'000;
constexpr int kBellPolls = 32;
constexpr std::size_t kTimerShards = 16;
// Attempts at a busy mutex before waiting for it (see relock()).
constexpr int kLockPolls = 100;
// The timer thread's planned wake-up while it looks at the timers, or when none is pending.
constexpr std::uint64_t kNoWake = ~std::uint64_t{0};

inline void cpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Takes a mutex that is held for a few pointer moves at a time by many threads (the run queue's,
// a timer shard's). Under contention a plain lock() puts the thread to sleep and makes the
// holder wake it, which costs microseconds for a section of nanoseconds; trying a little first
// lets it through as soon as the holder is done.
void relock(std::unique_lock<std::mutex>& lock) {
  for (int i = 0; i < kLockPolls; ++i) {
    if (lock.try_lock()) return;
    cpuRelax();
  }
  lock.lock();
}

std::unique_lock<std::mutex> lockBusy(std::mutex& mutex) {
  std::unique_lock lock(mutex, std::defer_lock);
  relock(lock);
  return lock;
}

std::uint64_t monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

class ThreadPoolCore;
// The core whose timer thread is firing timers on this thread, or null.
thread_local const ThreadPoolCore* tlsFiringCore = nullptr;
// The core whose worker this thread is, or null.
thread_local const ThreadPoolCore* tlsWorkerCore = nullptr;

class ThreadPoolCore final : public detail::RuntimeCore {
  using TimerMap = std::map<detail::TimerId, std::move_only_function<void()>>;

 public:
  ThreadPoolCore(Runtime* facade, std::size_t threads) : RuntimeCore(facade), rng_(std::random_device{}()) {
    workers_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { workerLoop(); });
    timerThread_ = std::thread([this] { timerLoop(); });
  }

  void post(detail::Job job) override {
    if (tlsFiringCore == this) {
      // Fired timers post on the timer thread: their jobs are queued together once all are fired.
      firedJobs_.push_back(std::move(job));
      return;
    }
    bool wake = false;
    {
      std::unique_lock lock = lockBusy(mutex_);
      if (stopping_) return;  // the job is dropped as the parameter goes
      queue_.push_back(std::move(job));
      queued_.store(queue_.size() + due_.size(), std::memory_order_release);
      if (tlsWorkerCore != this) doorbell_.fetch_add(1, std::memory_order_release);
      wake = claimWakeLocked();
    }
    if (wake) workCv_.notify_one();
  }

  std::uint64_t nowNs() override { return monotonicNs(); }

  detail::TimerId addTimer(std::uint64_t deadlineNs, std::move_only_function<void()> fire) override {
    const detail::TimerId id{deadlineNs, timerSeq_.fetch_add(1, std::memory_order_relaxed) + 1};
    // The node is made before locking, so that the shard's mutex is held only to link it in.
    TimerMap::node_type node;
    {
      TimerMap one;
      one.emplace(id, std::move(fire));
      node = one.extract(one.begin());
    }
    {
      TimerShard& shard = shardOf(id);
      std::unique_lock lock = lockBusy(shard.mutex);
      if (timerStop_.load(std::memory_order_acquire)) return {};  // the node goes after unlocking
      shard.timers.insert(std::move(node));
    }
    // Only a timer due before the timer thread's planned wake-up needs it to look again, and the
    // first such request since its last look is enough.
    if (deadlineNs < plannedWakeNs_.load() && !rescanRequested_.exchange(true)) {
      { std::lock_guard lock(timerMutex_); }  // orders the request with the thread's last check
      timerCv_.notify_one();
    }
    return id;
  }

  bool cancelTimer(detail::TimerId id) override {
    TimerMap::node_type node;  // destroyed after unlocking
    TimerShard& shard = shardOf(id);
    std::unique_lock lock = lockBusy(shard.mutex);
    node = shard.timers.extract(id);
    return !node.empty();
  }

  std::int64_t randomInRange(std::int64_t lo, std::int64_t hi) override {
    MOXELL_PRECONDITION(lo <= hi, "randomInRange needs lo <= hi");
    std::lock_guard lock(rngMutex_);
    return detail::drawInRange([this] { return rng_(); }, lo, hi);
  }

  void blockUntilDone(detail::TaskStateBase& task) override {
    MOXELL_PRECONDITION(!detail::insideJob(), "a runtime thread never blocks on a task");
    task.waitDoneOnCondition();
  }

  void shutdown() override {
    MOXELL_PRECONDITION(std::none_of(workers_.begin(), workers_.end(),
                                     [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); }),
                        "a thread-pool runtime is not destroyed from its own thread");
    markShutDown();
    timerStop_.store(true, std::memory_order_release);
    { std::lock_guard lock(timerMutex_); }  // the timer thread sees the flag before it sleeps
    timerCv_.notify_all();
    timerThread_.join();
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    workCv_.notify_all();
    for (auto& w : workers_) w.join();
    std::deque<detail::Job> jobs;
    std::vector<TimerMap> timers(kTimerShards);
    {
      std::lock_guard lock(mutex_);
      jobs.swap(queue_);
      for (auto& job : due_) jobs.push_back(std::move(job));
      due_.clear();
    }
    // A timer added from here on sees timerStop_ under its shard's mutex and is dropped.
    for (std::size_t i = 0; i < kTimerShards; ++i) {
      std::lock_guard lock(shards_[i].mutex);
      timers[i].swap(shards_[i].timers);
    }
    jobs.clear();
    timers.clear();
    destroyRegisteredTasks();
  }

 private:
  void workerLoop() {
    detail::CurrentCoreScope scope(this);
    tlsWorkerCore = this;
    std::unique_lock lock(mutex_);
    for (;;) {
      if (queued_.load(std::memory_order_relaxed) == 0 && !stopping_ && spinning_ == 0) {
        // One worker at a time polls for a short while before sleeping: a task that is resumed
        // right after it suspended (a stream element, a reply) then runs without the cost of
        // waking a sleeping thread.
        ++spinning_;
        const std::uint64_t bell = doorbell_.load(std::memory_order_relaxed);  // rung under mutex_
        lock.unlock();
        pollForWork(bell);
        relock(lock);
        --spinning_;
      }
      while (queued_.load(std::memory_order_relaxed) == 0 && !stopping_) {
        ++idle_;
        workCv_.wait(lock);
        --idle_;
        // Woken by a notify (or spuriously, which then stands in for the notified one).
        if (wakesPending_ > 0) --wakesPending_;
      }
      if (stopping_) return;
      std::deque<detail::Job>& from = due_.empty() ? queue_ : due_;
      detail::Job job = std::move(from.front());
      from.pop_front();
      queued_.store(queue_.size() + due_.size(), std::memory_order_release);
      // This worker is busy from now on: the jobs behind this one must not wait for it.
      const bool wake = queued_.load(std::memory_order_relaxed) != 0 && claimWakeLocked();
      lock.unlock();
      if (wake) workCv_.notify_one();
      runJob(job);
      job = detail::Job();
      relock(lock);
    }
  }

  // The polling of the worker that is about to sleep; returns when there is work to take or the
  // queue stayed empty for kPollNs. A post from outside the pool's jobs (a plain thread, the
  // timer thread) rings the doorbell and is taken at once. A job posted by a running job (a
  // spawned child, a woken awaiter) is usually taken a moment later by its poster's worker, when
  // that slice ends, and then runs where its data is hot; taking it here would move the task to
  // another core for every such step. So the queue itself is looked at only between polls of the
  // doorbell, and such a job is taken only after it has waited kLeaveNs: a poster that keeps
  // running does not hold it up for longer. Looking rarely matters too, as every look takes the
  // cache line of the queue's state from the workers that post and take jobs.
  // `bell` is the doorbell's count when the queues were last seen empty.
  void pollForWork(std::uint64_t bell) {
    std::uint64_t lastBusyNs = monotonicNs();
    std::uint64_t waitingSinceNs = 0;  // when a queued job was first seen, or 0
    for (;;) {
      for (int i = 0; i < kBellPolls; ++i) {
        if (doorbell_.load(std::memory_order_acquire) != bell) return;
        cpuRelax();
      }
      const std::uint64_t now = monotonicNs();
      if (queued_.load(std::memory_order_acquire) != 0) {
        if (waitingSinceNs == 0) waitingSinceNs = now;
        if (now - waitingSinceNs >= kLeaveNs) return;
        lastBusyNs = now;
      } else {
        waitingSinceNs = 0;
        if (now - lastBusyNs >= kPollNs) return;
      }
    }
  }

  // Timer thread: queues the jobs posted by the timers it has just fired, in their order.
  void queueFiredJobs() {
    bool wake = false;
    {
      std::unique_lock lock = lockBusy(mutex_);
      for (auto& job : firedJobs_) due_.push_back(std::move(job));
      queued_.store(queue_.size() + due_.size(), std::memory_order_release);
      doorbell_.fetch_add(1, std::memory_order_release);
      wake = !due_.empty() && claimWakeLocked();
    }
    firedJobs_.clear();
    if (wake) workCv_.notify_one();
  }

  // Precondition: mutex_ held and a job queued. Whether the caller must wake a sleeping worker
  // for it, counted as pending until that worker runs. None is woken while a worker polls or a
  // woken one is on its way: that one takes the job and, if more remain, wakes the next in
  // turn. Waking one per queued job instead would send every sleeper at the queue for each
  // short burst of posts, and they would spend their time fighting over its mutex.
  bool claimWakeLocked() noexcept {
    if (spinning_ > 0 || wakesPending_ > 0 || idle_ == 0) return false;
    ++wakesPending_;
    return true;
  }

  void timerLoop() {
    std::vector<TimerMap::node_type> due;
    while (!timerStop_.load(std::memory_order_acquire)) {
      // From here until the next plan is made every new timer asks for another look, and the
      // request is cleared before the look, so no timer added meanwhile is missed.
      plannedWakeNs_.store(kNoWake);
      rescanRequested_.store(false);
      const std::uint64_t now = monotonicNs();
      std::uint64_t earliest = kNoWake;
      for (std::size_t i = 0; i < kTimerShards; ++i) {
        TimerShard& shard = shards_[i];
        std::unique_lock lock = lockBusy(shard.mutex);
        while (!shard.timers.empty() && shard.timers.begin()->first.deadlineNs <= now) {
          due.push_back(shard.timers.extract(shard.timers.begin()));
        }
        if (!shard.timers.empty()) earliest = std::min(earliest, shard.timers.begin()->first.deadlineNs);
      }
      if (!due.empty()) {
        // Deadline order across the shards; same deadlines in order of creation.
        std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.key() < b.key(); });
        tlsFiringCore = this;
        for (auto& node : due) node.mapped()();
        tlsFiringCore = nullptr;
        queueFiredJobs();
        due.clear();  // what the fired functions held goes outside every lock
        continue;
      }
      std::unique_lock lock(timerMutex_);
      auto woken = [this] { return rescanRequested_.load() || timerStop_.load(std::memory_order_acquire); };
      if (woken()) continue;
      plannedWakeNs_.store(earliest);
      if (earliest == kNoWake) {
        timerCv_.wait(lock, woken);
      } else {
        // steady_clock is CLOCK_MONOTONIC on this platform. A deadline past the signed range
        // (a sleep saturated at the largest time) would wrap to a negative time point, for which
        // the wait returns at once: the thread would spin. Such a deadline is centuries away,
        // so waiting until the largest signed time is the same.
        const std::uint64_t wakeNs = std::min<std::uint64_t>(earliest, std::numeric_limits<std::int64_t>::max());
        timerCv_.wait_until(
            lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(static_cast<std::int64_t>(wakeNs))),
            woken);
      }
    }
  }

  // Timers are spread over shards by sequence number, so that workers adding timers at the
  // same time rarely meet on one mutex; the timer thread merges the shards' due timers.
  struct TimerShard {
    std::mutex mutex;
    TimerMap timers;
  };
  TimerShard& shardOf(detail::TimerId id) noexcept { return shards_[id.seq % kTimerShards]; }

  std::mutex mutex_;
  std::condition_variable workCv_;
  std::deque<detail::Job> queue_;
  // Jobs posted by fired timers, taken before queue_: they are due already, and a backlog of
  // other work (a burst of spawned tasks) must not make every sleep and time-out late by it.
  std::deque<detail::Job> due_;
  std::vector<detail::Job> firedJobs_;  // timer thread only: jobs of the timers being fired
  bool stopping_ = false;
  std::size_t idle_ = 0;  // workers waiting on workCv_ (the notified ones included)
  std::size_t spinning_ = 0;
  std::size_t wakesPending_ = 0;  // workers notified that have not left their wait yet
  std::atomic<std::size_t> queued_{0};  // queue_.size() + due_.size(); written under mutex_
  // Counts the posts from outside the pool's jobs. On a cache line of its own, so that the
  // polling worker reads it without taking the line of the queue's state from the others.
  alignas(64) std::atomic<std::uint64_t> doorbell_{0};
  char doorbellLineEnd_[64 - sizeof(std::atomic<std::uint64_t>)] = {};
  std::vector<std::thread> workers_;

  std::unique_ptr<TimerShard[]> shards_ = std::make_unique<TimerShard[]>(kTimerShards);
  std::atomic<std::uint64_t> timerSeq_{0};
  std::atomic<bool> timerStop_{false};
  // When the timer thread will look at the shards again; kNoWake while it is looking.
  std::atomic<std::uint64_t> plannedWakeNs_{kNoWake};
  std::atomic<bool> rescanRequested_{false};  // a timer due before the planned wake-up was added
  std::mutex timerMutex_;                     // the timer thread's sleep
  std::condition_variable timerCv_;
  std::thread timerThread_;

  std::mutex rngMutex_;
  std::mt19937_64 rng_;
};

std::size_t poolSize(std::size_t requested) {
  if (requested != 0) return requested;
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

}  // namespace

ThreadPoolRuntime::ThreadPoolRuntime(std::size_t threads) : threads_(poolSize(threads)) {
  setCore(std::make_shared<ThreadPoolCore>(this, threads_));
}

ThreadPoolRuntime::~ThreadPoolRuntime() = default;

}  // namespace moxell::async
