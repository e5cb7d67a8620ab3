/*
 * Checks in which order AsyncSemaphore hands out permits, with coroutines that log their name once
 * past the wait. The runtime is run until idle after a spawn, so a coroutine has reached its wait
 * before the next step and the queue order is fixed. The one initial permit goes to the first
 * coroutine, which does not give it back; the tests call signal() themselves.
 */
#include "ble/AsyncSemaphore.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/async/SimulatedRuntime.h"
#include "platform/async/TaskHandle.h"

namespace moxell {
namespace {

// Takes a permit, then notes `name` in `order`.
async::Task<void> acquire(AsyncSemaphore& sem, std::vector<std::string>& order, std::string name) {
  co_await sem.wait();
  order.push_back(name);
}

class AsyncSemaphoreTest : public ::testing::Test {
 protected:
  async::SimulatedRuntime sim{5};
  AsyncSemaphore sem{1};
  std::vector<std::string> order;
};

TEST_F(AsyncSemaphoreTest, WaitersAreServedOldestFirstOnePermitPerSignal) {
  async::TaskHandle<void> first = async::spawn(sim, acquire(sem, order, "first"));
  sim.runUntilIdle();
  async::TaskHandle<void> second = async::spawn(sim, acquire(sem, order, "second"));
  sim.runUntilIdle();
  async::TaskHandle<void> third = async::spawn(sim, acquire(sem, order, "third"));
  sim.runUntilIdle();
  EXPECT_EQ(order, (std::vector<std::string>{"first"}));
  EXPECT_EQ(sem.waiterCount(), 2u);

  sem.signal();
  sim.runUntilIdle();
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
  // The signalled permit went straight to the waiter, so the count stays 0.
  EXPECT_EQ(sem.permits(), 0);
  EXPECT_FALSE(third.isDone());

  sem.signal();
  sim.runUntilIdle();
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(sem.permits(), 0);

  // Nobody waits any more, so this signal raises the count instead.
  sem.signal();
  EXPECT_EQ(sem.permits(), 1);
  EXPECT_EQ(sem.waiterCount(), 0u);
}

TEST_F(AsyncSemaphoreTest, ReturnedPermitIsTakenAtOnceByTheNextWait) {
  async::spawn(sim, acquire(sem, order, "first"));
  sim.runUntilIdle();
  sem.signal();
  async::TaskHandle<void> again = async::spawn(sim, acquire(sem, order, "again"));
  sim.runUntilIdle();
  EXPECT_TRUE(again.isDone());
  EXPECT_EQ(sem.permits(), 0);
}

TEST_F(AsyncSemaphoreTest, CancelledWaiterStaysQueuedUntilSignalled) {
  async::spawn(sim, acquire(sem, order, "holder"));
  sim.runUntilIdle();
  async::TaskHandle<void> waiter = async::spawn(sim, acquire(sem, order, "cancelled"));
  sim.runUntilIdle();
  waiter.cancel();
  sim.runUntilIdle();
  // Cancelling neither wakes the waiter nor removes it from the queue: it still uses up the next
  // permit and then runs on to log its name.
  EXPECT_FALSE(waiter.isDone());
  EXPECT_EQ(sem.waiterCount(), 1u);

  sem.signal();
  waiter.wait();
  EXPECT_EQ(order, (std::vector<std::string>{"holder", "cancelled"}));
}

}  // namespace
}  // namespace moxell
