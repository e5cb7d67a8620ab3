/*
 * Checks both forms in which a task meets its cancellation: a flag read by isCancelled() and
 * checkCancellation(), and a CancellationError thrown out of sleepNs() and yieldNow(). The test
 * calls cancel() on a handle while the task is queued or suspended, then lets wait() run it and
 * looks at what it logged. Results are compared with the simulated clock and the count of pending
 * timers, so a sleep that wakes late or leaves its timer behind is noticed. The last test covers
 * seeded random numbers.
 */
#include "platform/async/Cancellation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/async/BlockOn.h"
#include "platform/async/SimulatedRuntime.h"

namespace moxell::async {
namespace {

constexpr std::uint64_t kStart = SimulatedRuntime::kStartNs;

TEST(CancellationTest, OutsideEveryTaskNothingIsCancelled) {
  EXPECT_FALSE(isCancelled());
  EXPECT_NO_THROW(checkCancellation());
}

TEST(CancellationTest, SleepersWakeAtTheirDeadlinesInDeadlineOrder) {
  SimulatedRuntime sim(4);
  std::vector<std::pair<int, std::uint64_t>> woke;
  auto sleeper = [](std::vector<std::pair<int, std::uint64_t>>& log, int id, std::uint64_t ns) -> Task<void> {
    co_await sleepNs(ns);
    log.emplace_back(id, nowNs());
  };
  struct Case {
    int id;
    std::uint64_t ns;
  };
  // The ids follow the order of spawning, not of waking: the expected order is 4, 3, 2, 5, 1. Ids
  // 2 and 5 lie 1 ns apart, so a coarser comparison of deadlines could swap them.
  static const Case kCases[] = {{1, 20'000'000'000}, {2, 15'000'000'000}, {3, 10'000'000}, {4, 0}, {5, 15'000'000'001}};
  std::vector<TaskHandle<void>> handles;
  for (const Case& c : kCases) handles.push_back(spawn(sleeper(woke, c.id, c.ns)));
  // The first wait is for the longest sleeper, so the other four have woken by the time it
  // returns.
  for (auto& h : handles) h.wait();
  const std::vector<std::pair<int, std::uint64_t>> expected = {
      {4, kStart}, {3, kStart + 10'000'000}, {2, kStart + 15'000'000'000}, {5, kStart + 15'000'000'001},
      {1, kStart + 20'000'000'000}};
  EXPECT_EQ(woke, expected);
  EXPECT_EQ(sim.pendingTimerCount(), 0u);
}

TEST(CancellationTest, ASleepEndsWithCancellationErrorWhenCancelledBeforeOrDuring) {
  struct Case {
    const char* name;
    bool cancelBeforeStart;
    std::uint64_t cancelAfterNs;
  };
  static const Case kCases[] = {
      {"cancelled before the sleep", true, 0},
      {"cancelled in the middle of the sleep", false, 2'000'000'000},
      {"cancelled just after it began", false, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SimulatedRuntime sim;
    std::string outcome;
    auto sleeper = [](std::string& out) -> Task<void> {
      try {
        co_await sleepNs(20'000'000'000);
        out = "slept";
      } catch (const CancellationError&) {
        out = "cancelled at " + std::to_string(nowNs() - SimulatedRuntime::kStartNs);
      }
    };
    TaskHandle<void> h = spawn(sleeper(outcome));
    if (c.cancelBeforeStart) {
      h.cancel();
    } else {
      // The sleep must have begun before the clock moves; otherwise the case would repeat the one
      // cancelled before the start.
      sim.runUntilIdle();
      sim.advanceBy(c.cancelAfterNs);
      h.cancel();
    }
    h.wait();
    // The logged time shows that the sleep ended at the cancellation: 2000000000 in the second
    // case, not the 20000000000 it asked for.
    EXPECT_EQ(outcome, "cancelled at " + std::to_string(c.cancelBeforeStart ? 0 : c.cancelAfterNs));
    // A cancelled sleep has to take its timer with it.
    EXPECT_EQ(sim.pendingTimerCount(), 0u);
  }
}

TEST(CancellationTest, YieldNowRequeuesAndReactsToCancellation) {
  SimulatedRuntime sim;
  std::vector<std::string> log;
  auto yielder = [](std::vector<std::string>& log) -> Task<void> {
    log.push_back("before");
    co_await yieldNow();
    log.push_back("after");
    co_await yieldNow();
    // The first run does get here, as nothing cancels it. The cancelled run stops at the first
    // yieldNow().
    log.push_back("unreachable");
  };
  TaskHandle<void> h = spawn(yielder(log));
  sim.runUntilIdle();
  EXPECT_EQ(log, (std::vector<std::string>{"before", "after", "unreachable"}));

  log.clear();
  TaskHandle<void> cancelled = spawn(yielder(log));
  // Cancelling a queued task does not keep it from starting: "before" is still logged, and the
  // error comes at the first suspension point.
  cancelled.cancel();
  EXPECT_THROW(cancelled.wait(), CancellationError);
  EXPECT_EQ(log, (std::vector<std::string>{"before"}));
}

TEST(CancellationTest, CheckCancellationThrowsOnlyOnceTheTaskIsCancelled) {
  SimulatedRuntime sim;
  std::vector<bool> seen;
  auto body = [](std::vector<bool>& seen) -> Task<void> {
    seen.push_back(isCancelled());
    checkCancellation();
    // Swallowing the error does not clear the cancellation, so isCancelled() is true afterwards
    // and the next check throws.
    try {
      co_await sleepNs(1'000);
    } catch (const CancellationError&) {
    }
    seen.push_back(isCancelled());
    checkCancellation();
    seen.push_back(true);  // not reached
  };
  TaskHandle<void> h = spawn(body(seen));
  sim.runUntilIdle();
  h.cancel();
  EXPECT_THROW(h.wait(), CancellationError);
  EXPECT_EQ(seen, (std::vector<bool>{false, true}));
}

TEST(CancellationTest, RandomInRangeIsSeededAndStaysInItsClosedRange) {
  struct Case {
    std::int64_t lo;
    std::int64_t hi;
  };
  // {5, 5} leaves a single possible value. The full 64-bit range holds 2^64 values, a count that
  // does not fit in 64 bits.
  static const Case kCases[] = {{20, 70}, {0, 50}, {5, 5}, {-3, 3}, {INT64_MIN, INT64_MAX}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.lo) + ".." + std::to_string(c.hi));
    std::vector<std::int64_t> first, second;
    for (auto* out : {&first, &second}) {
      // A new runtime with the same seed for each pass makes both lists start from the same state.
      SimulatedRuntime sim(99);
      for (int i = 0; i < 200; ++i) out->push_back(randomInRange(c.lo, c.hi));
    }
    EXPECT_EQ(first, second);
    for (std::int64_t v : first) {
      EXPECT_GE(v, c.lo);
      EXPECT_LE(v, c.hi);
    }
    if (c.lo == -3) {  // a small range: every value shows up in 200 draws
      for (std::int64_t v = c.lo; v <= c.hi; ++v) EXPECT_NE(std::find(first.begin(), first.end(), v), first.end());
    }
  }
}

}  // namespace
}  // namespace moxell::async
