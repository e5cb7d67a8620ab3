// Lifetime rules of the concurrency layer; meant to run under AddressSanitizer (leaks, use after
// free) as well as in the plain build.

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/AsyncStream.h"
#include "platform/async/BlockOn.h"
#include "platform/async/Cancellation.h"
#include "platform/async/Continuation.h"
#include "platform/async/SimulatedRuntime.h"
#include "platform/async/TaskHandle.h"
#include "platform/async/ThreadPoolRuntime.h"

namespace moxell::async {
namespace {

// What the suspended tasks leave behind for the code that outlives their runtime.
struct Leftovers {
  std::shared_ptr<int> token = std::make_shared<int>(0);  // one copy per live frame
  std::optional<Continuation<int>> parked;
  StreamFeeder<int> feeder;
  std::vector<TaskHandle<void>> handles;
  std::optional<TaskHandle<void>> spawnedByADestructor;
};

// Spawns a task from its destructor, as a clean-up path might.
struct SpawnsOnDestruction {
  Leftovers* out;
  ~SpawnsOnDestruction() {
    auto cleanup = []() -> Task<void> { co_return; };
    out->spawnedByADestructor = spawn(cleanup());
  }
};

Task<void> watchdog(std::shared_ptr<int> held, std::latch* ready) {
  (void)held;
  ready->count_down();
  co_await sleepNs(20'000'000'000);
}

Task<void> parkedWaiter(std::shared_ptr<int> held, Leftovers& out, std::latch* ready) {
  (void)held;
  SpawnsOnDestruction guard{&out};
  auto store = [&out, ready](Continuation<int> c) {
    out.parked = std::move(c);
    ready->count_down();
  };
  (void)co_await withContinuation<int>(store);
}

Task<void> streamConsumer(std::shared_ptr<int> held, AsyncStream<int> stream, std::latch* ready) {
  (void)held;
  ready->count_down();
  while (std::optional<int> v = co_await stream.next()) {
  }
}

Task<void> awaitsAnother(std::shared_ptr<int> held, TaskHandle<void> other, std::latch* ready) {
  (void)held;
  ready->count_down();
  co_await other.value();
}

template <class R>
void destroyRuntimeHoldingSuspendedTasks(Leftovers& out) {
  std::latch ready(4);
  {
    R runtime;
    auto [stream, feeder] = AsyncStream<int>::makeStream();
    out.feeder = feeder;
    TaskHandle<void> dog = spawn(runtime, watchdog(out.token, &ready));
    out.handles.push_back(dog);
    out.handles.push_back(spawn(runtime, parkedWaiter(out.token, out, &ready)));
    out.handles.push_back(spawn(runtime, streamConsumer(out.token, std::move(stream), &ready)));
    out.handles.push_back(spawn(runtime, awaitsAnother(out.token, dog, &ready)));
    if constexpr (std::is_same_v<R, SimulatedRuntime>) runtime.runUntilIdle();
    ready.wait();
    EXPECT_EQ(runtime.liveTaskCount(), 4u);
  }
}

template <class R>
void checkNothingWakesLate(Leftovers& out) {
  EXPECT_EQ(out.token.use_count(), 1);  // every frame was destroyed
  for (auto& h : out.handles) {
    EXPECT_TRUE(h.isDone());
    EXPECT_THROW(h.wait(), CancellationError);
    h.cancel();
  }
  ASSERT_TRUE(out.parked.has_value());
  out.parked->resume(1);              // its runtime is gone: nothing runs
  EXPECT_FALSE(out.feeder.yield(2));  // its consumer's frame is gone
  ASSERT_TRUE(out.spawnedByADestructor.has_value());
  EXPECT_THROW(out.spawnedByADestructor->wait(), CancellationError);
}

TEST(LifetimeTest, DestroyingASimulatedRuntimeDestroysItsSuspendedTasks) {
  Leftovers out;
  destroyRuntimeHoldingSuspendedTasks<SimulatedRuntime>(out);
  checkNothingWakesLate<SimulatedRuntime>(out);
}

TEST(LifetimeTest, DestroyingAThreadPoolRuntimeDestroysItsSuspendedTasks) {
  Leftovers out;
  destroyRuntimeHoldingSuspendedTasks<ThreadPoolRuntime>(out);
  checkNothingWakesLate<ThreadPoolRuntime>(out);
}

TEST(LifetimeTest, ASpawnedButNeverStartedTaskIsDestroyedWithItsRuntime) {
  auto token = std::make_shared<int>(0);
  TaskHandle<int> h;
  {
    SimulatedRuntime sim;
    auto body = [](std::shared_ptr<int>) -> Task<int> { co_return 1; };
    h = spawn(body(token));
    EXPECT_EQ(token.use_count(), 2);
  }
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_THROW(h.wait(), CancellationError);
}

// A stream made by a task that has ended, fed from a plain thread, consumed by another task.
TEST(LifetimeTest, AStreamOutlivesTheTaskThatMadeIt) {
  ThreadPoolRuntime pool(2);
  auto make = []() -> Task<std::pair<AsyncStream<int>, StreamFeeder<int>>> { co_return AsyncStream<int>::makeStream(); };
  auto [stream, feeder] = blockOn(pool, make());
  std::thread plain([f = std::move(feeder)] {
    for (int i = 0; i < 1000; ++i) f.yield(i);
  });  // the thread's copy is the last feeding end: its end finishes the stream
  auto sum = [](AsyncStream<int> s) -> Task<long> {
    long total = 0;
    while (std::optional<int> v = co_await s.next()) total += *v;
    co_return total;
  };
  TaskHandle<long> consumer = spawn(pool, sum(std::move(stream)));
  plain.join();
  EXPECT_EQ(consumer.wait(), 999L * 1000 / 2);
}

// The consumer gives up while a plain thread keeps yielding: the feeder sees the end, nothing
// is touched after the consumer's frame is gone.
TEST(LifetimeTest, AConsumerDroppingTheStreamWhileItsFeederYieldsIsSafe) {
  ThreadPoolRuntime pool(4);
  for (int round = 0; round < 200; ++round) {
    auto [stream, feeder] = AsyncStream<std::vector<int>>::makeStream();
    std::atomic<int> terminations{0};
    feeder.onTermination([&terminations](StreamTermination) { ++terminations; });
    std::thread plain([f = feeder] {
      while (f.yield(std::vector<int>(16, 7))) {
      }
    });
    feeder = StreamFeeder<std::vector<int>>();
    auto takeSome = [](AsyncStream<std::vector<int>> s, int n) -> Task<int> {
      int got = 0;
      while (got < n) {
        std::optional<std::vector<int>> v = co_await s.next();
        if (!v) break;
        ++got;
      }
      co_return got;  // the stream is dropped here, while the thread still yields
    };
    TaskHandle<int> consumer = spawn(pool, takeSome(std::move(stream), round % 7));
    EXPECT_EQ(consumer.wait(), round % 7);
    plain.join();
    EXPECT_EQ(terminations.load(), 1);
  }
}

// A task awaiting the end of a task on another runtime is told when that runtime is destroyed:
// it gets the CancellationError instead of waiting for ever.
TEST(LifetimeTest, AnAwaiterOnAnotherRuntimeIsToldWhenTheAwaitedTaskIsDestroyed) {
  SimulatedRuntime outer(1);
  std::optional<SimulatedRuntime> inner(std::in_place, 2);
  std::latch never(1);
  TaskHandle<void> sleeper = spawn(*inner, watchdog(std::make_shared<int>(0), &never));
  inner->runUntilIdle();
  auto awaitEnd = [](TaskHandle<void> other) -> Task<std::string> {
    try {
      co_await other.value();
    } catch (const CancellationError&) {
      co_return "cancelled";
    }
    co_return "ended";
  };
  TaskHandle<std::string> waiter = spawn(outer, awaitEnd(sleeper));
  outer.runUntilIdle();
  EXPECT_FALSE(waiter.isDone());
  inner.reset();
  EXPECT_EQ(waiter.wait(), "cancelled");
}

}  // namespace
}  // namespace moxell::async
