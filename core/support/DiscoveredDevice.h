#pragma once

// DiscoveredDevice: one scan result, produced by the transport's scan and handed back by the host
// to the client's connect.
//
// A plain value fixed at creation; it has no equality (two advertisements of one headset differ in
// their signal strength).

#include <cstdint>
#include <string>
#include <utility>

#include "core/support/DeviceId.h"
#include "protocol/DeviceModel.h"

namespace moxell {

class DiscoveredDevice {
 public:
  DiscoveredDevice(DeviceId id, std::string name, DeviceModel model, std::int64_t rssi)
      : id_(std::move(id)), name_(std::move(name)), model_(model), rssi_(rssi) {}

  // The headset's identity.
  const DeviceId& id() const { return id_; }
  // The advertised local name.
  const std::string& name() const { return name_; }
  // The model recognised from the name.
  DeviceModel model() const { return model_; }
  // Received signal strength reported with the advertisement, in dBm.
  std::int64_t rssi() const { return rssi_; }

 private:
  DeviceId id_;
  std::string name_;
  DeviceModel model_;
  std::int64_t rssi_;
};

}  // namespace moxell
