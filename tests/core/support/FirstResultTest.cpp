/*
 * Checks a slot that keeps the first value settled into it and hands that value to whoever waits,
 * before or after the settling. Waiters run as tasks on a simulated runtime, so a test can let
 * them suspend, settle the slot, and then observe them without real delays. The slot is shared
 * through a shared_ptr, and the last test relies on that ownership.
 */
#include "core/support/FirstResult.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/async/BlockOn.h"
#include "platform/async/SimulatedRuntime.h"
#include "platform/async/TaskHandle.h"

namespace moxell {
namespace {

// The pointer is taken by value so that the coroutine frame owns a reference to the slot for as
// long as it is suspended.
template <class T>
async::Task<T> waitFor(std::shared_ptr<FirstResult<T>> slot) {
  T v = co_await slot->wait();
  co_return v;
}

class FirstResultTest : public ::testing::Test {
 protected:
  async::SimulatedRuntime sim{3};
};

TEST_F(FirstResultTest, FirstSettleWins) {
  auto slot = std::make_shared<FirstResult<std::string>>();
  slot->settle("a");
  slot->settle("b");
  EXPECT_EQ(async::blockOn(sim, waitFor(slot)), "a");
  EXPECT_EQ(async::blockOn(sim, waitFor(slot)), "a");
}

TEST_F(FirstResultTest, WaiterResumesWithTheFirstSettle) {
  auto slot = std::make_shared<FirstResult<int>>();
  async::TaskHandle<int> waiter = async::spawn(sim, waitFor(slot));
  // Lets the waiter reach its suspension first; otherwise it might find the slot already settled
  // and never exercise resumption.
  sim.runUntilIdle();
  EXPECT_FALSE(waiter.isDone());
  slot->settle(1);
  slot->settle(2);
  sim.runUntilIdle();
  ASSERT_TRUE(waiter.isDone());
  EXPECT_EQ(waiter.wait(), 1);
  EXPECT_EQ(async::blockOn(sim, waitFor(slot)), 1);
}

TEST_F(FirstResultTest, SettledWithAnAbsentValueCountsAsSettled) {
  auto slot = std::make_shared<FirstResult<std::optional<int>>>();
  // Being settled has to be recorded apart from the value: if an empty optional meant unsettled,
  // the 5 below would win.
  slot->settle(std::nullopt);
  slot->settle(5);
  EXPECT_EQ(async::blockOn(sim, waitFor(slot)), std::nullopt);
}

TEST_F(FirstResultTest, EveryWaiterGetsTheValue) {
  auto slot = std::make_shared<FirstResult<int>>();
  async::TaskHandle<int> first = async::spawn(sim, waitFor(slot));
  async::TaskHandle<int> second = async::spawn(sim, waitFor(slot));
  sim.runUntilIdle();
  slot->settle(9);
  EXPECT_EQ(first.wait(), 9);
  EXPECT_EQ(second.wait(), 9);
}

TEST_F(FirstResultTest, WaitIsNotCancellable) {
  auto slot = std::make_shared<FirstResult<int>>();
  async::TaskHandle<int> waiter = async::spawn(sim, waitFor(slot));
  sim.runUntilIdle();
  waiter.cancel();
  sim.runUntilIdle();
  EXPECT_FALSE(waiter.isDone());
  slot->settle(4);
  EXPECT_EQ(waiter.wait(), 4);
}

TEST_F(FirstResultTest, WaitingTaskKeepsTheSlotAlive) {
  auto slot = std::make_shared<FirstResult<int>>();
  // Spawns wait() directly, because waitFor would hold a reference of its own and hide the effect.
  // After the reset, only the pending wait can keep the slot alive, so lock() must still succeed.
  async::TaskHandle<int> waiter = async::spawn(sim, slot->wait());
  std::weak_ptr<FirstResult<int>> weak = slot;
  slot.reset();
  sim.runUntilIdle();
  std::shared_ptr<FirstResult<int>> again = weak.lock();
  ASSERT_NE(again, nullptr);
  again->settle(6);
  EXPECT_EQ(waiter.wait(), 6);
}

}  // namespace
}  // namespace moxell
