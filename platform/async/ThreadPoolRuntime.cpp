#include "platform/async/ThreadPoolRuntime.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "platform/Precondition.h"

namespace moxell::async {

namespace {

// About 20 to 50 microseconds of polling on current x86 cores.
constexpr int kSpinRounds = 2000;

inline void cpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

std::uint64_t monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

class ThreadPoolCore final : public detail::RuntimeCore {
 public:
  ThreadPoolCore(Runtime* facade, std::size_t threads) : RuntimeCore(facade), rng_(std::random_device{}()) {
    workers_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { workerLoop(); });
    timerThread_ = std::thread([this] { timerLoop(); });
  }

  void post(detail::Job job) override {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;  // the job is dropped as the parameter goes
      queue_.push_back(std::move(job));
      queued_.store(queue_.size(), std::memory_order_release);
      // A spinning worker takes the job without a wake-up; spinning_ is read and changed under
      // the mutex, so a worker that stops spinning sees this job before it sleeps.
      wake = idle_ > 0 && spinning_ == 0;
    }
    if (wake) workCv_.notify_one();
  }

  std::uint64_t nowNs() override { return monotonicNs(); }

  detail::TimerId addTimer(std::uint64_t deadlineNs, std::move_only_function<void()> fire) override {
    detail::TimerId id;
    bool earliest = false;
    {
      std::lock_guard lock(timerMutex_);
      if (timerStop_) return id;
      id = detail::TimerId{deadlineNs, ++timerSeq_};
      timers_.emplace(id, std::move(fire));
      earliest = timers_.begin()->first == id;
    }
    if (earliest) timerCv_.notify_one();
    return id;
  }

  bool cancelTimer(detail::TimerId id) override {
    std::map<detail::TimerId, std::move_only_function<void()>>::node_type node;
    std::lock_guard lock(timerMutex_);
    node = timers_.extract(id);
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
    {
      std::lock_guard lock(timerMutex_);
      timerStop_ = true;
    }
    timerCv_.notify_all();
    timerThread_.join();
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    workCv_.notify_all();
    for (auto& w : workers_) w.join();
    std::deque<detail::Job> jobs;
    std::map<detail::TimerId, std::move_only_function<void()>> timers;
    {
      std::lock_guard lock(mutex_);
      jobs.swap(queue_);
    }
    {
      std::lock_guard lock(timerMutex_);
      timers.swap(timers_);
    }
    jobs.clear();
    timers.clear();
    destroyRegisteredTasks();
  }

 private:
  void workerLoop() {
    detail::CurrentCoreScope scope(this);
    std::unique_lock lock(mutex_);
    for (;;) {
      if (queue_.empty() && !stopping_ && spinning_ == 0) {
        // One worker at a time polls the queue for a short while before sleeping: a task that
        // is resumed right after it suspended (a stream element, a reply) then runs without
        // the cost of waking a sleeping thread.
        ++spinning_;
        lock.unlock();
        for (int i = 0; i < kSpinRounds && queued_.load(std::memory_order_acquire) == 0; ++i) cpuRelax();
        lock.lock();
        --spinning_;
      }
      while (queue_.empty() && !stopping_) {
        ++idle_;
        workCv_.wait(lock);
        --idle_;
      }
      if (stopping_) return;
      detail::Job job = std::move(queue_.front());
      queue_.pop_front();
      queued_.store(queue_.size(), std::memory_order_release);
      lock.unlock();
      runJob(job);
      job = detail::Job();
      lock.lock();
    }
  }

  void timerLoop() {
    std::vector<std::move_only_function<void()>> due;
    std::unique_lock lock(timerMutex_);
    while (!timerStop_) {
      if (timers_.empty()) {
        timerCv_.wait(lock);
        continue;
      }
      const std::uint64_t now = monotonicNs();
      const std::uint64_t first = timers_.begin()->first.deadlineNs;
      if (first > now) {
        // steady_clock is CLOCK_MONOTONIC on this platform. A deadline past the signed range
        // (a sleep saturated at the largest time) would wrap to a negative time point, for which
        // the wait returns at once without releasing the mutex: the thread would spin holding
        // it, and every addTimer and cancelTimer would block for good. Such a deadline is
        // centuries away, so waiting until the largest signed time is the same.
        const std::uint64_t wakeNs = std::min<std::uint64_t>(first, std::numeric_limits<std::int64_t>::max());
        timerCv_.wait_until(lock, std::chrono::steady_clock::time_point(
                                      std::chrono::nanoseconds(static_cast<std::int64_t>(wakeNs))));
        continue;
      }
      while (!timers_.empty() && timers_.begin()->first.deadlineNs <= now) {
        due.push_back(std::move(timers_.begin()->second));
        timers_.erase(timers_.begin());
      }
      lock.unlock();
      for (auto& fire : due) fire();
      due.clear();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable workCv_;
  std::deque<detail::Job> queue_;
  bool stopping_ = false;
  std::size_t idle_ = 0;
  std::size_t spinning_ = 0;
  std::atomic<std::size_t> queued_{0};  // queue_.size(), readable without the mutex
  std::vector<std::thread> workers_;

  std::mutex timerMutex_;
  std::condition_variable timerCv_;
  std::map<detail::TimerId, std::move_only_function<void()>> timers_;
  std::uint64_t timerSeq_ = 0;
  bool timerStop_ = false;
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
