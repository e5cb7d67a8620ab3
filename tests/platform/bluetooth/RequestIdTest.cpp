/*
 * Draws ids from eight threads at once. The joined lists are then checked for order within a
 * thread, for repeats across threads and for the id of value 0, which stands for unsolicited.
 */
#include "platform/bluetooth/RequestId.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace moxell::bluetooth {
namespace {

TEST(RequestIdTest, IdsDrawnOnManyThreadsAreDistinctAndNeverUnsolicited) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 10'000;
  // Each thread appends only to its own inner vector, and the outer one is not resized while they
  // run, so no lock is needed.
  std::vector<std::vector<RequestId>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&drawn, t] {
      for (int i = 0; i < kPerThread; ++i) drawn[t].push_back(RequestId::next());
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::vector<RequestId> all;
  for (const std::vector<RequestId>& ids : drawn) {
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));  // increasing within a thread
    all.insert(all.end(), ids.begin(), ids.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_FALSE(all.front().isUnsolicited());
  EXPECT_TRUE(RequestId::unsolicited().isUnsolicited());
  EXPECT_EQ(RequestId::unsolicited().value(), 0u);
}

}  // namespace
}  // namespace moxell::bluetooth
