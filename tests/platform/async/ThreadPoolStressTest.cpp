// Stress of the thread-pool runtime, meant for ThreadSanitizer: many tasks, streams fed from
// plain threads, continuations resumed from plain threads, cancellation racing completion,
// serial queues fed from everywhere. Real threads, no real sleeping: every wait is on an event.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <latch>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/async/AsyncStream.h"
#include "platform/async/BlockOn.h"
#include "platform/async/Cancellation.h"
#include "platform/async/Continuation.h"
#include "platform/async/Race.h"
#include "platform/async/SerialQueue.h"
#include "platform/async/TaskHandle.h"
#include "platform/async/ThreadPoolRuntime.h"

namespace moxell::async {
namespace {

Task<long> leaf(long v) {
  co_await yieldNow();
  co_return v;
}

Task<long> fanOut(int width) {
  std::vector<TaskHandle<long>> children;
  for (int i = 0; i < width; ++i) children.push_back(spawn(leaf(i)));
  long sum = 0;
  for (auto& c : children) sum += co_await c.value();
  co_return sum;
}

TEST(ThreadPoolStressTest, ManyTasksSpawnAndAwaitEachOther) {
  ThreadPoolRuntime pool(4);
  std::vector<TaskHandle<long>> roots;
  for (int i = 0; i < 50; ++i) roots.push_back(spawn(pool, fanOut(100)));
  for (auto& r : roots) EXPECT_EQ(r.wait(), 99L * 100 / 2);
  EXPECT_EQ(pool.liveTaskCount(), 0u);
}

TEST(ThreadPoolStressTest, StreamsFedFromPlainThreadsLoseAndReorderNothing) {
  ThreadPoolRuntime pool(4);
  constexpr int kStreams = 8;
  constexpr int kElements = 5000;
  std::vector<TaskHandle<long>> consumers;
  std::vector<std::thread> feeders;
  auto consume = [](AsyncStream<int> s) -> Task<long> {
    long sum = 0;
    int expected = 0;
    while (std::optional<int> v = co_await s.next()) {
      if (*v != expected) co_return -1;
      ++expected;
      sum += *v;
    }
    co_return sum;
  };
  for (int i = 0; i < kStreams; ++i) {
    auto [stream, feeder] = AsyncStream<int>::makeStream();
    consumers.push_back(spawn(pool, consume(std::move(stream))));
    feeders.emplace_back([f = std::move(feeder)] {
      for (int k = 0; k < kElements; ++k) f.yield(int{k});
    });
  }
  for (auto& t : feeders) t.join();
  for (auto& c : consumers) EXPECT_EQ(c.wait(), long{kElements - 1} * kElements / 2);
}

// Cancelling while the task ends, sleeps, waits on a stream or races: every task ends exactly
// once, and each termination handler runs exactly once.
TEST(ThreadPoolStressTest, CancellationRacesCompletion) {
  ThreadPoolRuntime pool(4);
  constexpr int kRounds = 300;
  std::atomic<int> terminations{0};
  std::vector<std::thread> feeders;
  std::vector<TaskHandle<int>> handles;
  auto body = [](AsyncStream<int> s, int round) -> Task<int> {
    int got = 0;
    try {
      co_await sleepNs(static_cast<std::uint64_t>(round % 3) * 1000);
      while (std::optional<int> v = co_await s.next()) ++got;
      auto quick = []() -> Task<void> { co_await yieldNow(); };
      auto slow = []() -> Task<void> { co_await sleepNs(1'000'000'000); };
      co_await race(quick(), slow());
    } catch (const CancellationError&) {
      co_return -1;
    }
    co_return got;
  };
  for (int round = 0; round < kRounds; ++round) {
    auto [stream, feeder] = AsyncStream<int>::makeStream();
    feeder.onTermination([&terminations](StreamTermination) { terminations.fetch_add(1); });
    handles.push_back(spawn(pool, body(std::move(stream), round)));
    feeders.emplace_back([f = std::move(feeder), h = handles.back(), round] {
      for (int k = 0; k < round % 5; ++k) f.yield(int{k});
      if (round % 2 == 0) h.cancel();
      f.finish();
      h.cancel();
    });
  }
  for (auto& t : feeders) t.join();
  for (auto& h : handles) {
    int r = h.wait();
    EXPECT_GE(r, -1);
    EXPECT_TRUE(h.isDone());
  }
  EXPECT_EQ(terminations.load(), kRounds);
}

TEST(ThreadPoolStressTest, ContinuationsResumedFromPlainThreads) {
  ThreadPoolRuntime pool(4);
  constexpr int kWaiters = 500;
  std::mutex m;
  std::vector<Continuation<int>> parked;
  std::latch allParked(kWaiters);
  auto waiter = [](std::mutex& m, std::vector<Continuation<int>>& parked, std::latch& all) -> Task<int> {
    auto store = [&m, &parked, &all](Continuation<int> c) {
      {
        std::lock_guard lock(m);
        parked.push_back(std::move(c));
      }
      all.count_down();
    };
    int v = co_await withContinuation<int>(store);
    co_return v;
  };
  std::vector<TaskHandle<int>> hs;
  for (int i = 0; i < kWaiters; ++i) hs.push_back(spawn(pool, waiter(m, parked, allParked)));
  allParked.wait();
  std::vector<std::thread> resumers;
  for (int t = 0; t < 4; ++t) {
    resumers.emplace_back([&parked, t] {
      for (std::size_t i = static_cast<std::size_t>(t); i < parked.size(); i += 4) parked[i].resume(1);
    });
  }
  for (auto& t : resumers) t.join();
  long sum = 0;
  for (auto& h : hs) sum += h.wait();
  EXPECT_EQ(sum, kWaiters);
}

// An error carried from one thread to a task on another is released in an order that
// ThreadSanitizer sees, whichever thread lets go of it last. The exception's own count lives in
// the uninstrumented C++ runtime, so only the order of the holders' releases shows that the
// catching task's reads of the error come before its destruction. In each case the holder on the
// other thread waits for the task with a relaxed flag, which orders nothing, and then lets go of
// the last reference.
struct CodedError {
  int code;
};

TEST(ThreadPoolStressTest, AnErrorResumedFromAPlainThreadIsReleasedAfterTheTaskReadIt) {
  ThreadPoolRuntime pool(2);
  Continuation<void> kept;
  std::latch parked(1);
  std::atomic<bool> handled{false};
  auto waiter = [](Continuation<void>& kept, std::latch& parked, std::atomic<bool>& handled) -> Task<int> {
    auto park = [&kept, &parked](Continuation<void> c) {
      kept = std::move(c);
      parked.count_down();
    };
    int code = 0;
    try {
      co_await withContinuation<void>(park);
    } catch (const CodedError& e) {
      code = e.code;
    }
    handled.store(true, std::memory_order_relaxed);
    co_return code;
  };
  TaskHandle<int> h = spawn(pool, waiter(kept, parked, handled));
  parked.wait();
  kept.resumeThrowing(CodedError{7});
  while (!handled.load(std::memory_order_relaxed)) std::this_thread::yield();
  kept = Continuation<void>();
  EXPECT_EQ(h.wait(), 7);
}

TEST(ThreadPoolStressTest, AnErrorAwaitedFromAnotherTaskIsReleasedAfterTheTaskReadIt) {
  ThreadPoolRuntime pool(2);
  auto failing = []() -> Task<int> {
    throw CodedError{9};
    co_return 0;
  };
  // The awaiting task holds the failed task only in temporaries, which go before its catch block
  // runs; the test keeps the last handle.
  auto awaiter = [](TaskHandle<int> failed, std::atomic<bool>& handled) -> Task<int> {
    int code = 0;
    try {
      co_await TaskHandle<int>(std::move(failed)).value();
    } catch (const CodedError& e) {
      code = e.code;
    }
    handled.store(true, std::memory_order_relaxed);
    co_return code;
  };
  for (int round = 0; round < 20; ++round) {
    std::atomic<bool> handled{false};
    TaskHandle<int> failed = spawn(pool, failing());
    TaskHandle<int> h = spawn(pool, awaiter(failed, handled));
    while (!handled.load(std::memory_order_relaxed)) std::this_thread::yield();
    failed = TaskHandle<int>();
    EXPECT_EQ(h.wait(), 9) << "round " << round;
  }
}

TEST(ThreadPoolStressTest, SerialQueueBlocksNeverOverlapAndKeepOrderPerSubmitter) {
  ThreadPoolRuntime pool(4);
  SerialQueue queue(pool);
  constexpr int kThreads = 4;
  constexpr int kBlocks = 2000;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::vector<int>> seen(kThreads);  // touched only inside blocks
  std::latch done(kThreads * kBlocks);
  std::vector<std::thread> submitters;
  for (int t = 0; t < kThreads; ++t) {
    submitters.emplace_back([&, t] {
      for (int i = 0; i < kBlocks; ++i) {
        queue.async([&, t, i] {
          if (running.fetch_add(1) != 0) overlapped = true;
          seen[static_cast<std::size_t>(t)].push_back(i);
          running.fetch_sub(1);
          done.count_down();
        });
      }
    });
  }
  for (auto& s : submitters) s.join();
  done.wait();
  EXPECT_FALSE(overlapped.load());
  std::vector<int> expected;
  for (int i = 0; i < kBlocks; ++i) expected.push_back(i);
  for (const auto& v : seen) EXPECT_EQ(v, expected);
}

TEST(ThreadPoolStressTest, TimersOfManyWatchdogsFireOrAreDroppedWithTheRuntime) {
  std::atomic<int> fired{0};
  {
    ThreadPoolRuntime pool(2);
    auto dog = [](std::atomic<int>& fired, std::uint64_t ns) -> Task<void> {
      co_await sleepNs(ns);
      fired.fetch_add(1);
    };
    std::vector<TaskHandle<void>> quick;
    for (int i = 0; i < 1000; ++i) quick.push_back(spawn(pool, dog(fired, 1000)));
    for (int i = 0; i < 1000; ++i) spawn(pool, dog(fired, 20'000'000'000));  // outlive the runtime
    for (auto& h : quick) h.wait();
  }
  EXPECT_EQ(fired.load(), 1000);
}

// The long job of the test below: holds its worker until the short one has run, giving up after
// 5 s (which fails the round).
Task<bool> holdUntilRan(const std::atomic<bool>& ran) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!ran.load()) {
    if (std::chrono::steady_clock::now() > giveUp) co_return false;
    std::this_thread::yield();
  }
  co_return true;
}

Task<void> markRan(std::atomic<bool>& ran) {
  ran.store(true);
  co_return;
}

// Queues the short job once the worker that ran another job polls the queue (it starts a moment
// after that job has run), then keeps its own worker.
Task<bool> spawnWhilePolledThenHold(const std::atomic<bool>& otherRan, std::atomic<bool>& ran) {
  while (!otherRan.load()) std::this_thread::yield();
  const auto polling = std::chrono::steady_clock::now() + std::chrono::microseconds(10);
  while (std::chrono::steady_clock::now() < polling) {
  }
  spawn(markRan(ran));
  co_return co_await holdUntilRan(ran);
}

// A job queued behind a long one must not wait for it while other workers sleep or poll, whether
// a plain thread queued both or the long one queued the short one and then kept its worker.
// Each round starts right after the pool went idle: the worker that ran the last job polls and
// the others sleep.
TEST(ThreadPoolStressTest, AJobQueuedBehindALongOneRunsOnAnotherWorker) {
  ThreadPoolRuntime pool(8);
  auto trivial = []() -> Task<void> { co_return; };
  for (bool fromTheLongJob : {false, true}) {
    SCOPED_TRACE(fromTheLongJob ? "queued by the long job" : "queued by a plain thread");
    for (int round = 0; round < 300; ++round) {
      spawn(pool, trivial()).wait();
      std::atomic<bool> ran{false};
      std::atomic<bool> otherRan{false};
      TaskHandle<bool> longJob;
      if (fromTheLongJob) {
        // The polling worker takes the long job, so another one is woken for the other job and
        // polls once it has run it.
        longJob = spawn(pool, spawnWhilePolledThenHold(otherRan, ran));
        spawn(pool, markRan(otherRan));
      } else {
        longJob = spawn(pool, holdUntilRan(ran));
        spawn(pool, markRan(ran));
      }
      ASSERT_TRUE(longJob.wait()) << "round " << round << ": the short job waited for the long one";
    }
  }
}

// A flag a test waits on from a plain thread with a generous bound, failing on the bound rather
// than hanging.
class Event {
 public:
  // Notifies under the mutex: the waiter may destroy the event as soon as it sees the flag.
  void set() {
    std::lock_guard lock(mutex_);
    set_ = true;
    cv_.notify_all();
  }
  bool waitFor(std::chrono::seconds bound) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, bound, [this] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Sleeps 1 ms again and again until `stop`, counting its wake-ups.
Task<void> sleepInALoop(const std::atomic<bool>& stop, std::atomic<long>& wakeUps) {
  while (!stop.load(std::memory_order_relaxed)) {
    co_await sleepNs(1'000'000);
    wakeUps.fetch_add(1, std::memory_order_relaxed);
  }
}

// Under overload (sleepers waking faster than the workers serve them, so that fired timers'
// jobs are always queued) a spawned task and a consumer fed from a plain thread still run: the
// ordinary queue gets its share beside the fired timers' one. Overload makes them late, never
// wait for ever; the bound only keeps a starving pool from hanging the test.
TEST(ThreadPoolStressTest, UnderOverloadOfSleepersASpawnedTaskAndAConsumerStillRun) {
  ThreadPoolRuntime pool(4);
  constexpr int kSleepers = 3000;
  auto [stream, feeder] = AsyncStream<int>::makeStream();
  Event consumed;
  auto consume = [](AsyncStream<int> s, Event& consumed) -> Task<void> {
    if (std::optional<int> v = co_await s.next(); v == 7) consumed.set();
  };
  TaskHandle<void> consumer = spawn(pool, consume(std::move(stream), consumed));
  std::atomic<bool> stop{false};
  std::atomic<long> wakeUps{0};
  std::vector<TaskHandle<void>> sleepers;
  for (int i = 0; i < kSleepers; ++i) sleepers.push_back(spawn(pool, sleepInALoop(stop, wakeUps)));
  // Every sleeper has woken a few times: the pool is behind its timers from here on.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (wakeUps.load(std::memory_order_relaxed) < 3L * kSleepers && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::yield();
  }
  ASSERT_GE(wakeUps.load(), 3L * kSleepers) << "the sleepers never got going";
  Event spawnedRan;
  auto mark = [](Event& e) -> Task<void> {
    e.set();
    co_return;
  };
  spawn(pool, mark(spawnedRan));
  EXPECT_TRUE(feeder.yield(7));
  EXPECT_TRUE(spawnedRan.waitFor(std::chrono::seconds(30))) << "the spawned task never ran";
  EXPECT_TRUE(consumed.waitFor(std::chrono::seconds(30))) << "the consumer never got its element";
  stop.store(true);
  for (auto& s : sleepers) s.wait();
  consumer.wait();
}

// A short sleep started while a parked worker waits for a long one (the first sleeper's worker,
// which waits for that timer itself) ends at its own deadline, whether another worker or the
// waiting one runs the second sleeper. The bound only keeps a sleep that waited for the long
// one from hanging the test.
TEST(ThreadPoolStressTest, AShortSleepNeverWaitsForALongerOneAlreadyPending) {
  auto sleeper = [](std::uint64_t ns, std::atomic<bool>& started, Event& ended) -> Task<void> {
    started.store(true);
    try {
      co_await sleepNs(ns);
    } catch (const CancellationError&) {
    }
    ended.set();
  };
  for (std::size_t workers : {std::size_t{1}, std::size_t{2}}) {
    SCOPED_TRACE(testing::Message() << workers << " workers");
    ThreadPoolRuntime pool(workers);
    std::atomic<bool> longStarted{false};
    std::atomic<bool> shortStarted{false};
    Event longEnded;
    Event shortEnded;
    TaskHandle<void> longSleep = spawn(pool, sleeper(120'000'000'000, longStarted, longEnded));
    // Its worker adds the timer and parks a moment later, before a second worker woken for the
    // next task has run it.
    while (!longStarted.load()) std::this_thread::yield();
    spawn(pool, sleeper(1'000'000, shortStarted, shortEnded));
    EXPECT_TRUE(shortEnded.waitFor(std::chrono::seconds(60))) << "the short sleep waited for the long one";
    longSleep.cancel();
    EXPECT_TRUE(longEnded.waitFor(std::chrono::seconds(60)));
  }
}

// Timers due together fire in deadline order, and those of one deadline in order of creation,
// wherever the runtime keeps them. A first timer holds the timer thread until every other one
// has been added, so that all of them are due at its next look.
TEST(ThreadPoolStressTest, TimersDueTogetherFireInDeadlineThenCreationOrder) {
  ThreadPoolRuntime pool(2);
  detail::RuntimeCore& core = *pool.core();
  std::latch holding(1);
  std::latch added(1);
  std::latch fired(1);
  std::vector<int> order;  // written on the timer thread only, read after `fired`
  core.addTimer(0, [&holding, &added] {
    holding.count_down();
    added.wait();
  });
  holding.wait();
  constexpr int kTimers = 200;
  std::vector<std::pair<std::uint64_t, int>> expected;
  const std::uint64_t now = core.nowNs();
  for (int i = 0; i < kTimers; ++i) {
    const std::uint64_t deadline = now - 1'000'000 + static_cast<std::uint64_t>((i * 37) % 10) * 1000;
    core.addTimer(deadline, [&order, i] { order.push_back(i); });
    expected.emplace_back(deadline, i);
  }
  core.addTimer(now, [&fired] { fired.count_down(); });
  added.count_down();
  fired.wait();
  std::stable_sort(expected.begin(), expected.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<int> expectedOrder;
  for (const auto& e : expected) expectedOrder.push_back(e.second);
  EXPECT_EQ(order, expectedOrder);
}

// A sleep saturated at the largest time (a task that sleeps until it is cancelled) leaves the
// timer thread waiting: other timers still fire, the sleep ends on cancellation and the runtime
// shuts down. Run in a child process with an alarm, so that a stuck timer thread fails the test
// instead of hanging it.
TEST(ThreadPoolStressDeathTest, ASleepWithoutEndLeavesTheOtherTimersWorking) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(20);
        int outcome = 0;
        {
          ThreadPoolRuntime pool(2);
          auto sleeper = [](std::uint64_t ns) -> Task<int> {
            try {
              co_await sleepNs(ns);
            } catch (const CancellationError&) {
              co_return 2;
            }
            co_return 1;
          };
          TaskHandle<int> forever = spawn(pool, sleeper(~std::uint64_t{0}));
          TaskHandle<int> longest = spawn(pool, sleeper(~std::uint64_t{0} / 2 + 1));
          outcome += spawn(pool, sleeper(1000)).wait();  // 1
          forever.cancel();
          outcome += 10 * forever.wait();  // 20
          TaskHandle<int> after = spawn(pool, sleeper(1000));
          outcome += 100 * after.wait();  // 100
          (void)longest;  // still asleep: dropped with the runtime
        }
        std::_Exit(outcome == 121 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace moxell::async
