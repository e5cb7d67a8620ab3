/*
 * Checks a runtime whose scheduling comes from a seed and whose clock is virtual. The tests spawn
 * tasks, drive them with wait, blockOn or advanceBy, and then read plain locals that the tasks
 * wrote through references. The clock moves only when no task is ready, so times can be compared
 * exactly and a run that can make no progress is reported as an error. Creating a runtime also
 * makes it the thread's current one, which spawn and nowNs rely on here, so runtimes must nest
 * like scopes.
 */
#include "platform/async/SimulatedRuntime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/async/BlockOn.h"
#include "platform/async/Cancellation.h"
#include "platform/async/Continuation.h"
#include "platform/async/TaskHandle.h"

namespace moxell::async {
namespace {

constexpr std::uint64_t kStart = SimulatedRuntime::kStartNs;

// Four tasks that each log three steps with yields in between: the interleaving is the
// scheduler's choice.
std::string interleaving(std::uint64_t seed) {
  // A fresh runtime for each call, so two calls with one seed start from the same state.
  SimulatedRuntime sim(seed);
  std::string trace;
  // The worker takes its data as parameters, which the coroutine frame keeps. Captures would stay
  // in the closure object and dangle if that went before the task ended.
  auto worker = [](std::string& trace, char name) -> Task<void> {
    for (int i = 0; i < 3; ++i) {
      trace.push_back(name);
      co_await yieldNow();
    }
  };
  std::vector<TaskHandle<void>> hs;
  for (char c : std::string("abcd")) hs.push_back(spawn(worker(trace, c)));
  // The tasks write to the local trace by reference, so all of them must have ended before it is
  // returned.
  for (auto& h : hs) h.wait();
  return trace;
}

TEST(SimulatedRuntimeTest, ASeedReproducesItsInterleavingAndSeedsExploreOthers) {
  std::set<std::string> seen;
  for (std::uint64_t seed = 0; seed < 20; ++seed) {
    SCOPED_TRACE(seed);
    const std::string trace = interleaving(seed);
    EXPECT_EQ(interleaving(seed), trace);
    // Compares the letters without their order: three of each, so a lost or repeated step shows
    // whatever the interleaving.
    EXPECT_EQ(std::multiset<char>(trace.begin(), trace.end()), std::multiset<char>({'a', 'a', 'a', 'b', 'b', 'b',
                                                                                    'c', 'c', 'c', 'd', 'd', 'd'}));
    seen.insert(trace);
  }
  // Two different traces among the 20 seeds are enough, so the test doesn't depend on what a
  // particular seed yields.
  EXPECT_GT(seen.size(), 1u);
}

TEST(SimulatedRuntimeTest, TheClockStandsStillWhileWorkIsReadyAndJumpsToTheNextTimer) {
  SimulatedRuntime sim;
  std::vector<std::uint64_t> times;
  auto body = [](std::vector<std::uint64_t>& times) -> Task<void> {
    times.push_back(nowNs());
    // If a scheduling step cost any time, a hundred of them would move the second reading away
    // from kStart.
    for (int i = 0; i < 100; ++i) co_await yieldNow();
    times.push_back(nowNs());
    co_await sleepNs(20'000'000'000);
    times.push_back(nowNs());
  };
  blockOn(sim, body(times));
  EXPECT_EQ(times, (std::vector<std::uint64_t>{kStart, kStart, kStart + 20'000'000'000}));
}

TEST(SimulatedRuntimeTest, AdvanceByFiresOnlyTheTimersDueAndSetsTheClock) {
  SimulatedRuntime sim;
  int woke = 0;
  auto sleeper = [](int& woke, std::uint64_t ns) -> Task<void> {
    co_await sleepNs(ns);
    ++woke;
  };
  spawn(sleeper(woke, 100));
  spawn(sleeper(woke, 300));
  // 200 lies between the two deadlines: the sleeper at 100 wakes, the one at 300 stays pending,
  // and the clock ends at 200, not at the last timer fired.
  sim.advanceBy(200);
  EXPECT_EQ(woke, 1);
  EXPECT_EQ(sim.nowNs(), kStart + 200);
  EXPECT_EQ(sim.pendingTimerCount(), 1u);
  // Reaches exactly 300, which shows that a timer due at the new time itself fires too.
  sim.advanceBy(100);
  EXPECT_EQ(woke, 2);
}

TEST(SimulatedRuntimeTest, BlockOnATaskThatCanNeverEndReportsTheStall) {
  SimulatedRuntime sim;
  auto forever = []() -> Task<void> {
    // The continuation is destroyed unresumed when this returns, which leaves neither a ready task
    // nor a timer that could wake the waiter.
    auto drop = [](Continuation<void>) {};
    co_await withContinuation<void>(drop);
  };
  EXPECT_THROW(blockOn(sim, forever()), std::logic_error);
}

// The clock stands still while a task is ready, so a poller never lets the sleeper set its flag.
// Run in a child process with an alarm: unreported, the run would never end.
TEST(SimulatedRuntimeDeathTest, PollingWithYieldNowForASleepersWorkIsReportedAsAStall) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(20);
        SimulatedRuntime sim;
        bool set = false;
        auto setter = [](bool& set) -> Task<void> {
          // This timer is 1 ms ahead, but the poller is ready again after each yield, so the clock
          // never gets there.
          co_await sleepNs(1'000'000);
          set = true;
        };
        auto poller = [](const bool& set) -> Task<void> {
          while (!set) co_await yieldNow();
        };
        spawn(setter(set));
        std::string message;
        try {
          blockOn(sim, poller(set));
        } catch (const std::logic_error& e) {
          // Without an exception the message stays empty, the comparison below fails and the child
          // exits with 1.
          message = e.what();
        }
        const bool reported = message ==
                              "simulated runtime stalled: the ready tasks only poll with yieldNow(), which keeps the "
                              "clock from moving (wait on a stream, a continuation or a sleep instead)";
        std::_Exit(reported && !set && sim.nowNs() == kStart ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SimulatedRuntimeDeathTest, RuntimesAreDestroyedInReverseOrderOfCreation) {
  // The optional lets the older runtime be destroyed while the newer one is alive, which plain
  // locals in one scope could not do.
  EXPECT_DEATH(
      {
        std::optional<SimulatedRuntime> older(std::in_place, 1);
        SimulatedRuntime newer(2);
        older.reset();
      },
      "simulated runtimes are destroyed in reverse order of creation");
}

TEST(SimulatedRuntimeTest, ItIsTheCurrentRuntimeOfItsThreadForItsLifetime) {
  Runtime* before = &Runtime::current();
  {
    SimulatedRuntime sim;
    EXPECT_EQ(&Runtime::current(), &sim);
    {
      SimulatedRuntime inner;
      EXPECT_EQ(&Runtime::current(), &inner);
    }
    // The end of the inner runtime must bring back the enclosing one, not the shared one.
    EXPECT_EQ(&Runtime::current(), &sim);
    EXPECT_EQ(nowNs(), kStart);
  }
  EXPECT_EQ(&Runtime::current(), before);
  EXPECT_EQ(before, &Runtime::shared());
}

}  // namespace
}  // namespace moxell::async
