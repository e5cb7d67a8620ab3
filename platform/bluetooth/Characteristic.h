#pragma once

// Characteristic: one characteristic of a peripheral's attribute table, as discovery found it.
//
// uuid: its identifier (compared on 128 bits). properties: what it allows. handle: the
// attribute handle of its value, unique within its peripheral; requests address the
// characteristic by it, so two characteristics with the same uuid (in two services) stay apart.
// A snapshot value: copy it freely between threads; it stays valid as a request argument for as
// long as the peripheral keeps the attribute table it came from. Equality: all fields.

#include <cstdint>

#include "platform/bluetooth/CharacteristicProperties.h"
#include "platform/bluetooth/Uuid.h"

namespace moxell::bluetooth {

class Characteristic {
 public:
  Characteristic(Uuid uuid, CharacteristicProperties properties, std::uint16_t handle)
      : uuid_(uuid), properties_(properties), handle_(handle) {}

  const Uuid& uuid() const { return uuid_; }
  CharacteristicProperties properties() const { return properties_; }
  std::uint16_t handle() const { return handle_; }

  friend bool operator==(const Characteristic&, const Characteristic&) = default;

 private:
  Uuid uuid_;
  CharacteristicProperties properties_;
  std::uint16_t handle_;
};

}  // namespace moxell::bluetooth
