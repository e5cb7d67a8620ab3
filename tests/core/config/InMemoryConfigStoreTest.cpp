/*
 * Saves and loads sample zenta configurations that differ in sample rate, so a mixed-up entry
 * shows as a wrong rate. The first three tests pin down what counts as the same key and that
 * separate store objects share nothing. The last one saves from several threads and reads
 * everything back once they have joined.
 */
#include "core/config/InMemoryConfigStore.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/support/DeviceId.h"
#include "protocol/DeviceConfig.h"
#include "protocol/DeviceModel.h"
#include "protocol/ImpedanceMode.h"

namespace moxell {
namespace {

DeviceConfig zentaAt(std::int64_t srate) {
  const DeviceConfig base = DeviceModel::zenta.defaultConfig();
  return DeviceConfig(base.model(), base.channels(), base.gain(), base.bias(), base.active(),
                      srate, ImpedanceMode::off);
}

TEST(InMemoryConfigStoreTest, RemembersTheLastSavePerHeadset) {
  InMemoryConfigStore store;
  const DeviceId id("6F2A1C3E-0B7D-4E55-9A61-2F0C8D4B7E19");
  EXPECT_EQ(store.load(id), std::nullopt);

  store.save(id, zentaAt(500));
  EXPECT_EQ(store.load(id), zentaAt(500));
  store.save(id, zentaAt(1000));
  EXPECT_EQ(store.load(id), zentaAt(1000));
  // The same identifier in lower case is another key, so letter case must not be folded.
  EXPECT_EQ(store.load(DeviceId("6f2a1c3e-0b7d-4e55-9a61-2f0c8d4b7e19")), std::nullopt);
}

TEST(InMemoryConfigStoreTest, StoresAreIndependent) {
  InMemoryConfigStore first;
  InMemoryConfigStore second;
  first.save(DeviceId("a"), zentaAt(250));
  EXPECT_EQ(second.load(DeviceId("a")), std::nullopt);
}

TEST(InMemoryConfigStoreTest, CanonicallyEqualIdentifiersShareAnEntry) {
  InMemoryConfigStore store;
  store.save(DeviceId("caf\xC3\xA9"), zentaAt(2000));  // "é" precomposed
  // Here the accent is a separate combining character, so the bytes differ from the saved key and
  // a bytewise comparison would miss the entry.
  EXPECT_EQ(store.load(DeviceId("cafe\xCC\x81")), zentaAt(2000));
}

TEST(InMemoryConfigStoreTest, ConcurrentSavesOfManyHeadsetsAllLand) {
  constexpr int kThreads = 8;
  constexpr int kHeadsetsPerThread = 50;
  InMemoryConfigStore store;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&store, t] {
      for (int h = 0; h < kHeadsetsPerThread; ++h) {
        // Thread and headset number together make the key unique, giving 8 * 50 = 400 entries with
        // no two threads writing the same one.
        const DeviceId id("dev-" + std::to_string(t) + "-" + std::to_string(h));
        store.save(id, zentaAt(h % 2 == 0 ? 500 : 1000));
        // A failed ASSERT returns from this lambda alone, so it ends one thread's saves and not
        // the test.
        ASSERT_TRUE(store.load(id).has_value());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int h = 0; h < kHeadsetsPerThread; ++h) {
      const DeviceId id("dev-" + std::to_string(t) + "-" + std::to_string(h));
      EXPECT_EQ(store.load(id), zentaAt(h % 2 == 0 ? 500 : 1000)) << id.value();
    }
  }
}

}  // namespace
}  // namespace moxell
