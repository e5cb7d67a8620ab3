#pragma once

// Service: one primary service of a peripheral, as discovery found it.
//
// uuid: its identifier. handle: the attribute handle of its declaration, unique within its
// peripheral; discoverCharacteristics addresses the service by it. characteristics: in the
// peripheral's order; empty until discoverCharacteristics of this service has been answered.
// A snapshot value (Peripheral::services() gives a fresh one). Equality: all fields.

#include <cstdint>
#include <utility>
#include <vector>

#include "platform/bluetooth/Characteristic.h"
#include "platform/bluetooth/Uuid.h"

namespace moxell::bluetooth {

class Service {
 public:
  Service(Uuid uuid, std::uint16_t handle, std::vector<Characteristic> characteristics = {})
      : uuid_(uuid), handle_(handle), characteristics_(std::move(characteristics)) {}

  const Uuid& uuid() const { return uuid_; }
  std::uint16_t handle() const { return handle_; }
  const std::vector<Characteristic>& characteristics() const { return characteristics_; }

  friend bool operator==(const Service&, const Service&) = default;

 private:
  Uuid uuid_;
  std::uint16_t handle_;
  std::vector<Characteristic> characteristics_;
};

}  // namespace moxell::bluetooth
