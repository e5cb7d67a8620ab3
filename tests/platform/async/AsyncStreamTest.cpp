/*
 * Drives a stream from its feeding end and checks what the consuming end receives and which reason
 * the termination handler is given. makeStream() returns both ends; the stream moves into a
 * coroutine that loops on next() until it gets an empty optional, while the feeder yields,
 * finishes or is dropped to end it. Handlers append their reason to a vector, so one comparison
 * catches a missing call as well as a repeated one. Where a consumer runs as a task, a
 * SimulatedRuntime drives it, which lets a test choose whether the consumer is already waiting
 * when something happens.
 */
#include "platform/async/AsyncStream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/async/AsyncThrowingStream.h"
#include "platform/async/BlockOn.h"
#include "platform/async/Cancellation.h"
#include "platform/async/SimulatedRuntime.h"
#include "platform/async/TaskHandle.h"

namespace moxell::async {
namespace {

using Terminations = std::vector<StreamTermination>;

// Takes the stream by value, so the coroutine frame owns the consuming end. The loop tests the
// optional and not the number in it, so a yielded 0 is collected like any other element.
Task<std::vector<int>> drain(AsyncStream<int> stream) {
  std::vector<int> got;
  while (std::optional<int> v = co_await stream.next()) got.push_back(*v);
  co_return got;
}

TEST(AsyncStreamTest, ElementsBufferedBeforeTheEndAreAllDeliveredInOrder) {
  SimulatedRuntime sim;
  auto [stream, feeder] = AsyncStream<int>::makeStream();
  // No consumer exists yet, so the stream itself has to hold all 1000 elements.
  for (int i = 1; i <= 1000; ++i) EXPECT_TRUE(feeder.yield(i));
  feeder.finish();
  // A yield after finish() reports false, and 1001 is left out of the expected list.
  EXPECT_FALSE(feeder.yield(1001));
  std::vector<int> expected;
  for (int i = 1; i <= 1000; ++i) expected.push_back(i);
  EXPECT_EQ(blockOn(sim, drain(std::move(stream))), expected);
}

TEST(AsyncStreamTest, AWaitingConsumerGetsEachYieldAsItComes) {
  SimulatedRuntime sim;
  auto [stream, feeder] = AsyncStream<int>::makeStream();
  TaskHandle<std::vector<int>> consumer = spawn(drain(std::move(stream)));
  auto producer = [](StreamFeeder<int> f) -> Task<void> {
    for (int i = 0; i < 5; ++i) {
      co_await sleepNs(100);
      f.yield(i * i);
    }
  };  // the producer's copy is the last feeding end: dropping it finishes the stream
  // The move matters: a feeder left behind in the test would keep the stream open, and the
  // consumer's loop would never see the end.
  TaskHandle<void> p = spawn(producer(std::move(feeder)));
  EXPECT_EQ(consumer.wait(), (std::vector<int>{0, 1, 4, 9, 16}));
  // Five sleeps of 100 ns make 500; neither the consumer nor the end of the stream adds simulated
  // time.
  EXPECT_EQ(sim.nowNs(), SimulatedRuntime::kStartNs + 500);
}

// The ways the table below ends a stream. The two cancel cases differ in whether the consumer is
// already suspended in next() when the cancellation arrives.
enum class Ending { finish, dropLastFeeder, dropStream, cancelWhileWaiting, cancelBeforeNext, finishThenDropStream };

TEST(AsyncStreamTest, TheTerminationHandlerRunsExactlyOnceWithTheReason) {
  struct Case {
    const char* name;
    Ending ending;
    StreamTermination reason;
  };
  static const Case kCases[] = {
      {"finish()", Ending::finish, StreamTermination::finished},
      {"last feeding end dropped", Ending::dropLastFeeder, StreamTermination::finished},
      {"consumer drops the stream", Ending::dropStream, StreamTermination::cancelled},
      {"consumer task cancelled while waiting", Ending::cancelWhileWaiting, StreamTermination::cancelled},
      {"consumer task cancelled before next()", Ending::cancelBeforeNext, StreamTermination::cancelled},
      {"finish() and then the stream dropped", Ending::finishThenDropStream, StreamTermination::finished},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SimulatedRuntime sim;
    // Declared before the two ends because the handler keeps a reference to it and may run when
    // they are destroyed.
    Terminations seen;
    auto [stream, feeder] = AsyncStream<int>::makeStream();
    feeder.onTermination([&seen](StreamTermination t) { seen.push_back(t); });
    auto consume = [](AsyncStream<int> s) -> Task<int> {
      int n = 0;
      while (std::optional<int> v = co_await s.next()) ++n;
      co_return n;
    };
    // The optional lets a case destroy the stream in mid-scope with reset(). The cancel cases move
    // the stream out instead, and the later reset() then destroys only the moved-from object.
    std::optional<AsyncStream<int>> kept(std::move(stream));
    switch (c.ending) {
      case Ending::finish:
        feeder.finish();
        break;
      case Ending::dropLastFeeder:
        // Overwriting the feeder with a default-constructed one releases the only feeding end.
        feeder = StreamFeeder<int>();
        break;
      case Ending::dropStream:
        kept.reset();
        break;
      case Ending::cancelWhileWaiting: {
        TaskHandle<int> h = spawn(consume(std::move(*kept)));
        // Lets the consumer run until it is suspended in next(). The handler must still be silent
        // then, so the reason recorded later can only come from the cancellation.
        sim.runUntilIdle();
        EXPECT_TRUE(seen.empty());
        h.cancel();
        // Cancellation reaches the loop as an empty optional and not as an exception, so the task
        // returns its count of 0.
        EXPECT_EQ(h.wait(), 0);
        break;
      }
      case Ending::cancelBeforeNext: {
        feeder.yield(1);  // dropped: a cancelled consumer gets no element
        // Nothing runs the simulator between spawn() and cancel(), so the task is cancelled before
        // its body starts.
        TaskHandle<int> h = spawn(consume(std::move(*kept)));
        h.cancel();
        EXPECT_EQ(h.wait(), 0);
        break;
      }
      case Ending::finishThenDropStream:
        feeder.finish();
        // The stream has already ended as finished; dropping it now must neither change that
        // reason nor report a second one.
        kept.reset();
        break;
    }
    EXPECT_EQ(seen, Terminations{c.reason});
    // In the dropLastFeeder case this feeder is the default-constructed one, so the line also
    // shows that a feeder without a stream refuses elements.
    EXPECT_FALSE(feeder.yield(2));
    // Goes through the other ways to end a stream that has ended already; the second comparison
    // shows that none of them calls the handler again.
    feeder.finish();
    kept.reset();
    feeder = StreamFeeder<int>();
    EXPECT_EQ(seen, Terminations{c.reason});
  }
}

// The handler runs outside the stream's lock: calling back into the stream must not deadlock.
TEST(AsyncStreamTest, TheTerminationHandlerMayUseTheStreamItTerminates) {
  SimulatedRuntime sim;
  auto [stream, feeder] = AsyncStream<int>::makeStream();
  // Stays empty if the handler never runs, which the final check can tell apart from a yield that
  // was refused.
  std::optional<bool> yieldFromHandler;
  StreamFeeder<int> copy = feeder;
  // The handler gets a pointer to a feeder outside it. A feeder captured by value would be a
  // feeding end held by the stream's own handler.
  feeder.onTermination([&yieldFromHandler, raw = &copy](StreamTermination) { yieldFromHandler = raw->yield(5); });
  { auto dropped = std::move(stream); }
  EXPECT_EQ(yieldFromHandler, std::optional<bool>(false));
}

// What a stream's owner may hand to it: a handler owning the consumer end (a subscription
// captured in it), an error owning a feeding end. The stream destroys either, and its destructor
// takes the stream's mutex again. Each case runs in a child process with an alarm, so that a
// destruction under that mutex fails the test instead of hanging it; the child exits with 0 when
// the stream ended as it should.

void replaceAHandlerOwningTheConsumer() {
  // SIGALRM kills a child that hangs, and a death by signal does not match ExitedWithCode(0).
  alarm(20);
  auto [stream, feeder] = AsyncStream<int>::makeStream();
  // The stream's only consuming end now lives inside the handler that the stream keeps.
  feeder.onTermination([owned = std::move(stream)](StreamTermination) {});
  Terminations seen;
  // Installing this handler destroys the first one and so ends the stream. The new handler has to
  // be in place by then to be told about it.
  feeder.onTermination([&seen](StreamTermination t) { seen.push_back(t); });
  // The replaced handler took the last consumer with it: the stream ended, cancelled.
  std::_Exit(seen == Terminations{StreamTermination::cancelled} && !feeder.yield(1) ? 0 : 1);
}

TEST(AsyncStreamDeathTest, AReplacedHandlerOwningTheConsumerEndsTheStream) {
  // The threadsafe style starts the test program afresh for the child instead of going on from a
  // bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(replaceAHandlerOwningTheConsumer(), ::testing::ExitedWithCode(0), "");
}

// An error that keeps its stream's feeding end, as a retry handle might.
struct LinkLost : std::runtime_error {
  explicit LinkLost(ThrowingStreamFeeder<int> f) : std::runtime_error("link lost"), feeder(std::move(f)) {}
  // Counts as a feeding end for as long as the error exists, so a stream that stores this error
  // holds a feeding end of itself.
  ThrowingStreamFeeder<int> feeder;
};

void dropAnUnseenErrorOwningTheLastFeeder() {
  alarm(20);
  auto [stream, feeder] = AsyncThrowingStream<int>::makeStream();
  Terminations seen;
  feeder.onTermination([&seen](StreamTermination t) { seen.push_back(t); });
  // The error takes a copy of the feeder, so there are two feeding ends until the next line drops
  // the test's own.
  feeder.finish(LinkLost(feeder));
  feeder = ThrowingStreamFeeder<int>();  // the error holds the last feeding end now
  { auto dropped = std::move(stream); }  // drops the error unseen
  // finish() came first, so the reason stays finished although the stream is dropped later, and
  // the feeder dying with the error adds no second entry.
  std::_Exit(seen == Terminations{StreamTermination::finished} ? 0 : 1);
}

TEST(AsyncStreamDeathTest, AnErrorTheConsumerNeverTakesMayOwnTheLastFeedingEnd) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(dropAnUnseenErrorOwningTheLastFeeder(), ::testing::ExitedWithCode(0), "");
}

TEST(AsyncStreamTest, AHandlerInstalledAfterTheEndRunsAtOnce) {
  auto [stream, feeder] = AsyncStream<int>::makeStream();
  feeder.finish();
  Terminations seen;
  // No runtime exists in this test, so the handler has to be called inside onTermination() itself,
  // with the reason kept from the earlier finish().
  feeder.onTermination([&seen](StreamTermination t) { seen.push_back(t); });
  EXPECT_EQ(seen, Terminations{StreamTermination::finished});
}

TEST(AsyncStreamTest, AThrowingStreamThrowsItsErrorAfterTheBufferedElements) {
  SimulatedRuntime sim;
  auto [stream, feeder] = AsyncThrowingStream<int>::makeStream();
  feeder.yield(1);
  feeder.yield(2);
  feeder.finish(std::runtime_error("link dropped"));
  auto consume = [](AsyncThrowingStream<int> s) -> Task<std::vector<std::string>> {
    std::vector<std::string> log;
    // Two elements and one error take three calls to next(). The fourth shows that the error is
    // thrown once and the stream then reads as ended.
    for (int i = 0; i < 4; ++i) {
      try {
        std::optional<int> v = co_await s.next();
        log.push_back(v ? std::to_string(*v) : "end");
      } catch (const std::runtime_error& e) {
        log.push_back(e.what());
      }
    }
    co_return log;
  };
  EXPECT_EQ(blockOn(sim, consume(std::move(stream))), (std::vector<std::string>{"1", "2", "link dropped", "end"}));
}

TEST(AsyncStreamTest, AWaitingConsumerOfAThrowingStreamGetsTheErrorOfALaterFinish) {
  SimulatedRuntime sim;
  auto [stream, feeder] = AsyncThrowingStream<int>::makeStream();
  auto consume = [](AsyncThrowingStream<int> s) -> Task<std::string> {
    try {
      while (std::optional<int> v = co_await s.next()) {
      }
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "ended without error";
  };
  TaskHandle<std::string> h = spawn(consume(std::move(stream)));
  // Suspends the consumer on an empty stream first, so the error has to wake a waiting task
  // instead of being found by a later next().
  sim.runUntilIdle();
  feeder.finish(std::runtime_error("start failed"));
  EXPECT_EQ(h.wait(), "start failed");
}

TEST(AsyncStreamTest, ACancelledConsumerOfAThrowingStreamSeesNoError) {
  SimulatedRuntime sim;
  auto [stream, feeder] = AsyncThrowingStream<int>::makeStream();
  feeder.finish(std::runtime_error("never seen"));
  auto consume = [](AsyncThrowingStream<int> s) -> Task<bool> {
    std::optional<int> v = co_await s.next();
    co_return v.has_value();
  };
  // The coroutine has no catch, so an error that got past the cancellation would come out of
  // wait() and fail the test.
  TaskHandle<bool> h = spawn(consume(std::move(stream)));
  h.cancel();
  EXPECT_FALSE(h.wait());
}

TEST(AsyncStreamTest, MoveOnlyElementsPassThrough) {
  SimulatedRuntime sim;
  // A unique_ptr cannot be copied, so this compiles only if elements are moved all the way
  // through.
  auto [stream, feeder] = AsyncStream<std::unique_ptr<int>>::makeStream();
  feeder.yield(std::make_unique<int>(3));
  feeder.finish();
  auto consume = [](AsyncStream<std::unique_ptr<int>> s) -> Task<int> {
    std::optional<std::unique_ptr<int>> v = co_await s.next();
    // The first star opens the optional, the second follows the pointer. The optional is known to
    // hold a value because 3 was yielded before finish().
    co_return **v;
  };
  EXPECT_EQ(blockOn(sim, consume(std::move(stream))), 3);
}

}  // namespace
}  // namespace moxell::async
