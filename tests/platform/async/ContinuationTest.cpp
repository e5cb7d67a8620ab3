/*
 * Fixes the rules of withContinuation(): the start function receives a Continuation, the awaiting
 * task stays suspended until it is resumed with a value or an error, and resuming only queues that
 * task. The tests first run the simulator until the start function has stored the continuation,
 * then resume it from another task or from the test's own thread. The order of the log lines shows
 * when the waiter really ran.
 */
#include "platform/async/Continuation.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/async/BlockOn.h"
#include "platform/async/Cancellation.h"
#include "platform/async/SimulatedRuntime.h"
#include "platform/async/TaskHandle.h"

namespace moxell::async {
namespace {

// A parked waiter, as the kit's slots and mailboxes hold one.
struct Slot {
  // Empty until park() has run as far as its suspension, so a test runs the simulator before it
  // dereferences this.
  std::optional<Continuation<int>> waiter;
};

// The frame keeps references to slot and log. The tests declare both after the runtime, so they
// die before it, and the task has to end while they still exist.
Task<int> park(Slot& slot, std::vector<std::string>& log) {
  auto store = [&slot](Continuation<int> c) { slot.waiter = std::move(c); };
  int v = co_await withContinuation<int>(store);
  log.push_back("waiter resumed with " + std::to_string(v));
  co_return v;
}

TEST(ContinuationTest, ResumingQueuesTheWaiterInsteadOfRunningIt) {
  SimulatedRuntime sim;
  Slot slot;
  std::vector<std::string> log;
  TaskHandle<int> waiter = spawn(park(slot, log));
  sim.runUntilIdle();
  ASSERT_TRUE(slot.waiter.has_value());
  auto resumer = [](Slot& slot, std::vector<std::string>& log) -> Task<void> {
    slot.waiter->resume(8);
    // Had resume() run the waiter in place, the waiter's line would stand before this one.
    log.push_back("resumer went on");
    co_return;
  };
  TaskHandle<void> r = spawn(resumer(slot, log));
  r.wait();
  // The waiter is queued by now but has not run; waiting for it below is what runs it.
  EXPECT_EQ(log, (std::vector<std::string>{"resumer went on"}));
  EXPECT_EQ(waiter.wait(), 8);
  EXPECT_EQ(log, (std::vector<std::string>{"resumer went on", "waiter resumed with 8"}));
}

TEST(ContinuationTest, ResumingFromAPlainThreadAlsoOnlyQueues) {
  SimulatedRuntime sim;
  Slot slot;
  std::vector<std::string> log;
  TaskHandle<int> waiter = spawn(park(slot, log));
  sim.runUntilIdle();
  slot.waiter->resume(4);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(sim.readyCount(), 1u);
  EXPECT_EQ(waiter.wait(), 4);
}

TEST(ContinuationTest, AResumeInsideTheStartFunctionContinuesAfterIt) {
  SimulatedRuntime sim;
  auto body = []() -> Task<std::string> {
    std::string order;
    auto immediate = [&order](Continuation<std::string> c) {
      c.resume(std::string("value"));
      // Runs after the resume but before the waiter goes on. If resume() continued the coroutine
      // directly, the result would be "value" without the prefix.
      order += "fn returned;";
    };
    std::string v = co_await withContinuation<std::string>(immediate);
    co_return order + v;
  };
  EXPECT_EQ(blockOn(sim, body()), "fn returned;value");
}

TEST(ContinuationTest, ResumeThrowingRethrowsInTheWaiter) {
  SimulatedRuntime sim;
  std::optional<Continuation<void>> parked;
  auto body = [&parked]() -> Task<std::string> {
    auto store = [&parked](Continuation<void> c) { parked = std::move(c); };
    try {
      co_await withContinuation<void>(store);
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "no error";
  };
  TaskHandle<std::string> h = spawn(body());
  sim.runUntilIdle();
  // The error comes out of the co_await, where the body catches it, so wait() returns its text
  // instead of throwing.
  parked->resumeThrowing(std::runtime_error("no answer"));
  EXPECT_EQ(h.wait(), "no answer");
}

TEST(ContinuationTest, CancellingTheWaiterDoesNotEndTheWait) {
  SimulatedRuntime sim;
  Slot slot;
  std::vector<std::string> log;
  TaskHandle<int> waiter = spawn(park(slot, log));
  sim.runUntilIdle();
  waiter.cancel();
  // Even a simulated minute after the cancellation nothing is ready to run: only a resume ends
  // this wait, so whoever holds the continuation still owes it one.
  sim.advanceBy(60'000'000'000);
  EXPECT_FALSE(waiter.isDone());
  EXPECT_EQ(sim.readyCount(), 0u);
  slot.waiter->resume(1);
  EXPECT_EQ(waiter.wait(), 1);
}

TEST(ContinuationDeathTest, ASecondResumeIsAPreconditionFailure) {
  // The second resume goes through a copy, so the check must rest on state that the copies share
  // and not on a flag in each object.
  EXPECT_DEATH(
      {
        SimulatedRuntime sim;
        Slot slot;
        std::vector<std::string> log;
        TaskHandle<int> waiter = spawn(park(slot, log));
        sim.runUntilIdle();
        Continuation<int> copy = *slot.waiter;
        slot.waiter->resume(1);
        copy.resume(2);
      },
      "a continuation is resumed once");
}

}  // namespace
}  // namespace moxell::async
