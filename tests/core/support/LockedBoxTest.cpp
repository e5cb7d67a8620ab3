/*
 * Tests a value holder that can be read and replaced from several threads, then the process-wide
 * acknowledgement timeout kept in such a holder. The thread test makes a mixed value recognisable
 * by its content.
 */
#include "core/support/LockedBox.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace moxell {
namespace {

TEST(LockedBoxTest, ReadsTheLastWrite) {
  LockedBox<std::string> box("first");
  EXPECT_EQ(box.value(), "first");
  box.setValue("second");
  EXPECT_EQ(box.value(), "second");
}

TEST(LockedBoxTest, OldValueIsReleasedOnReplacement) {
  auto tracked = std::make_shared<int>(1);
  std::weak_ptr<int> weak = tracked;
  // The pointer is moved in, leaving the box as sole owner; a copy kept here would stop the weak
  // pointer from expiring.
  LockedBox<std::shared_ptr<int>> box(std::move(tracked));
  box.setValue(nullptr);
  EXPECT_TRUE(weak.expired());
}

TEST(LockedBoxTest, ConcurrentReadersSeeWholeValues) {
  // Every value written is a string of one repeated letter; a torn read would mix letters.
  LockedBox<std::string> box(std::string(64, 'a'));
  std::vector<std::thread> threads;
  // Two writers store 64 times b or 64 times c while this thread reads.
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&box, w] {
      for (int i = 0; i < 2000; ++i) box.setValue(std::string(64, static_cast<char>('b' + w)));
    });
  }
  bool torn = false;
  for (int i = 0; i < 2000; ++i) {
    const std::string v = box.value();
    if (v != std::string(64, v[0])) torn = true;
  }
  // The threads use the box by reference, so they must finish before it is destroyed.
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(torn);
}

TEST(OtaAckTimeoutTest, IsTenSecondsUntilWrittenAndProcessWide) {
  EXPECT_EQ(otaAckTimeoutNs().value(), 10'000'000'000u);
  EXPECT_EQ(&otaAckTimeoutNs(), &otaAckTimeoutNs());
  otaAckTimeoutNs().setValue(5);
  EXPECT_EQ(otaAckTimeoutNs().value(), 5u);
  // Restores the default, because the holder is shared by the whole process and later tests would
  // otherwise run with 5 ns.
  otaAckTimeoutNs().setValue(10'000'000'000u);
}

}  // namespace
}  // namespace moxell
