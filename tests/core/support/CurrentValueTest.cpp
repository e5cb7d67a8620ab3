/*
 * Tests a value holder that hands each subscriber the current value first and then every later
 * write, buffered until it is read. The single-threaded tests write first and then run the reading
 * coroutine on a simulated runtime, so results do not depend on timing. Others end a subscription
 * from either side: by dropping the stream, by cancelling its consumer or by destroying the value.
 * The concurrency tests write from plain threads and check that no write is lost and that
 * subscribers agree on the order.
 */
#include "core/support/CurrentValue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/support/DeviceState.h"
#include "platform/async/BlockOn.h"
#include "platform/async/Runtime.h"
#include "platform/async/SimulatedRuntime.h"
#include "platform/async/TaskHandle.h"

namespace moxell {
namespace {

// Takes up to `count` elements, fewer when the stream ends first.
template <class T>
async::Task<std::vector<T>> take(async::AsyncStream<T>& stream, std::size_t count) {
  // `count` includes the value current at subscription. With fewer elements published and the
  // stream still open, this keeps waiting.
  std::vector<T> got;
  while (got.size() < count) {
    std::optional<T> v = co_await stream.next();
    if (!v) break;
    got.push_back(std::move(*v));
  }
  co_return got;
}

// Everything until the stream ends.
template <class T>
async::Task<std::vector<T>> drain(async::AsyncStream<T>& stream) {
  // Returns only once the stream ends, which in these tests means that the value was destroyed or
  // the consumer cancelled.
  std::vector<T> got;
  while (true) {
    std::optional<T> v = co_await stream.next();
    if (!v) break;
    got.push_back(std::move(*v));
  }
  co_return got;
}

// Everything before `marker`.
template <class T>
async::Task<std::vector<T>> takeUntil(async::AsyncStream<T>& stream, T marker) {
  // The marker is consumed but not returned, so it must be a value that no other write uses.
  std::vector<T> got;
  while (true) {
    std::optional<T> v = co_await stream.next();
    if (!v || *v == marker) break;
    got.push_back(std::move(*v));
  }
  co_return got;
}

class CurrentValueTest : public ::testing::Test {
 protected:
  async::SimulatedRuntime sim{11};
};

TEST_F(CurrentValueTest, SubscriberGetsTheCurrentValueThenEveryWriteUnfiltered) {
  CurrentValue<int> value(5);
  auto stream = value.stream();
  value.setValue(7);
  value.setValue(7);
  // The second 7 arrives although it equals the first: writes are not compared with the value
  // held.
  EXPECT_EQ(async::blockOn(sim, take(stream, 3)), (std::vector<int>{5, 7, 7}));
  EXPECT_EQ(value.value(), 7);
}

TEST_F(CurrentValueTest, WritesBeforeSubscribingAreNotReplayed) {
  CurrentValue<int> value(1);
  value.setValue(2);
  value.setValue(3);
  auto stream = value.stream();
  value.setValue(4);
  // The stream starts with 3, the value current when it was made; 1 and 2 are gone.
  EXPECT_EQ(async::blockOn(sim, take(stream, 2)), (std::vector<int>{3, 4}));
}

TEST_F(CurrentValueTest, CompareAndSet) {
  struct Case {
    const char* name;
    DeviceState initial;
    bool stored;
    std::vector<DeviceState> delivered;
  };
  const Case cases[] = {
      {"holding ready", DeviceState::ready(), true,
       {DeviceState::ready(), DeviceState::streaming()}},
      {"holding disconnected", DeviceState::disconnected(), false, {DeviceState::disconnected()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CurrentValue<DeviceState> state(c.initial);
    auto stream = state.stream();
    // A refused swap must publish nothing. In the second case the stream then holds disconnected
    // and the marker; a stray publication would take the marker's place in the two elements read.
    EXPECT_EQ(state.compareAndSet(DeviceState::ready(), DeviceState::streaming()), c.stored);
    EXPECT_EQ(state.value(), c.stored ? DeviceState::streaming() : c.initial);
    // A marker write shows what was delivered in between.
    state.setValue(DeviceState::updating());
    std::vector<DeviceState> expected = c.delivered;
    expected.push_back(DeviceState::updating());
    EXPECT_EQ(async::blockOn(sim, take(stream, expected.size())), expected);
  }
}

TEST_F(CurrentValueTest, UpdateDeliversTheChangedValueToEverySubscriber) {
  CurrentValue<std::int64_t> counter(0);
  auto first = counter.stream();
  auto second = counter.stream();
  // The function changes the value in place, and both subscribers get the result after their
  // initial 0.
  counter.update([](std::int64_t& n) { ++n; });
  EXPECT_EQ(async::blockOn(sim, take(first, 2)), (std::vector<std::int64_t>{0, 1}));
  EXPECT_EQ(async::blockOn(sim, take(second, 2)), (std::vector<std::int64_t>{0, 1}));
}

TEST_F(CurrentValueTest, SlowSubscriberKeepsEveryValueBuffered) {
  CurrentValue<int> value(0);
  auto stream = value.stream();
  // Nothing is read until all 1000 writes are done, so the stream must hold 1001 values, the
  // initial 0 included.
  std::vector<int> expected{0};
  for (int i = 1; i <= 1000; ++i) {
    value.setValue(i);
    expected.push_back(i);
  }
  EXPECT_EQ(async::blockOn(sim, take(stream, expected.size())), expected);
}

TEST_F(CurrentValueTest, DroppedSubscriptionLeavesTheTableAndTheOtherGoesOn) {
  CurrentValue<int> value(1);
  auto kept = value.stream();
  {
    auto dropped = value.stream();
    EXPECT_EQ(value.subscriberCount(), 2u);
  }
  // The entry goes when the stream is destroyed, without the runtime having to run.
  EXPECT_EQ(value.subscriberCount(), 1u);
  value.setValue(2);
  EXPECT_EQ(async::blockOn(sim, take(kept, 2)), (std::vector<int>{1, 2}));
}

TEST_F(CurrentValueTest, CancelledConsumerLeavesTheTable) {
  auto value = std::make_shared<CurrentValue<int>>(1);
  // The stream is a local of the coroutine, so it leaves the table when the coroutine finishes.
  // The pointer is passed as a parameter and so is kept in the coroutine's frame while it waits.
  auto consumer = [](std::shared_ptr<CurrentValue<int>> v) -> async::Task<std::vector<int>> {
    auto stream = v->stream();
    std::vector<int> got = co_await drain(stream);
    co_return got;
  };
  async::TaskHandle<std::vector<int>> handle = async::spawn(sim, consumer(value));
  // Lets the consumer subscribe, take the 1 and wait for more; without this the cancellation could
  // come before the subscription.
  sim.runUntilIdle();
  EXPECT_EQ(value->subscriberCount(), 1u);
  handle.cancel();
  sim.runUntilIdle();
  ASSERT_TRUE(handle.isDone());
  // Cancellation ends the wait as an end of stream, not as an exception, so what was collected is
  // still returned.
  EXPECT_EQ(handle.wait(), (std::vector<int>{1}));
  EXPECT_EQ(value->subscriberCount(), 0u);
  value->setValue(2);  // reaches nobody, fails nothing
  EXPECT_EQ(value->value(), 2);
}

TEST_F(CurrentValueTest, SubscriptionDoesNotKeepTheValueAlive) {
  auto value = std::make_shared<CurrentValue<int>>(1);
  // The weak pointer shows that resetting `value` destroys it although a stream is still open.
  std::weak_ptr<CurrentValue<int>> weak = value;
  auto stream = value->stream();
  value->setValue(2);
  value.reset();
  EXPECT_TRUE(weak.expired());
  // The values published before the end are still delivered, then the stream ends.
  EXPECT_EQ(async::blockOn(sim, drain(stream)), (std::vector<int>{1, 2}));
}

TEST_F(CurrentValueTest, StreamDroppedAfterTheValueIsGoneHasNoEffect) {
  // Declared outside the block so that the stream outlives the value; its destructor then has no
  // table to leave.
  std::optional<async::AsyncStream<int>> stream;
  {
    CurrentValue<int> value(3);
    stream.emplace(value.stream());
  }
  stream.reset();
  SUCCEED();  // AddressSanitizer reports a use of the destroyed table, should there be one.
}

TEST_F(CurrentValueTest, ConsumerWaitingWhenTheValueIsDestroyedGetsTheEnd) {
  // The consumer waits in next() while the value is destroyed under it.
  auto value = std::make_shared<CurrentValue<int>>(1);
  auto stream = value->stream();
  async::TaskHandle<std::vector<int>> handle = async::spawn(sim, drain(stream));
  sim.runUntilIdle();
  // Not done after the runtime went idle means that the consumer took the 1 and now waits.
  EXPECT_FALSE(handle.isDone());
  value->setValue(2);
  // Destroyed before the consumer has run again, so the 2 must reach it ahead of the end.
  value.reset();
  EXPECT_EQ(handle.wait(), (std::vector<int>{1, 2}));
}

// Writers on plain threads; subscribers read only after the writers are done, so the test
// needs no timing and runs the same under ThreadSanitizer.
TEST(CurrentValueConcurrencyTest, ConcurrentUpdatesLoseNothing) {
  async::SimulatedRuntime sim(5);
  CurrentValue<std::int64_t> counter(0);
  auto stream = counter.stream();
  std::vector<std::thread> threads;
  // 10 threads of 100 increments make 1000. If update() read and stored in separate steps, two
  // threads could read the same number and one increment would be lost.
  for (int t = 0; t < 10; ++t) {
    threads.emplace_back([&counter] {
      for (int i = 0; i < 100; ++i) counter.update([](std::int64_t& n) { ++n; });
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counter.value(), 1000);
  // The stream must read 0, 1, ... 1000 without a gap or swap, so each update has to be published
  // in the order it took effect.
  std::vector<std::int64_t> expected(1001);
  for (std::int64_t i = 0; i <= 1000; ++i) expected[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(async::blockOn(sim, take(stream, expected.size())), expected);
}

TEST(CurrentValueConcurrencyTest, EverySubscriberSeesTheWritesInTheOrderTheyTookEffect) {
  async::SimulatedRuntime sim(6);
  constexpr int kWriters = 4;
  constexpr int kWrites = 500;
  CurrentValue<std::pair<int, int>> value({-1, -1});  // (writer, sequence number)
  // Subscribed before any writer starts, so it holds the full sequence: the initial pair and 4 x
  // 500 writes, 2001 in all. It serves as the reference for the late streams.
  auto early = value.stream();
  std::vector<async::AsyncStream<std::pair<int, int>>> late;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&value, w] {
      for (int i = 0; i < kWrites; ++i) value.setValue({w, i});
    });
  }
  // Subscriptions racing the writes.
  for (int s = 0; s < 20; ++s) late.push_back(value.stream());
  for (std::thread& t : threads) t.join();
  // Read after the joins, so this is the final value; the last one delivered must be the same.
  const std::pair<int, int> last = value.value();

  const std::vector<std::pair<int, int>> reference =
      async::blockOn(sim, take(early, 1 + kWriters * kWrites));
  ASSERT_EQ(reference.size(), static_cast<std::size_t>(1 + kWriters * kWrites));
  EXPECT_EQ(reference.back(), last);
  // The sequence number due next from each writer. Writers may interleave freely, but each one's
  // numbers must run 0, 1, 2 without a gap.
  std::vector<int> nextOfWriter(kWriters, 0);
  // Starts at 1 because the initial pair has writer -1, which is no valid index.
  for (std::size_t k = 1; k < reference.size(); ++k) {
    const auto [w, i] = reference[k];
    ASSERT_EQ(i, nextOfWriter[static_cast<std::size_t>(w)]++) << "at position " << k;
  }
  const std::pair<int, int> marker{-2, -2};
  value.setValue(marker);  // marks the end of what each late stream holds
  for (std::size_t s = 0; s < late.size(); ++s) {
    SCOPED_TRACE(s);
    std::vector<std::pair<int, int>> got = async::blockOn(sim, takeUntil(late[s], marker));
    // A late subscriber sees a tail of the early subscriber's sequence: its first value is the
    // one current at registration, every later write follows in the same order.
    ASSERT_FALSE(got.empty());
    // Keeps the iterator below from stepping in front of the first element.
    ASSERT_LE(got.size(), reference.size());
    // A stream that got 2 values must match the last 2 of the 2001; one registered before the
    // first write matches them all.
    const std::vector<std::pair<int, int>> tail(reference.end() - static_cast<std::ptrdiff_t>(got.size()),
                                                reference.end());
    EXPECT_EQ(got, tail);
  }
}

// Consumers waiting on the shared runtime's threads while plain threads write and other
// consumers stop listening: the run that ThreadSanitizer watches.
TEST(CurrentValueConcurrencyTest, ConsumersOnTheSharedRuntimeFollowWritersOnPlainThreads) {
  constexpr int kWriters = 3;
  constexpr int kWrites = 300;
  // Writers use numbers from 0 up, so this pair can come only from the final write.
  const std::pair<int, int> marker{-2, -2};
  auto value = std::make_shared<CurrentValue<std::pair<int, int>>>(std::pair{-1, -1});
  // Subscribed here, before any write, so that every follower must see every writer's last value.
  auto follow = [](async::AsyncStream<std::pair<int, int>> stream,
                   std::pair<int, int> end) -> async::Task<std::vector<std::pair<int, int>>> {
    std::vector<std::pair<int, int>> got = co_await takeUntil(stream, end);
    co_return got;
  };
  std::vector<async::TaskHandle<std::vector<std::pair<int, int>>>> followers;
  std::vector<async::TaskHandle<std::vector<std::pair<int, int>>>> quitters;
  for (int i = 0; i < 4; ++i) {
    // The stream is made here as an argument and then owned by the coroutine, so it is dropped
    // when the task finishes.
    followers.push_back(async::spawn(async::Runtime::shared(), follow(value->stream(), marker)));
    quitters.push_back(async::spawn(async::Runtime::shared(), follow(value->stream(), marker)));
  }
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&value, w] {
      for (int i = 0; i < kWrites; ++i) value->setValue({w, i});
    });
  }
  // May fall before, during or after the writes, so what the quitters collected is not checked.
  for (auto& q : quitters) q.cancel();
  for (std::thread& t : threads) t.join();
  // Written after the joins, so it follows every writer's last value in each stream.
  value->setValue(marker);

  for (auto& f : followers) {
    const std::vector<std::pair<int, int>> got = f.wait();
    // Each writer's values arrive in its own order, and the last writes of every writer arrive.
    std::vector<int> lastOfWriter(kWriters, -1);
    for (const auto& [w, i] : got) {
      // Skips the initial pair, whose writer -1 would index outside the vector.
      if (w < 0) continue;
      ASSERT_GT(i, lastOfWriter[static_cast<std::size_t>(w)]);
      lastOfWriter[static_cast<std::size_t>(w)] = i;
    }
    // Each writer's last number is 299; a lower one means that the marker overtook a write or a
    // write was lost.
    EXPECT_EQ(lastOfWriter, std::vector<int>(kWriters, kWrites - 1));
  }
  // The quitters must have finished too, or their streams could still be in the table when it is
  // counted.
  for (auto& q : quitters) (void)q.wait();
  EXPECT_EQ(value->subscriberCount(), 0u);
}

}  // namespace
}  // namespace moxell
