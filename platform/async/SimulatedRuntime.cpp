#include "platform/async/SimulatedRuntime.h"

#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "platform/Precondition.h"

namespace moxell::async {

namespace {

// SplitMix64: tiny, fully specified, good enough to pick among ready jobs and to draw pauses.
class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed) noexcept : state_(seed) {}
  std::uint64_t operator()() noexcept {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

 private:
  std::uint64_t state_;
};

class SimulatedCore final : public detail::RuntimeCore {
 public:
  SimulatedCore(Runtime* facade, std::uint64_t seed)
      : RuntimeCore(facade), schedule_(seed), random_(seed ^ 0x5DEECE66Dull) {}

  void post(detail::Job job) override {
    std::lock_guard lock(mutex_);
    if (isShutDown()) return;
    ready_.push_back(std::move(job));
  }

  std::uint64_t nowNs() override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  detail::TimerId addTimer(std::uint64_t deadlineNs, std::move_only_function<void()> fire) override {
    std::lock_guard lock(mutex_);
    if (isShutDown()) return {};
    detail::TimerId id{deadlineNs, ++timerSeq_};
    timers_.emplace(id, std::move(fire));
    return id;
  }

  bool cancelTimer(detail::TimerId id) override {
    std::map<detail::TimerId, std::move_only_function<void()>>::node_type node;
    std::lock_guard lock(mutex_);
    node = timers_.extract(id);
    return !node.empty();
  }

  std::int64_t randomInRange(std::int64_t lo, std::int64_t hi) override {
    MOXELL_PRECONDITION(lo <= hi, "randomInRange needs lo <= hi");
    std::lock_guard lock(mutex_);
    return detail::drawInRange(random_, lo, hi);
  }

  void blockUntilDone(detail::TaskStateBase& task) override {
    MOXELL_PRECONDITION(!detail::insideJob(), "the simulated runtime is not driven from inside one of its jobs");
    detail::CurrentCoreScope scope(this);
    yieldStreak_ = 0;
    while (!task.isDone()) {
      if (runOne()) {
        if (yieldStreak_ >= SimulatedRuntime::kYieldPollLimit && !task.isDone()) {
          throw std::logic_error(
              "simulated runtime stalled: the ready tasks only poll with yieldNow(), which keeps the clock from "
              "moving (wait on a stream, a continuation or a sleep instead)");
        }
        continue;
      }
      if (!fireNext(~std::uint64_t{0})) {
        throw std::logic_error(
            "simulated runtime stalled: the awaited task can never end (every task is idle and no timer is "
            "pending)");
      }
    }
  }

  void shutdown() override {
    std::vector<detail::Job> jobs;
    std::map<detail::TimerId, std::move_only_function<void()>> timers;
    {
      std::lock_guard lock(mutex_);
      markShutDown();
      jobs.swap(ready_);
      timers.swap(timers_);
    }
    jobs.clear();
    timers.clear();
    destroyRegisteredTasks();
  }

  // Runs one ready job picked by the seeded generator; false when none is ready.
  bool runOne() {
    detail::Job job;
    {
      std::lock_guard lock(mutex_);
      if (ready_.empty()) return false;
      const std::size_t i = static_cast<std::size_t>(schedule_() % ready_.size());
      std::swap(ready_[i], ready_.back());
      job = std::move(ready_.back());
      ready_.pop_back();
    }
    yieldStreak_ = job.yielded() ? yieldStreak_ + 1 : 0;
    runJob(job);
    return true;
  }

  // Jumps the clock to the earliest timer if it is due no later than `limitNs` and fires every
  // timer of that instant; false when there is none.
  bool fireNext(std::uint64_t limitNs) {
    std::vector<std::move_only_function<void()>> due;
    {
      std::lock_guard lock(mutex_);
      if (timers_.empty() || timers_.begin()->first.deadlineNs > limitNs) return false;
      const std::uint64_t deadline = timers_.begin()->first.deadlineNs;
      if (deadline > now_) now_ = deadline;
      while (!timers_.empty() && timers_.begin()->first.deadlineNs <= now_) {
        due.push_back(std::move(timers_.begin()->second));
        timers_.erase(timers_.begin());
      }
    }
    yieldStreak_ = 0;
    for (auto& fire : due) fire();
    return true;
  }

  void setNow(std::uint64_t ns) {
    std::lock_guard lock(mutex_);
    if (ns > now_) now_ = ns;
  }

  std::size_t readyCount() const {
    std::lock_guard lock(mutex_);
    return ready_.size();
  }
  std::size_t timerCount() const {
    std::lock_guard lock(mutex_);
    return timers_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<detail::Job> ready_;
  std::map<detail::TimerId, std::move_only_function<void()>> timers_;
  std::uint64_t now_ = SimulatedRuntime::kStartNs;
  std::uint64_t timerSeq_ = 0;
  SplitMix64 schedule_;
  SplitMix64 random_;
  // Jobs run in a row that were tasks resuming from yieldNow(), with no timer fired in between.
  // Driving thread only.
  std::size_t yieldStreak_ = 0;
};

SimulatedCore& sim(const Runtime& runtime) { return static_cast<SimulatedCore&>(*runtime.core()); }

}  // namespace

SimulatedRuntime::SimulatedRuntime(std::uint64_t seed) {
  setCore(std::make_shared<SimulatedCore>(this, seed));
  scope_.emplace(core().get());
}

SimulatedRuntime::~SimulatedRuntime() {
  // Shut down while this runtime is still current, so that destructors of task locals that look
  // up the current runtime find this one (and their late work is dropped).
  MOXELL_PRECONDITION(!detail::insideJob(), "a simulated runtime is not destroyed from inside its jobs");
  // Each runtime restores the current runtime it replaced: destroyed out of order, one would
  // restore a runtime that is already gone.
  MOXELL_PRECONDITION(detail::currentCore() == core().get(),
                      "simulated runtimes are destroyed in reverse order of creation, on the thread that created "
                      "them, outside every RuntimeScope opened after them");
  core()->shutdown();
  scope_.reset();
}

std::size_t SimulatedRuntime::runUntilIdle() {
  MOXELL_PRECONDITION(!detail::insideJob(), "the simulated runtime is not driven from inside one of its jobs");
  detail::CurrentCoreScope scope(core().get());
  std::size_t n = 0;
  while (sim(*this).runOne()) ++n;
  return n;
}

std::size_t SimulatedRuntime::advanceBy(std::uint64_t ns) {
  MOXELL_PRECONDITION(!detail::insideJob(), "the simulated runtime is not driven from inside one of its jobs");
  detail::CurrentCoreScope scope(core().get());
  const std::uint64_t now = nowNs();
  const std::uint64_t target = ns > ~std::uint64_t{0} - now ? ~std::uint64_t{0} : now + ns;
  std::size_t n = 0;
  for (;;) {
    while (sim(*this).runOne()) ++n;
    if (!sim(*this).fireNext(target)) break;
  }
  sim(*this).setNow(target);
  return n;
}

std::size_t SimulatedRuntime::readyCount() const { return sim(*this).readyCount(); }
std::size_t SimulatedRuntime::pendingTimerCount() const { return sim(*this).timerCount(); }

}  // namespace moxell::async
