#pragma once

// BluezPeripheral: one BlueZ device (org.bluez.Device1) as the Peripheral of a BluezCentral.
//
// A thin handle: its state (link, attribute table, pending requests) lives in its central, under
// the central's mutex, and every request is posted on the central's queue (BluezCentral.h holds
// the behaviour). It holds its central weakly; once the central is gone every request is
// answered with PlatformError::notConnected() on the same queue. Any thread.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/SerialQueue.h"
#include "platform/bluetooth/Peripheral.h"

namespace moxell::bluetooth::bluez {

class BluezCentral;

class BluezPeripheral final : public Peripheral, public std::enable_shared_from_this<BluezPeripheral> {
 public:
  struct PassKey {
   private:
    friend class BluezCentral;
    PassKey() = default;
  };

  BluezPeripheral(PassKey, std::weak_ptr<BluezCentral> central, PeripheralId id, async::SerialQueue queue);

  PeripheralId identifier() const override { return id_; }
  std::optional<std::string> name() const override;
  void setDelegate(std::weak_ptr<PeripheralDelegate> delegate) override;

  void discoverServices(const std::optional<std::vector<Uuid>>& filter, RequestId id) override;
  void discoverCharacteristics(const Service& service, RequestId id) override;
  std::vector<Service> services() const override;

  void readValue(const Characteristic& characteristic, RequestId id) override;
  void writeValue(const Characteristic& characteristic, std::span<const std::uint8_t> value, WriteType type,
                  RequestId id) override;
  void setNotifyValue(bool enable, const Characteristic& characteristic, RequestId id) override;
  std::size_t maximumWriteValueLength(WriteType type) const override;

  // The delegate now (looked up by each callback as it runs).
  std::shared_ptr<PeripheralDelegate> delegate() const;

 private:

  const std::weak_ptr<BluezCentral> central_;
  const PeripheralId id_;
  const async::SerialQueue queue_;
  mutable std::mutex mutex_;
  std::weak_ptr<PeripheralDelegate> delegate_;
};

}  // namespace moxell::bluetooth::bluez
