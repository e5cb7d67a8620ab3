/*
 * Copies configurations in and out of a mutex-guarded map, one per headset.
 */
#include "core/config/InMemoryConfigStore.h"

namespace moxell {

std::optional<DeviceConfig> InMemoryConfigStore::load(const DeviceId& id) {
  std::lock_guard guard(lock_);
  const auto found = byDevice_.find(id);
  if (found == byDevice_.end()) return std::nullopt;
  return found->second;
}

void InMemoryConfigStore::save(const DeviceId& id, const DeviceConfig& config) {
  std::lock_guard guard(lock_);
  // Unlike insert, this overwrites an entry already held for id.
  byDevice_.insert_or_assign(id, config);
}

}  // namespace moxell
