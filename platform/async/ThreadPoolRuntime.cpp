#include "platform/async/ThreadPoolRuntime.h"

#include <linux/futex.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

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
#include <utility>
#include <vector>

#include "platform/Precondition.h"
#include "platform/async/BlockPool.h"
#include "platform/async/BusyLock.h"
#include "platform/async/UsableCpus.h"

namespace moxell::async {

namespace {

// How often the watching worker (see watch()) looks at the queue while others run jobs, and after
// how many looks at an empty queue in a row it parks instead.
constexpr std::chrono::microseconds kWatchPeriod{40};
constexpr int kWatchEmptyLooks = 3;
// How far ahead the earliest timer may lie for a parking worker to wait for it itself (see
// workerLoop()); a later one (a sleep saturated at the largest time) is left to the timer thread.
constexpr std::uint64_t kKeepAheadNs = 3600'000'000'000;
constexpr std::size_t kTimerShards = 16;
// While both queues hold jobs, how many fired timers' jobs are taken before an ordinary one.
constexpr std::size_t kDueRun = 4;
// The timer thread's planned wake-up while it looks at the timers, or when none is pending.
constexpr std::uint64_t kNoWake = ~std::uint64_t{0};

using detail::lockBusy;
using detail::relock;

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
// The earliest deadline of the timers this worker added during its current job without telling
// the timer thread (see addTimer()), or ~0.
thread_local std::uint64_t tlsUntoldNs = ~std::uint64_t{0};

class ThreadPoolCore final : public detail::RuntimeCore {
  // Nodes are made by the thread that adds a timer and freed by the one that fires it: pooled.
  using TimerMap = std::map<detail::TimerId, std::move_only_function<void()>, std::less<detail::TimerId>,
                            detail::PoolAllocator<std::pair<const detail::TimerId, std::move_only_function<void()>>>>;

  // A worker's wait while it has nothing to do: a binary semaphore on a futex of its own, with a
  // wait that may end at a deadline of the monotonic clock. Released at most once per wait by
  // whoever claimed the worker (see claimWakeLocked()); a worker claimed just as its timed wait
  // ended takes that release before it goes on, so none is left over for the next wait.
  struct Parking {
    std::atomic<std::uint32_t> released{0};

