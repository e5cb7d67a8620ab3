#pragma once

// Peripheral: one remote device as a central manager knows it, and the requests to its
// attribute table.
//
// Obtained from CentralManager (didDiscover, retrievePeripherals), held by std::shared_ptr; a
// manager hands out one object per PeripheralId for its whole life, so the same peripheral
// compares equal by pointer. The threading contract of CentralManager.h applies to every member:
// any thread, never waits for the radio, every answer posted on the manager's SerialQueue.
//
// Requests. Each takes the RequestId that its answer will carry (draw it with RequestId::next()
// first). While the peripheral is connected, requests go to it one ATT request at a time in the
// order they were made, and their answers come back in that order, notifications interleaved.
// Each request gets exactly one answer, or none when its peripheral disconnects first (the
// central's didDisconnect is then the end of every request still waiting). A request while the
// peripheral is not connected is answered at once (posted, never inline) with
// PlatformError::notConnected() (stack domain, code 3). A characteristic or service that is not
// in the peripheral's current table is answered with an ATT invalidHandle error.
// - discoverServices(filter, id): finds the primary services (those whose uuid is in `filter`,
//   or all when it is absent); answered by didDiscoverServices.
// - discoverCharacteristics(service, id): finds every characteristic of `service`; answered by
//   didDiscoverCharacteristics.
// - readValue(c, id): answered by didUpdateValue with the value, or with an error and no bytes.
// - writeValue(c, bytes, type, id): withResponse is answered by didWriteValue; withoutResponse is
//   sent in order with the others and never answered (`id` is then unused).
// - setNotifyValue(enable, c, id): switches notifications of `c` on or off at the peripheral;
//   answered by didUpdateNotificationState. While on, each notification arrives as
//   didUpdateValue with RequestId::unsolicited().
//
// Getters:
// - identifier(): fixed. name(): the peripheral's own (GAP) name, when known.
// - services(): the services found so far, in the peripheral's order, each with the
//   characteristics found so far; empty before discovery and after a disconnection.
// - maximumWriteValueLength(type): the largest value one write of that type carries (ATT MTU
//   less 3 on the current link; 20 when not connected).
// - setDelegate(weak): replaces the delegate; callbacks that run afterwards go to the new one.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/bluetooth/Characteristic.h"
#include "platform/bluetooth/PeripheralDelegate.h"
#include "platform/bluetooth/PeripheralId.h"
#include "platform/bluetooth/RequestId.h"
#include "platform/bluetooth/Service.h"
#include "platform/bluetooth/Uuid.h"
#include "platform/bluetooth/WriteType.h"

namespace moxell::bluetooth {

class Peripheral {
 public:
  Peripheral(const Peripheral&) = delete;
  Peripheral& operator=(const Peripheral&) = delete;
  virtual ~Peripheral() = default;

  virtual PeripheralId identifier() const = 0;
  virtual std::optional<std::string> name() const = 0;
  virtual void setDelegate(std::weak_ptr<PeripheralDelegate> delegate) = 0;

  virtual void discoverServices(const std::optional<std::vector<Uuid>>& filter, RequestId id) = 0;
  virtual void discoverCharacteristics(const Service& service, RequestId id) = 0;
  virtual std::vector<Service> services() const = 0;

  virtual void readValue(const Characteristic& characteristic, RequestId id) = 0;
  virtual void writeValue(const Characteristic& characteristic, std::span<const std::uint8_t> value, WriteType type,
                          RequestId id) = 0;
  virtual void setNotifyValue(bool enable, const Characteristic& characteristic, RequestId id) = 0;
  virtual std::size_t maximumWriteValueLength(WriteType type) const = 0;

 protected:
  Peripheral() = default;
};

}  // namespace moxell::bluetooth
