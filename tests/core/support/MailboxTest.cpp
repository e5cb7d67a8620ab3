/*
 * Exercises a queue with a single consumer, where taking from an empty queue suspends until an
 * element arrives or the box is expired. The fixture offers two ways to take, one expecting
 * suspension and one expecting an immediate result, and the tests combine them with put, expire
 * and clearExpired. All of it runs on a simulated runtime, so even a ten-second wait passes at
 * once.
 */
#include "core/support/Mailbox.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "platform/async/BlockOn.h"
#include "platform/async/Cancellation.h"
#include "platform/async/SimulatedRuntime.h"
#include "platform/async/TaskHandle.h"

namespace moxell {
namespace {

using Box = Mailbox<char>;

async::Task<std::optional<char>> takeFrom(std::shared_ptr<Box> box) {
  std::optional<char> v = co_await box->take();
  co_return v;
}

class MailboxTest : public ::testing::Test {
 protected:
  // A take() that is still suspended once every ready job has run.
  async::TaskHandle<std::optional<char>> suspendedTake() {
    async::TaskHandle<std::optional<char>> h = async::spawn(sim, takeFrom(box));
    sim.runUntilIdle();
    EXPECT_FALSE(h.isDone());
    return h;
  }
  // Counterpart of suspendedTake(): the take must finish without further input. If it does not,
  // the check is recorded as failed and an element is put in first, since wait() would otherwise
  // have nothing to return.
  std::optional<char> takeNow() {
    async::TaskHandle<std::optional<char>> h = async::spawn(sim, takeFrom(box));
    sim.runUntilIdle();
    EXPECT_TRUE(h.isDone()) << "take() suspended";
    if (!h.isDone()) {
      box->put('?');  // releases it, so the test can end
    }
    return h.wait();
  }

  async::SimulatedRuntime sim{8};
  std::shared_ptr<Box> box = std::make_shared<Box>();
};

TEST_F(MailboxTest, ElementsComeOutOldestFirstThenTakeSuspends) {
  box->put('a');
  box->put('b');
  EXPECT_EQ(takeNow(), 'a');
  EXPECT_EQ(takeNow(), 'b');
  async::TaskHandle<std::optional<char>> third = suspendedTake();
  box->put('z');
  EXPECT_EQ(third.wait(), 'z');
}

TEST_F(MailboxTest, WaitingConsumerGetsThePutElementWhichIsNotQueued) {
  async::TaskHandle<std::optional<char>> consumer = suspendedTake();
  box->put('c');
  EXPECT_EQ(consumer.wait(), 'c');
  async::TaskHandle<std::optional<char>> next = suspendedTake();  // 'c' was not queued
  box->put('x');
  EXPECT_EQ(next.wait(), 'x');
}

TEST_F(MailboxTest, ExpireReleasesTheWaiterAndLaterTakesWithAbsent) {
  async::TaskHandle<std::optional<char>> consumer = suspendedTake();
  box->expire();
  EXPECT_EQ(consumer.wait(), std::nullopt);
  // Expiry is a lasting condition, not a one-time wake-up: it released the waiter and still
  // answers this later take.
  EXPECT_EQ(takeNow(), std::nullopt);
}

TEST_F(MailboxTest, QueuedElementsComeBeforeTheExpiry) {
  box->put('p');
  box->expire();
  // An expired box still accepts elements. Takes drain the queue before they look at the expiry,
  // which gives p, d and then absent.
  box->put('d');
  EXPECT_EQ(takeNow(), 'p');
  EXPECT_EQ(takeNow(), 'd');
  EXPECT_EQ(takeNow(), std::nullopt);
}

TEST_F(MailboxTest, ClearExpiredMakesTakeWaitAgain) {
  box->expire();
  // Must come before the take, which would otherwise return absent at once instead of suspending.
  box->clearExpired();
  async::TaskHandle<std::optional<char>> consumer = suspendedTake();
  box->put('e');
  EXPECT_EQ(consumer.wait(), 'e');
}

TEST_F(MailboxTest, ExpireWithoutWaiterKeepsQueuedElements) {
  box->put('q');
  box->expire();
  // Expiring and clearing change only the expired condition, so the element queued before them
  // survives.
  box->clearExpired();
  EXPECT_EQ(takeNow(), 'q');
}

TEST_F(MailboxTest, TakeIsNotCancellable) {
  async::TaskHandle<std::optional<char>> consumer = suspendedTake();
  // Cancelling leaves the take suspended; whoever wants to end it has to put an element or expire
  // the box.
  consumer.cancel();
  sim.runUntilIdle();
  EXPECT_FALSE(consumer.isDone());
  box->expire();
  EXPECT_EQ(consumer.wait(), std::nullopt);
}

TEST_F(MailboxTest, ExpiryFromATimerReleasesAWaitWithoutRealTime) {
  auto expireLater = [](std::shared_ptr<Box> b) -> async::Task<void> {
    co_await async::sleepNs(10'000'000'000);
    b->expire();
  };
  async::TaskHandle<std::optional<char>> consumer = async::spawn(sim, takeFrom(box));
  async::spawn(sim, expireLater(box));
  EXPECT_EQ(consumer.wait(), std::nullopt);
  // The simulated clock stands exactly ten seconds past its start, so the timer alone ended the
  // wait.
  EXPECT_EQ(sim.nowNs(), async::SimulatedRuntime::kStartNs + 10'000'000'000);
}

TEST(MailboxDeathTest, SecondConsumerStopsTheProgram) {
  // In this style the child process runs the test binary afresh instead of carrying on from a
  // fork, which suits programs that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The box is empty, so the first take stays suspended and the second finds a consumer already
  // waiting. The program must then stop with an error output containing the quoted words.
  EXPECT_DEATH(
      {
        async::SimulatedRuntime sim(1);
        auto box = std::make_shared<Box>();
        async::spawn(sim, takeFrom(box));
        async::spawn(sim, takeFrom(box));
        sim.runUntilIdle();
      },
      "one consumer");
}

}  // namespace
}  // namespace moxell