    void release() noexcept {
      released.store(1, std::memory_order_release);
      syscall(SYS_futex, &released, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
    void acquire() noexcept {
      while (released.exchange(0, std::memory_order_acquire) == 0) {
        syscall(SYS_futex, &released, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
      }
    }
    // False when `deadlineNs` passed first.
    bool acquireUntil(std::uint64_t deadlineNs) noexcept {
      for (;;) {
        if (released.exchange(0, std::memory_order_acquire) != 0) return true;
        if (monotonicNs() >= deadlineNs) return false;
        const timespec at{static_cast<time_t>(deadlineNs / 1'000'000'000u),
                          static_cast<long>(deadlineNs % 1'000'000'000u)};
        syscall(SYS_futex, &released, FUTEX_WAIT_BITSET_PRIVATE, 0, &at, nullptr, FUTEX_BITSET_MATCH_ANY);
      }
    }
  };

 public:
  ThreadPoolCore(Runtime* facade, std::size_t threads) : RuntimeCore(facade), rng_(std::random_device{}()) {
    workers_.reserve(threads);
    sleepers_.reserve(threads);
    parking_ = std::make_unique<Parking[]>(threads);
    for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this, i] { workerLoop(i); });
    timerThread_ = std::thread([this] { timerLoop(); });
  }

  void post(detail::Job job) override {
    if (tlsFiringCore == this) {
      // Fired timers post on the timer thread: their jobs are queued together once all are fired.
      firedJobs_.push_back(std::move(job));
      return;
    }
    Parking* wake = nullptr;
    bool alert = false;
    {
      std::unique_lock lock = lockBusy(mutex_);
      if (stopping_) return;  // the job is dropped as the parameter goes
      queue_.push_back(std::move(job));
      queued_.store(queue_.size() + due_.size(), std::memory_order_release);
      if (tlsWorkerCore != this) {
        doorbell_.fetch_add(1, std::memory_order_release);
        // Behind other jobs, the watcher sees the queue grow at its next looks; alerting it
        // for every post of a burst would cost the poster a system call each.
        alert = queued_.load(std::memory_order_relaxed) == 1 && watcherNeededLocked();
      }
      wake = claimWakeLocked();
    }
    if (alert) alertWatcher();
    if (wake != nullptr) wake->release();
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
    lowerNextDue(deadlineNs);
    if (tlsWorkerCore == this && detail::insideJob()) {
      // A task going to sleep: its worker tells the timer thread after the job only if it does
      // not wait for the timer itself (see workerLoop()), which saves waking that thread once
      // to plan and once more at the deadline besides the worker.
      tlsUntoldNs = std::min(tlsUntoldNs, deadlineNs);
      return id;
    }
    tellTimerThread(deadlineNs);
    return id;
  }

  // Makes the timer thread look at the timers again if `deadlineNs` comes before its planned
  // wake-up: only then does it need to, and the first such request since its last look is
  // enough.
  void tellTimerThread(std::uint64_t deadlineNs) {
    if (deadlineNs < plannedWakeNs_.load() && !rescanRequested_.exchange(true)) {
      { std::lock_guard lock(timerMutex_); }  // orders the request with the thread's last check
      timerCv_.notify_one();
    }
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
    std::vector<std::size_t> parked;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      stopWatching_.store(true, std::memory_order_release);  // ends the watching worker's wait
      doorbell_.fetch_add(1, std::memory_order_release);
      parked.swap(sleepers_);
      keeper_ = kNobody;
    }
    for (std::size_t i : parked) parking_[i].release();
    alertWatcher();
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
  void workerLoop(std::size_t index) {
    detail::CurrentCoreScope scope(this);
    tlsWorkerCore = this;
    // Timed waits (watch()) end when asked rather than up to the default slack (50 us) later.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    std::unique_lock lock(mutex_);
    bool rest = false;  // watched until the queue stayed empty: park rather than watch again
    for (;;) {
      // No worker polls an empty queue while no job runs: a poll after every job kept a core
      // busy for tens of microseconds each time a task waited (a task sleeping in a 1 ms loop
      // cost 9 % of a core, and each packet of a stream a poll of its own), more than the
      // wake-up of a parked worker that it saved.
      if (queued_.load(std::memory_order_relaxed) == 0 && !stopping_ && !watching_ && running_ > 0 && !rest) {
        // While jobs run, one worker watches instead, without spinning: a second core busy
        // polling slows the one that runs the jobs (a task spawning and awaiting children one at
        // a time ran a fifth slower on two workers than on one).
        rest = !watch(lock);
      }
      bool woken = false;
      while (queued_.load(std::memory_order_relaxed) == 0 && !stopping_) {
        if (!rest && !watching_ && running_ > 0) break;  // back to watching
        // Parked on a semaphore of its own rather than a condition variable of mutex_: a woken
        // worker then leaves its wait without taking mutex_ in the kernel's way (a condition
        // variable's waiter relocks the mutex as it wakes, and sleeps again if the poster still
        // holds it, which makes the poster's unlock one more system call).
        sleepers_.push_back(index);
        // One parked worker, the keeper, waits only until the earliest timer and then fires it
        // and runs its job itself: a task sleeping in a loop then costs one wake-up of one
        // thread per round, where the timer thread (told of the new timer, then woken at its
        // deadline) and a worker woken for the job cost three.
        const std::uint64_t keepUntil = keeper_ == kNobody ? keeperDeadline() : kNoWake;
        if (keepUntil != kNoWake) keeper_ = index;
        lock.unlock();
        if (keepUntil == kNoWake || keepUntil > tlsUntoldNs) tellUntold();
        tlsUntoldNs = kNoWake;  // this worker waits for them
        if (keepUntil == kNoWake) {
          parking_[index].acquire();
          relock(lock);
        } else {
          const bool released = parking_[index].acquireUntil(keepUntil);
          relock(lock);
          if (keeper_ == index) {
            // Nobody claimed it: the deadline has come. It fires the timers counted as a worker
            // on its way, so that their jobs wake no other worker: it takes them next.
            keeper_ = kNobody;
            sleepers_.erase(std::find(sleepers_.begin(), sleepers_.end(), index));
            ++wakesPending_;
            lock.unlock();
            fireDueTimers();
            relock(lock);
          } else {
            // Claimed for a job (the claimer took it off sleepers_ and releases it, now or
            // soon): the timers it waited for are the timer thread's again.
            lock.unlock();
            if (!released) parking_[index].acquire();
            tellTimerThread(nextDueNs_.load(std::memory_order_relaxed));
            relock(lock);
          }
        }
        // Taken off sleepers_ by whoever woke this worker (a post, or shutdown()).
        if (wakesPending_ > 0) --wakesPending_;
        woken = true;
        rest = false;
      }
      if (stopping_) return;
      if (queued_.load(std::memory_order_relaxed) == 0) continue;
      if (woken && running_ > 0 && !watching_ && due_.empty()) {
        // Woken for a job while another worker runs one: this worker guards the job rather than
        // take it. A running worker that keeps taking jobs takes it next, where the tasks' data
        // is, and the pool keeps as few workers busy as the work needs; if the running workers
        // make no progress (a long job) the watcher takes it at its next looks. Taking it at
        // once made every short burst spread over more and more workers, each woken by the one
        // before, all of them meeting on the queue.
        rest = !watch(lock);
        continue;
      }
      rest = false;
      std::deque<detail::Job>& from = takeDueNextLocked() ? due_ : queue_;
      detail::Job job = std::move(from.front());
      from.pop_front();
      queued_.store(queue_.size() + due_.size(), std::memory_order_release);
      dueQueued_.store(!due_.empty(), std::memory_order_release);
      taken_.store(taken_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      running_.store(running_ + 1, std::memory_order_relaxed);
      // This worker is busy from now on: the jobs behind this one must not wait for it.
      Parking* wake = queued_.load(std::memory_order_relaxed) != 0 ? claimWakeLocked() : nullptr;
      lock.unlock();
      if (wake != nullptr) wake->release();
      tellUntold();  // the timers its last job added must not wait for this one
      runJob(job);
      job = detail::Job();
      fireDueTimers();
      relock(lock);
      running_.store(running_ - 1, std::memory_order_relaxed);
    }
  }

  // Precondition: mutex_ held (and held again on return), no worker watching, another worker
  // running a job. Waits on watchCv_, looking at the queue every kWatchPeriod, and returns when
  // this worker should take a job: a fired timer's, one posted from outside the pool's jobs while
  // the running workers made no progress (which alerts it, see outsideJobWaits()), or one
  // that waited a whole period without the queue making progress (no job taken), or a queue that
  // held more than one job at two looks (more work than the running workers take next). Returns
  // too once no job runs or the pool stops, and false (park rather than watch on) once the queue
  // was empty at kWatchEmptyLooks looks in a row: a watcher looking every period while a long
  // job ran with nothing queued woke some twenty thousand times a second for nothing; a post
  // from here on finds no watcher and wakes a parked worker instead. A job posted by a
  // running job is thus left to its poster's worker, where its data is hot, for one or two
  // periods at most, and never waits for the end of a long job. The looks read the queue's
  // counters without taking mutex_, which the running workers take for every job.
  bool watch(std::unique_lock<std::mutex>& lock) {
    watching_ = true;
    const std::uint64_t bell = doorbell_.load(std::memory_order_relaxed);  // rung under mutex_
    std::uint64_t takenSeen = taken_.load(std::memory_order_relaxed);
    std::size_t queuedSeen = 0;
    int emptyLooks = 0;
    bool take = true;
    lock.unlock();
    tellUntold();  // this worker may take a job before the timers its last job added are due
    for (;;) {
      {
        std::unique_lock watchLock(watchMutex_);
        // A poster rings the doorbell before it takes watchMutex_ to alert this worker.
        if (outsideJobWaits(bell)) break;
        watchTakenSeen_.store(taken_.load(std::memory_order_relaxed), std::memory_order_release);
        watchCv_.wait_for(watchLock, kWatchPeriod);
        if (outsideJobWaits(bell)) break;
      }
      const std::size_t queued = queued_.load(std::memory_order_acquire);
      const std::uint64_t taken = taken_.load(std::memory_order_relaxed);
      if (queued != 0 && queuedSeen != 0 && (taken == takenSeen || (queued > 1 && queuedSeen > 1))) break;
      if (queued == 0 && running_.load(std::memory_order_relaxed) == 0) break;
      emptyLooks = queued == 0 ? emptyLooks + 1 : 0;
      if (emptyLooks >= kWatchEmptyLooks) {
        relock(lock);
        // Decided under mutex_, so that a post from here on sees no watcher and wakes a worker.
        take = queued_.load(std::memory_order_relaxed) != 0;
        if (!take) {
          watching_ = false;
          return false;
        }
        lock.unlock();
        emptyLooks = 0;
      }
      queuedSeen = queued;
      takenSeen = taken;
    }
    relock(lock);
    watching_ = false;
    return take;
  }

  // For watch(): whether the watcher is to stop watching and take a job now. Fired timers' jobs
  // are taken at once (they are due already), and so is a job queued from outside the pool's
  // jobs (since the doorbell read `bell`) when no job has been taken since the watcher's last
  // look: the running workers may all be in long jobs. While they keep taking jobs, one of them
  // takes it next and the watcher stays watching; turning into one more running worker would
  // leave the next post without a watcher, and that post would wake a sleeping worker (a system
  // call for the poster) for a job that needed none. Also true once the pool stops.
  bool outsideJobWaits(std::uint64_t bell) const noexcept {
    if (stopWatching_.load(std::memory_order_acquire) || dueQueued_.load(std::memory_order_acquire)) return true;
    return doorbell_.load(std::memory_order_acquire) != bell && queued_.load(std::memory_order_acquire) != 0 &&
           noTakeSinceWatcherLooked();
  }

  // Whether no job has been taken since the watcher last began to wait (see watch()).
  bool noTakeSinceWatcherLooked() const noexcept {
    return taken_.load(std::memory_order_relaxed) == watchTakenSeen_.load(std::memory_order_acquire);
  }

  // Precondition: mutex_ held. Whether a job just queued from outside the pool's jobs needs the
  // watching worker alerted: only when no job has been taken since the watcher's last look, so
  // that the running workers may all be in long jobs. While they keep taking jobs one of them
  // takes this one within a job's length, or the watcher at its next look; alerting a sleeping
  // watcher costs the poster a system call (some microseconds on a virtual machine), which a
  // burst of posts or of fired timers would pay again and again.
  bool watcherNeededLocked() const noexcept {
    return watching_ && noTakeSinceWatcherLooked();
  }

  // Wakes the watching worker for a job posted from outside the pool's jobs; called after the
  // doorbell was rung, holding no lock.
  void alertWatcher() {
    { std::lock_guard watchLock(watchMutex_); }  // the watcher is either before its look or waiting
    watchCv_.notify_one();
  }

  // The wake-ups a firing of timers owes the workers, sent once fireMutex_ is released: each is
  // a system call, and a firer that the host deschedules in one (on a virtual machine waking
  // another CPU is where that happens) would otherwise keep every other thread from firing
  // timers until it runs again.
  struct OwedWakeUps {
    bool alert = false;
    Parking* wake = nullptr;
  };

  void sendWakeUps(OwedWakeUps owed) {
    if (owed.alert) alertWatcher();
    if (owed.wake != nullptr) owed.wake->release();
  }

  // Precondition: fireMutex_ held. Queues the jobs posted by the timers just fired, in order,
  // and adds the wake-ups they need to `owed`.
  void queueFiredJobs(OwedWakeUps& owed) {
    {
      std::unique_lock lock = lockBusy(mutex_);
      for (auto& job : firedJobs_) due_.push_back(std::move(job));
      queued_.store(queue_.size() + due_.size(), std::memory_order_release);
      doorbell_.fetch_add(1, std::memory_order_release);
      dueQueued_.store(!due_.empty(), std::memory_order_release);
      // Due jobs have waited already: the watcher is alerted for them whatever the others do.
      owed.alert = owed.alert || watching_;
      if (owed.wake == nullptr && !due_.empty()) owed.wake = claimWakeLocked();
    }
    firedJobs_.clear();
  }

  // Precondition: fireMutex_ held. Fires the timers due at `nowNs` (their nodes are moved to
  // `fired`, for the caller to destroy outside every lock, as what they hold may end a task) and
  // queues their jobs, adding the wake-ups they need to `owed` (for the caller to send after
  // releasing fireMutex_); returns the earliest deadline left, or kNoWake. nextDueNs_ is cleared
  // before the shards are looked at and lowered to what was left after, so that a timer added
  // meanwhile (which lowers it too) is never hidden by the result of this look.
  std::uint64_t fireDueLocked(std::uint64_t nowNs, std::vector<TimerMap::node_type>& fired, OwedWakeUps& owed) {
    nextDueNs_.store(kNoWake, std::memory_order_relaxed);
    std::uint64_t earliest = kNoWake;
    for (std::size_t i = 0; i < kTimerShards; ++i) {
      TimerShard& shard = shards_[i];
      std::unique_lock lock = lockBusy(shard.mutex);
      while (!shard.timers.empty() && shard.timers.begin()->first.deadlineNs <= nowNs) {
        fired.push_back(shard.timers.extract(shard.timers.begin()));
      }
      if (!shard.timers.empty()) earliest = std::min(earliest, shard.timers.begin()->first.deadlineNs);
    }
    lowerNextDue(earliest);
    if (fired.empty()) return earliest;
    // Deadline order across the shards; same deadlines in order of creation.
    std::sort(fired.begin(), fired.end(), [](const auto& a, const auto& b) { return a.key() < b.key(); });
    tlsFiringCore = this;
    for (auto& node : fired) node.mapped()();
    tlsFiringCore = nullptr;
    queueFiredJobs(owed);
    return earliest;
  }

  // Lowers the earliest known deadline that workers watch (see fireDueTimers()).
  void lowerNextDue(std::uint64_t deadlineNs) noexcept {
    std::uint64_t seen = nextDueNs_.load(std::memory_order_relaxed);
    while (deadlineNs < seen && !nextDueNs_.compare_exchange_weak(seen, deadlineNs, std::memory_order_relaxed)) {
    }
  }

  // Called by a worker between jobs (and by the keeper at its deadline), holding no lock: fires
  // the timers that are due unless the timer thread or another worker is doing so. The timer
  // thread needs a CPU to wake up on, and while every worker is busy (a burst of work) it waits
  // for one, so that every sleep would end late by the scheduler's delay; a worker that is
  // running already fires them within a job's length of their deadline. The timer thread and
  // the keeper are what fire timers while the workers sleep.
  void fireDueTimers() {
    const std::uint64_t next = nextDueNs_.load(std::memory_order_relaxed);
    if (next == kNoWake || next > monotonicNs()) return;
    std::unique_lock fire(fireMutex_, std::try_to_lock);
    if (!fire.owns_lock()) return;
    std::vector<TimerMap::node_type> fired;
    OwedWakeUps owed;
    fireDueLocked(monotonicNs(), fired, owed);
    fire.unlock();
    sendWakeUps(owed);
  }

  // Precondition: mutex_ held and a job queued. Whether the next job comes from due_ rather
  // than queue_, counting the fired timers' jobs taken in a row while the other queue waits.
  // Fired timers go first, but when sleepers wake faster than the pool serves them due_ is never
  // empty, and a strict priority would leave every spawned task, woken consumer and queue drain
  // waiting for ever: the ordinary queue gets one job in every kDueRun + 1 while both hold jobs.
  bool takeDueNextLocked() noexcept {
    if (due_.empty()) return false;
    if (queue_.empty()) {
      dueRun_ = 0;
      return true;
    }
    if (dueRun_ >= kDueRun) {
      dueRun_ = 0;
      return false;
    }
    ++dueRun_;
    return true;
  }

  // Precondition: mutex_ held and a job queued. The sleeping worker the caller must wake for it
  // (by releasing its semaphore after unlocking), or null; a claimed worker is taken off the
  // sleepers and counted as pending until it runs. The one that parked last is woken first:
  // its cache is the warmest. None is woken while a worker watches (it takes the job, see
  // watch()) or a woken one is on its way: that one takes or guards the job and, if more
  // remain, wakes the next in turn. Waking one per queued job instead would send every sleeper
  // at the queue for each short burst of posts, and they would spend their time fighting over
  // its mutex. The keeper (see workerLoop()) is woken only when no other worker sleeps, as it
  // waits for a timer.
  Parking* claimWakeLocked() noexcept {
    if (watching_ || wakesPending_ > 0 || sleepers_.empty()) return nullptr;
    ++wakesPending_;
    std::size_t at = sleepers_.size() - 1;
    if (sleepers_[at] == keeper_ && at > 0) --at;
    const std::size_t index = sleepers_[at];
    sleepers_.erase(sleepers_.begin() + static_cast<std::ptrdiff_t>(at));
    if (index == keeper_) keeper_ = kNobody;
    return &parking_[index];
  }

  // Precondition: mutex_ held, no keeper. The deadline until which a worker parking now waits as
  // the keeper: the earliest timer's, unless none is pending, or it lies beyond kKeepAheadNs (a
  // watchdog's; the timer thread's then). A look at the timers under way shows none pending for
  // its length; its firer then parks as the keeper after it, or fires again after its next job.
  std::uint64_t keeperDeadline() const noexcept {
    const std::uint64_t next = nextDueNs_.load(std::memory_order_relaxed);
    if (next == kNoWake) return kNoWake;
    const std::uint64_t now = monotonicNs();
    return next <= now || next - now <= kKeepAheadNs ? next : kNoWake;
  }

  // Tells the timer thread of the timers this worker's last job added, if any (see addTimer()).
  void tellUntold() {
    if (tlsUntoldNs == kNoWake) return;
    tellTimerThread(std::exchange(tlsUntoldNs, kNoWake));
  }

  void timerLoop() {
    // The thread's sleeps end at the deadline rather than up to the default slack (50 us) later.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    std::vector<TimerMap::node_type> fired;
    while (!timerStop_.load(std::memory_order_acquire)) {
      // From here until the next plan is made every new timer asks for another look, and the
      // request is cleared before the look, so no timer added meanwhile is missed. A worker
      // firing timers meanwhile only removes some.
      plannedWakeNs_.store(kNoWake);
      rescanRequested_.store(false);
      std::uint64_t earliest = kNoWake;
      OwedWakeUps owed;
      {
        std::lock_guard fire(fireMutex_);
        earliest = fireDueLocked(monotonicNs(), fired, owed);
      }
      sendWakeUps(owed);
      if (!fired.empty()) {
        fired.clear();  // what the fired functions held goes outside every lock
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
  std::deque<detail::Job> queue_;
  // Jobs posted by fired timers, taken before queue_: they are due already, and a backlog of
  // other work (a burst of spawned tasks) must not make every sleep and time-out late by it.
  std::deque<detail::Job> due_;
  std::size_t dueRun_ = 0;  // jobs taken from due_ in a row while queue_ held some
  std::vector<detail::Job> firedJobs_;  // under fireMutex_: jobs of the timers being fired
  bool stopping_ = false;
  std::unique_ptr<Parking[]> parking_;      // one per worker, by index
  std::vector<std::size_t> sleepers_;       // indexes of the parked workers not yet claimed
  static constexpr std::size_t kNobody = ~std::size_t{0};
  std::size_t keeper_ = kNobody;  // the parked worker waiting for the earliest timer, if any
  bool watching_ = false;  // a worker is in watch()
  std::mutex watchMutex_;  // the watching worker's wait
  std::condition_variable watchCv_;
  std::size_t wakesPending_ = 0;  // workers notified that have not left their wait yet
  std::atomic<std::size_t> queued_{0};  // queue_.size() + due_.size(); written under mutex_
  std::atomic<std::uint64_t> taken_{0};  // jobs taken so far; written under mutex_
  std::atomic<std::uint64_t> watchTakenSeen_{0};  // taken_ when the watcher last began to wait
  std::atomic<bool> dueQueued_{false};             // !due_.empty(); written under mutex_
  std::atomic<bool> stopWatching_{false};          // set once, by shutdown()
  std::atomic<std::size_t> running_{0};  // workers running a job; written under mutex_
  // Counts the posts from outside the pool's jobs. On a cache line of its own, so that the
  // watching worker reads it without taking the line of the queue's state from the others.
  alignas(64) std::atomic<std::uint64_t> doorbell_{0};
  char doorbellLineEnd_[64 - sizeof(std::atomic<std::uint64_t>)] = {};
  std::vector<std::thread> workers_;

  std::unique_ptr<TimerShard[]> shards_ = std::make_unique<TimerShard[]>(kTimerShards);
  std::atomic<std::uint64_t> timerSeq_{0};
  // Held by whoever fires timers (the timer thread, or a worker in fireDueTimers()), so that
  // timers fire one look at a time and in order.
  std::mutex fireMutex_;
  // The earliest pending deadline as last seen (kNoWake: none, or a look is under way); read by
  // every worker between jobs, so on a cache line of its own.
  alignas(64) std::atomic<std::uint64_t> nextDueNs_{kNoWake};
  char nextDueLineEnd_[64 - sizeof(std::atomic<std::uint64_t>)] = {};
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
  return std::max<std::size_t>(2, detail::usableCpus());
}

}  // namespace

ThreadPoolRuntime::ThreadPoolRuntime(std::size_t threads) : threads_(poolSize(threads)) {
  setCore(std::make_shared<ThreadPoolCore>(this, threads_));
}

ThreadPoolRuntime::~ThreadPoolRuntime() = default;

}  // namespace moxell::async
