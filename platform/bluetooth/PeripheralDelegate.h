#pragma once

// PeripheralDelegate: receives the answers and notifications of one peripheral.
//
// A peripheral holds its delegate weakly (Peripheral::setDelegate) and looks it up when a
// callback runs: a delegate that is gone receives nothing, and the callback is dropped. Every
// callback runs on the SerialQueue given to the central manager, one at a time, never inline from
// a request, with the threading contract of CentralManager.h.
//
// `requestId` is the id of the request the callback answers (RequestId.h); notifications carry
// RequestId::unsolicited(). `error` is absent on success. On an error the other arguments are
// still those of the request (its characteristic or service; empty bytes for a read).

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/bluetooth/Characteristic.h"
#include "platform/bluetooth/PlatformError.h"
#include "platform/bluetooth/RequestId.h"
#include "platform/bluetooth/Service.h"

namespace moxell::bluetooth {

class Peripheral;

class PeripheralDelegate {
 public:
  virtual ~PeripheralDelegate() = default;

  // Answers discoverServices: peripheral.services() now holds the services found.
  virtual void didDiscoverServices(Peripheral& peripheral, RequestId requestId,
                                   const std::optional<PlatformError>& error) = 0;
  // Answers discoverCharacteristics of `service`: peripheral.services() now holds that service
  // with its characteristics.
  virtual void didDiscoverCharacteristics(Peripheral& peripheral, const Service& service, RequestId requestId,
                                          const std::optional<PlatformError>& error) = 0;
  // Answers readValue of `characteristic` with its value (requestId of the read), or delivers a
  // notification or indication of it (RequestId::unsolicited()).
  virtual void didUpdateValue(Peripheral& peripheral, const Characteristic& characteristic,
                              const std::vector<std::uint8_t>& value, RequestId requestId,
                              const std::optional<PlatformError>& error) = 0;
  // Answers writeValue with WriteType::withResponse (a write without response is not answered).
  virtual void didWriteValue(Peripheral& peripheral, const Characteristic& characteristic, RequestId requestId,
                             const std::optional<PlatformError>& error) = 0;
  // Answers setNotifyValue.
  virtual void didUpdateNotificationState(Peripheral& peripheral, const Characteristic& characteristic,
                                          RequestId requestId, const std::optional<PlatformError>& error) = 0;

 protected:
  PeripheralDelegate() = default;
  PeripheralDelegate(const PeripheralDelegate&) = default;
  PeripheralDelegate& operator=(const PeripheralDelegate&) = default;
};

}  // namespace moxell::bluetooth
