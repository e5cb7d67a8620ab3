#pragma once

// SimulatedPeripheral: one hosted headset as a SimulatedCentralManager knows it. It implements
// bluetooth::Peripheral as that header and SimulatedCentral.h describe: its requests go to the
// headset's link when this manager holds it, and are answered with "not connected" otherwise.
//
// Thread safety: every member may be called from any thread. The delegate is read when each
// callback runs.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/bluetooth/Peripheral.h"
#include "platform/bluetooth/PeripheralDelegate.h"
#include "platform/bluetooth/PeripheralId.h"

namespace moxell::sim {

class SimulatedCentral;

class SimulatedPeripheral final : public bluetooth::Peripheral {
 public:
  // Made by SimulatedCentralManager.
  SimulatedPeripheral(std::shared_ptr<SimulatedCentral> central, std::uint64_t manager, bluetooth::PeripheralId id);

  bluetooth::PeripheralId identifier() const override { return id_; }
  std::optional<std::string> name() const override;
  void setDelegate(std::weak_ptr<bluetooth::PeripheralDelegate> delegate) override;

  void discoverServices(const std::optional<std::vector<bluetooth::Uuid>>& filter, bluetooth::RequestId id) override;
  void discoverCharacteristics(const bluetooth::Service& service, bluetooth::RequestId id) override;
  std::vector<bluetooth::Service> services() const override;

  void readValue(const bluetooth::Characteristic& characteristic, bluetooth::RequestId id) override;
  void writeValue(const bluetooth::Characteristic& characteristic, std::span<const std::uint8_t> value,
                  bluetooth::WriteType type, bluetooth::RequestId id) override;
  void setNotifyValue(bool enable, const bluetooth::Characteristic& characteristic, bluetooth::RequestId id) override;
  std::size_t maximumWriteValueLength(bluetooth::WriteType type) const override;

  // The delegate now; empty when none is set or it is gone.
  std::shared_ptr<bluetooth::PeripheralDelegate> delegate() const;

 private:
  const std::shared_ptr<SimulatedCentral> central_;
  const std::uint64_t manager_;
  const bluetooth::PeripheralId id_;

  mutable std::mutex mutex_;
  std::weak_ptr<bluetooth::PeripheralDelegate> delegate_;
};

}  // namespace moxell::sim
