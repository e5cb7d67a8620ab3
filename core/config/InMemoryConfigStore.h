#pragma once

// InMemoryConfigStore: remembers configurations for the life of the object.
//
// One entry per headset (DeviceId equality: canonical equivalence of the identifier text). A
// new store is empty; two stores are independent; everything is forgotten when the store is
// destroyed.
//
// Thread safety: load() and save() may be called from any thread or task, concurrently; each
// holds the store's mutex for the look-up or store alone, so each is atomic, and of two
// concurrent saves for one headset the one that takes the mutex last wins.

#include <mutex>
#include <optional>
#include <unordered_map>

#include "core/support/ConfigStore.h"
#include "core/support/DeviceId.h"
#include "protocol/DeviceConfig.h"

namespace moxell {

class InMemoryConfigStore final : public ConfigStore {
 public:
  InMemoryConfigStore() = default;
  InMemoryConfigStore(const InMemoryConfigStore&) = delete;
  InMemoryConfigStore& operator=(const InMemoryConfigStore&) = delete;

  // A copy of the headset's entry; absent when there is none.
  std::optional<DeviceConfig> load(const DeviceId& id) override;
  // Stores the configuration for the headset, replacing any earlier one.
  void save(const DeviceId& id, const DeviceConfig& config) override;

 private:
  std::mutex lock_;  // guards byDevice_
  std::unordered_map<DeviceId, DeviceConfig> byDevice_;
};

}  // namespace moxell
