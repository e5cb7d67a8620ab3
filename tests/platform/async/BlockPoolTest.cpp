#include "platform/async/BlockPool.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace moxell::async::detail {
namespace {

// A live block filled with a byte of its own, so that two blocks handed out over each other,
// or a block shorter than asked for, show as a changed byte.
struct Filled {
  std::uint8_t* at;
  std::size_t size;
  std::uint8_t mark;
};

Filled take(std::size_t size, std::uint8_t mark) {
  auto* at = static_cast<std::uint8_t*>(allocateBlock(size));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(at) % alignof(std::max_align_t), 0u);
  std::memset(at, mark, size);
  return {at, size, mark};
}

bool intact(const Filled& f) {
  for (std::size_t i = 0; i < f.size; ++i) {
    if (f.at[i] != f.mark) return false;
  }
  return true;
}

// Sizes at the edges of the size classes and of the pooled range.
constexpr std::size_t kSizes[] = {0, 1, 63, 64, 65, 127, 128, 500, 1023, 1024, 1025, 4096};

TEST(BlockPoolTest, LiveBlocksNeverOverlapAndHoldTheirWholeSize) {
  for (std::size_t size : kSizes) {
    SCOPED_TRACE(size);
    std::vector<Filled> live;
    // More than a thread keeps, so that batches go to the shared list and come back.
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < 300; ++i) live.push_back(take(size, static_cast<std::uint8_t>(live.size())));
      for (const Filled& f : live) ASSERT_TRUE(intact(f));
      // Free every other block, then take as many again: freed blocks come back while the
      // others are still live.
      std::vector<Filled> kept;
      for (std::size_t i = 0; i < live.size(); ++i) {
        if (i % 2 == 0) {
          freeBlock(live[i].at, live[i].size);
        } else {
          kept.push_back(live[i]);
        }
      }
      live = kept;
    }
    for (const Filled& f : live) {
      ASSERT_TRUE(intact(f));
      freeBlock(f.at, f.size);
    }
  }
}

// Blocks made on one thread and freed on another (the pattern of spawned tasks) come back to
// the making thread through the shared list; a thread that ends hands its spare blocks on.
TEST(BlockPoolTest, BlocksFreedOnOtherThreadsAreReusedWithoutOverlap) {
  constexpr int kBlocks = 5000;
  constexpr std::size_t kSize = 200;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    std::vector<Filled> made;
    for (int i = 0; i < kBlocks; ++i) made.push_back(take(kSize, static_cast<std::uint8_t>(i)));
    std::vector<std::thread> freers;
    std::atomic<int> damaged{0};
    for (int t = 0; t < 4; ++t) {
      freers.emplace_back([&made, &damaged, t] {
        for (int i = t; i < kBlocks; i += 4) {
          if (!intact(made[static_cast<std::size_t>(i)])) damaged.fetch_add(1);
          freeBlock(made[static_cast<std::size_t>(i)].at, kSize);
        }
      });
    }
    for (std::thread& f : freers) f.join();
    EXPECT_EQ(damaged.load(), 0);
  }
}

TEST(BlockPoolTest, PooledSharedObjectsAreDestroyedOnce) {
  struct Counted {
    explicit Counted(int* destroyed) : destroyed(destroyed) {}
    ~Counted() { ++*destroyed; }
    int* destroyed;
  };
  int destroyed = 0;
  {
    std::shared_ptr<Counted> a = makePooledShared<Counted>(&destroyed);
    std::weak_ptr<Counted> weak = a;
    std::shared_ptr<Counted> b = a;
    a.reset();
    EXPECT_EQ(destroyed, 0);
    b.reset();
    EXPECT_EQ(destroyed, 1);
    EXPECT_TRUE(weak.expired());
  }
  EXPECT_EQ(destroyed, 1);
}

// After a peak the pool keeps a bounded reserve of spare blocks, all classes together, and hands
// the rest back to the C library: four classes of 24 MiB each, freed, leave at most 32 MiB (and
// a thread's cache of each class) in use by the pool. Measured through the C library's count of
// the bytes it has handed out, which no other thread changes meanwhile.
TEST(BlockPoolTest, AfterAPeakOnlyABoundedReserveStaysInUse) {
  constexpr std::size_t kClassSizes[] = {64, 256, 512, 1024};
  constexpr std::size_t kBytesPerClass = std::size_t{24} << 20;
  constexpr std::size_t kReserve = std::size_t{32} << 20;
  constexpr std::size_t kCaches = 4 * 128 * 1024;  // a thread's cache of each class
  // The C library counts the header of each block too: up to a quarter of a 64-byte one.
  constexpr std::size_t kHeaders = kReserve / 4;
  const std::size_t before = mallinfo2().uordblks;
  std::vector<std::pair<void*, std::size_t>> live;
  for (std::size_t size : kClassSizes) {
    for (std::size_t i = 0; i < kBytesPerClass / size; ++i) live.emplace_back(allocateBlock(size), size);
  }
  const std::size_t peak = mallinfo2().uordblks;
  if (peak < before + 4 * kBytesPerClass) {
    GTEST_SKIP() << "the C library's allocator does not count the pool's blocks here";
  }
  for (const auto& [block, size] : live) freeBlock(block, size);
  live.clear();
  live.shrink_to_fit();
  const std::size_t after = mallinfo2().uordblks;
  EXPECT_LE(after, before + kReserve + kHeaders + kCaches)
      << "in use by the pool after the peak: " << (after - before) / 1024 << " KiB";
}

}  // namespace
}  // namespace moxell::async::detail
