#include "platform/async/SerialQueue.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/SimulatedRuntime.h"

namespace moxell::async {
namespace {

constexpr std::uint64_t kStart = SimulatedRuntime::kStartNs;

TEST(SerialQueueTest, BlocksRunInSubmissionOrderAndNeverInline) {
  for (std::uint64_t seed = 0; seed < 4; ++seed) {
    SCOPED_TRACE(seed);
    SimulatedRuntime sim(seed);
    SerialQueue queue;
    std::vector<int> order;
    for (int i = 0; i < 100; ++i) {
      queue.async([&order, &queue, i] {
        EXPECT_TRUE(queue.isCurrent());
        order.push_back(i);
        if (i == 0) queue.async([&order] { order.push_back(1000); });  // goes behind the others
      });
    }
    EXPECT_TRUE(order.empty());
    EXPECT_FALSE(queue.isCurrent());
    sim.runUntilIdle();
    std::vector<int> expected;
    for (int i = 0; i < 100; ++i) expected.push_back(i);
    expected.push_back(1000);
    EXPECT_EQ(order, expected);
  }
}

TEST(SerialQueueTest, DelayedBlocksRunAtTheirTimeAndSameTimesKeepSubmissionOrder) {
  SimulatedRuntime sim(5);
  SerialQueue queue;
  std::vector<std::pair<std::string, std::uint64_t>> log;
  auto note = [&log](std::string name) {
    return [&log, name] { log.emplace_back(name, nowNs() - kStart); };
  };
  queue.asyncAfter(15'000'000'000, note("connect time-out"));
  queue.asyncAfter(10'000'000'000, note("read time-out a"));
  queue.asyncAfter(10'000'000'000, note("read time-out b"));
  queue.asyncAfter(10'000'000'000, note("read time-out c"));
  queue.async(note("callback"));
  sim.advanceBy(9'999'999'999);
  EXPECT_EQ(log.size(), 1u);
  sim.advanceBy(20'000'000'000);
  const std::vector<std::pair<std::string, std::uint64_t>> expected = {
      {"callback", 0},
      {"read time-out a", 10'000'000'000},
      {"read time-out b", 10'000'000'000},
      {"read time-out c", 10'000'000'000},
      {"connect time-out", 15'000'000'000},
  };
  EXPECT_EQ(log, expected);
}

// Like a dispatch queue, submitted blocks run after the last SerialQueue copy is gone; a block
// that refers to its owner weakly finds it gone and does nothing.
TEST(SerialQueueTest, ADelayedBlockOutlivingItsOwnerRunsAndFindsItGone) {
  SimulatedRuntime sim;
  struct Owner {
    SerialQueue queue;
    int timeouts = 0;
  };
  auto owner = std::make_shared<Owner>();
  bool ran = false;
  owner->queue.asyncAfter(10'000'000'000, [weak = std::weak_ptr<Owner>(owner), &ran] {
    ran = true;
    if (auto o = weak.lock()) ++o->timeouts;
  });
  owner.reset();
  sim.advanceBy(10'000'000'000);
  EXPECT_TRUE(ran);
}

// Destroying the runtime destroys the blocks that have not run, also those that hold their own
// queue (a time-out block that re-submits), and a block submitted later is destroyed at once.
TEST(SerialQueueTest, BlocksThatNeverRunAreDestroyedWithTheRuntime) {
  auto token = std::make_shared<int>(0);
  bool ran = false;
  std::optional<SerialQueue> kept;
  {
    SimulatedRuntime sim;
    SerialQueue queue;
    kept = queue;
    queue.async([token, &ran] { ran = true; });
    queue.async([queue, token, &ran] { ran = true; });
    queue.asyncAfter(1'000, [queue, token, &ran] { ran = true; });
    EXPECT_EQ(token.use_count(), 4);
  }
  EXPECT_EQ(token.use_count(), 1);
  kept->async([token, &ran] { ran = true; });
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace moxell::async
