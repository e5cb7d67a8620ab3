/*
 * Checks what a handle promises about a spawned task: when it starts, how its value or error
 * reaches those who wait, and what cancelling does. Tasks await a handle through value(), while
 * plain test code calls wait(), which also drives the simulated runtime. Cancelling only sets a
 * state that the task meets at its own cancellation points, and the task's life does not depend on
 * its handles.
 */
#include "platform/async/TaskHandle.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/async/BlockOn.h"
#include "platform/async/Cancellation.h"
#include "platform/async/SimulatedRuntime.h"

namespace moxell::async {
namespace {

Task<int> sleepThen(std::uint64_t ns, int v) {
  co_await sleepNs(ns);
  co_return v;
}

TEST(TaskHandleTest, ASpawnedTaskNeverRunsInsideItsCreator) {
  SimulatedRuntime sim;
  std::mutex m;
  // Starts at the failing value, so a body that never ran can't pass for one that found the lock
  // free.
  bool lockHeldWhenRun = true;
  bool ran = false;
  auto body = [](std::mutex& m, bool& held, bool& ran) -> Task<void> {
    held = !m.try_lock();
    if (!held) m.unlock();
    ran = true;
    co_return;
  };
  TaskHandle<void> h;
  {
    std::lock_guard lock(m);
    h = spawn(body(m, lockHeldWhenRun, ran));
    EXPECT_FALSE(ran);
  }
  EXPECT_FALSE(ran);
  sim.runUntilIdle();
  EXPECT_TRUE(ran);
  EXPECT_FALSE(lockHeldWhenRun);
  EXPECT_TRUE(h.isDone());
}

TEST(TaskHandleTest, EveryAwaiterOfOneHandleGetsTheValue) {
  SimulatedRuntime sim;
  auto body = []() -> Task<std::vector<int>> {
    TaskHandle<int> worker = spawn(sleepThen(1'000, 7));
    // Takes the handle by value, so each awaiter's frame holds its own copy referring to the same
    // task.
    auto awaitIt = [](TaskHandle<int> h) -> Task<int> { co_return co_await h.value(); };
    TaskHandle<int> a = spawn(awaitIt(worker));
    TaskHandle<int> b = spawn(awaitIt(worker));
    int direct = co_await worker.value();
    int viaA = co_await a.value();
    int viaB = co_await b.value();
    int again = co_await worker.value();  // after the end: at once
    co_return std::vector<int>{direct, viaA, viaB, again};
  };
  EXPECT_EQ(blockOn(sim, body()), (std::vector<int>{7, 7, 7, 7}));
}

TEST(TaskHandleTest, TheValueAwaitRethrowsTheTaskError) {
  SimulatedRuntime sim;
  auto failing = []() -> Task<int> {
    // Suspends first, so the error is thrown after the task has been resumed and not during its
    // first step.
    co_await sleepNs(10);
    throw std::invalid_argument("bad chunk");
  };
  // Capturing by reference works here because the closure lives until blockOn has run the
  // coroutine to its end.
  auto body = [&]() -> Task<std::string> {
    TaskHandle<int> h = spawn(failing());
    std::string seen;
    try {
      (void)co_await h.value();
    } catch (const std::invalid_argument& e) {
      seen = e.what();
    }
    co_return seen;
  };
  EXPECT_EQ(blockOn(sim, body()), "bad chunk");
}

TEST(TaskHandleTest, WaitFromAPlainThreadDrivesTheSimulatedRuntime) {
  SimulatedRuntime sim;
  TaskHandle<int> h = spawn(sleepThen(20'000'000'000, 5));
  // Nothing else drives the runtime, so wait() itself has to run the task and move the clock over
  // the 20 s.
  EXPECT_EQ(h.wait(), 5);
  EXPECT_EQ(sim.nowNs(), SimulatedRuntime::kStartNs + 20'000'000'000);
}

TEST(TaskHandleTest, CancellingBeforeTheStartIsSeenByTheFirstCheck) {
  SimulatedRuntime sim;
  auto body = []() -> Task<bool> {
    bool flagged = isCancelled();
    // Throws because cancel() came before the first step; the error leaves the body and wait()
    // rethrows it.
    checkCancellation();
    co_return flagged;
  };
  TaskHandle<bool> h = spawn(body());
  h.cancel();
  EXPECT_TRUE(h.isCancelled());
  EXPECT_THROW(h.wait(), CancellationError);
}

// Awaiting another task's end is not a cancellation point: a cancelled task's end sequence can
// still wait for its helpers.
TEST(TaskHandleTest, AwaitingAnotherTaskIsNotEndedByCancellation) {
  SimulatedRuntime sim;
  auto parent = []() -> Task<int> {
    TaskHandle<int> helper = spawn(sleepThen(5'000'000'000, 3));
    int v = co_await helper.value();
    co_return v + (isCancelled() ? 100 : 0);
  };
  TaskHandle<int> h = spawn(parent());
  // At 1 s the parent is already waiting for the helper, whose timer is due at 5 s, so the
  // cancellation arrives in the middle of the await.
  sim.advanceBy(1'000'000'000);
  h.cancel();
  // 103 is the helper's 3 plus 100 for the parent's cancelled state. The helper sleeps its full 5
  // s: cancelling the parent doesn't reach it.
  EXPECT_EQ(h.wait(), 103);
  EXPECT_EQ(sim.nowNs(), SimulatedRuntime::kStartNs + 5'000'000'000);
}

TEST(TaskHandleTest, DroppingEveryHandleNeitherCancelsNorStopsTheTask) {
  SimulatedRuntime sim;
  int result = 0;
  auto body = [](int& out) -> Task<void> {
    co_await sleepNs(1'000);
    // Three outcomes can be told apart: 0 if the body never got here, -1 if it was cancelled, 9 if
    // it ran on undisturbed.
    out = isCancelled() ? -1 : 9;
  };
  (void)spawn(body(result));
  // The task counts as live from the spawn on, before its first step.
  EXPECT_EQ(sim.liveTaskCount(), 1u);
  sim.advanceBy(1'000);
  EXPECT_EQ(result, 9);
  EXPECT_EQ(sim.liveTaskCount(), 0u);
}

TEST(TaskHandleTest, ANonCopyableValueIsMovedToItsAwaiter) {
  SimulatedRuntime sim;
  auto make = []() -> Task<std::unique_ptr<int>> { co_return std::make_unique<int>(11); };
  auto body = [&]() -> Task<int> {
    TaskHandle<std::unique_ptr<int>> h = spawn(make());
    // A move-only value can be handed over just once, so this handle is awaited a single time.
    std::unique_ptr<int> p = co_await h.value();
    co_return *p;
  };
  EXPECT_EQ(blockOn(sim, body()), 11);
}

}  // namespace
}  // namespace moxell::async
