#pragma once

// ConfigStore: where the kit remembers each headset's configuration.
//
// The host hands a store to the client; the kit offers an in-memory one and one on the per-user
// preferences, and any other implementation may take their place. Bring-up loads the stored
// configuration (the session still checks it against the headset) and saves the configuration it
// wrote; configure() saves what it wrote.
//
// Both members are synchronous, never wait for the radio and never fail: load() gives nothing
// when nothing usable is stored, and a failure to save is not reported. They may be called from
// any thread or task, concurrently: a store guards its own state.

#include <optional>

#include "core/support/DeviceId.h"
#include "protocol/DeviceConfig.h"

namespace moxell {

class ConfigStore {
 public:
  virtual ~ConfigStore() = default;

  virtual std::optional<DeviceConfig> load(const DeviceId& id) = 0;
  virtual void save(const DeviceId& id, const DeviceConfig& config) = 0;

 protected:
  ConfigStore() = default;
  ConfigStore(const ConfigStore&) = default;
  ConfigStore& operator=(const ConfigStore&) = default;
};

}  // namespace moxell
