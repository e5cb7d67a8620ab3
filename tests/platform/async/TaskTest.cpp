/*
 * Checks tasks as plain coroutines: awaiting one runs it and gives its value or rethrows its
 * error, and one that is never awaited never starts. The helpers cover both ways of finishing, at
 * once or after a suspension on the virtual clock. blockOn drives the outermost task, so results
 * and elapsed time are exact.
 */
#include "platform/async/Task.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "platform/async/BlockOn.h"
#include "platform/async/Cancellation.h"
#include "platform/async/SimulatedRuntime.h"

namespace moxell::async {
namespace {

Task<int> constant(int v) { co_return v; }

Task<int> sleepThen(std::uint64_t ns, int v) {
  co_await sleepNs(ns);
  co_return v;
}

Task<int> failing(std::string message) {
  // The sleep makes the error arrive after a suspension, when the awaiting coroutine has to be
  // resumed to receive it.
  co_await sleepNs(1);
  throw std::runtime_error(message);
}

Task<void> nothing() { co_return; }

TEST(TaskTest, AwaitGivesTheValueOfSynchronousAndSuspendingTasks) {
  SimulatedRuntime sim;
  auto body = []() -> Task<int> {
    int a = co_await constant(2);
    int b = co_await sleepThen(5'000, 40);
    co_await nothing();
    co_return a + b;
  };
  EXPECT_EQ(blockOn(sim, body()), 42);
  // Only the one sleep takes time; the two tasks that finish at once add nothing.
  EXPECT_EQ(sim.nowNs(), SimulatedRuntime::kStartNs + 5'000);
}

TEST(TaskTest, AnExceptionLeavingTheBodyIsRethrownByTheAwait) {
  SimulatedRuntime sim;
  auto body = []() -> Task<std::string> {
    std::string seen;
    try {
      co_await failing("link lost");
    } catch (const std::runtime_error& e) {
      seen = e.what();
    }
    co_return seen;
  };
  EXPECT_EQ(blockOn(sim, body()), "link lost");
  // Here no coroutine awaits the failing task, so blockOn itself must pass the error on.
  EXPECT_THROW(blockOn(sim, failing("to the top")), std::runtime_error);
}

// A loop of awaits whose tasks finish without suspending must not nest one call per iteration:
// with a nesting hand-over this overflows the stack long before the end.
TEST(TaskTest, ManySynchronousAwaitsDoNotGrowTheStack) {
  SimulatedRuntime sim;
  auto body = []() -> Task<long> {
    long sum = 0;
    for (int i = 0; i < 300'000; ++i) sum += co_await constant(1);
    co_return sum;
  };
  EXPECT_EQ(blockOn(sim, body()), 300'000);
}

TEST(TaskTest, ALongChainOfSuspendingAwaitsCompletes) {
  SimulatedRuntime sim;
  auto body = []() -> Task<long> {
    long sum = 0;
    for (int i = 0; i < 10'000; ++i) sum += co_await sleepThen(1, 1);
    co_return sum;
  };
  EXPECT_EQ(blockOn(sim, body()), 10'000);
  // The sleeps follow one another, so 10'000 of 1 ns each add up.
  EXPECT_EQ(sim.nowNs(), SimulatedRuntime::kStartNs + 10'000);
}

TEST(TaskTest, ATaskThatIsNeverStartedReleasesItsParametersAndRunsNothing) {
  auto token = std::make_shared<int>(0);
  bool ran = false;
  {
    auto body = [](std::shared_ptr<int> held, bool* flag) -> Task<void> {
      *flag = true;
      (void)held;
      co_return;
    };
    Task<void> t = body(token, &ran);
    // One reference is the token, the other the parameter held in the frame of the unstarted
    // coroutine. Leaving the scope destroys that frame and must bring the count back to 1.
    EXPECT_EQ(token.use_count(), 2);
  }
  EXPECT_FALSE(ran);
  EXPECT_EQ(token.use_count(), 1);
}

}  // namespace
}  // namespace moxell::async
