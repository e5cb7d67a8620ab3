#pragma once

// SimulatedCentralManager: a central manager of a SimulatedCentral (one per transport), made by
// SimulatedCentral::managerFactory(). It implements bluetooth::CentralManager as that header and
// SimulatedCentral.h describe, and posts every report of the radio on its queue to its delegate.
//
// It keeps its radio alive, and hands out one SimulatedPeripheral per hosted headset for its
// whole life. Destroying it releases the links it holds (their headsets stop seeing them); no
// report follows. Thread safety: every member may be called from any thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/async/SerialQueue.h"
#include "platform/bluetooth/AdvertisementData.h"
#include "platform/bluetooth/CentralManager.h"
#include "platform/bluetooth/CentralManagerDelegate.h"
#include "platform/bluetooth/PeripheralDelegate.h"
#include "platform/bluetooth/PeripheralId.h"
#include "platform/bluetooth/PlatformError.h"
#include "platform/bluetooth/RequestId.h"

namespace moxell::sim {

class SimulatedCentral;
class SimulatedPeripheral;

class SimulatedCentralManager final : public bluetooth::CentralManager,
                                      public std::enable_shared_from_this<SimulatedCentralManager> {
 public:
  // A peripheral callback: runs on the queue with the peripheral's delegate of that moment.
  using PeripheralCallback = std::move_only_function<void(bluetooth::PeripheralDelegate&, bluetooth::Peripheral&)>;

  // Use SimulatedCentral::managerFactory().
  SimulatedCentralManager(std::shared_ptr<SimulatedCentral> central,
                          std::weak_ptr<bluetooth::CentralManagerDelegate> delegate, async::SerialQueue queue);
  ~SimulatedCentralManager() override;

  bluetooth::ManagerState state() const override;
  bluetooth::Authorization authorization() const override;
  bool isScanning() const override;
  void scanForPeripherals(const std::optional<std::vector<bluetooth::Uuid>>& services) override;
  void stopScan() override;
  std::vector<std::shared_ptr<bluetooth::Peripheral>> retrievePeripherals(
      std::span<const bluetooth::PeripheralId> ids) override;
  void connect(const std::shared_ptr<bluetooth::Peripheral>& peripheral, bluetooth::RequestId id) override;
  void cancelPeripheralConnection(const std::shared_ptr<bluetooth::Peripheral>& peripheral,
                                  bluetooth::RequestId connectId) override;

 private:
  friend class SimulatedCentral;

  // Posts on queue_ (the radio calls these in its order; never under its mutex).
  void postState(bluetooth::ManagerState state);
  // Dropped on delivery unless scan `generation` of this manager is still running.
  void postDiscover(const bluetooth::PeripheralId& id, bluetooth::AdvertisementData advertisement,
                    std::int64_t rssi, std::uint64_t generation);
  void postConnect(const bluetooth::PeripheralId& id, bluetooth::RequestId requestId);
  void postFailToConnect(const bluetooth::PeripheralId& id, bluetooth::RequestId requestId,
                         std::optional<bluetooth::PlatformError> error);
  void postDisconnect(const bluetooth::PeripheralId& id, bluetooth::RequestId requestId,
                      std::optional<bluetooth::PlatformError> error);
  void postPeripheral(const bluetooth::PeripheralId& id, PeripheralCallback callback);

  // The manager's peripheral object for a hosted headset (made on first use).
  std::shared_ptr<SimulatedPeripheral> peripheralFor(const bluetooth::PeripheralId& id);
  // The id of a peripheral of this manager; a peripheral of another manager or backend is a
  // precondition failure.
  const bluetooth::PeripheralId& idOf(const std::shared_ptr<bluetooth::Peripheral>& peripheral) const;

  const std::shared_ptr<SimulatedCentral> central_;
  const std::weak_ptr<bluetooth::CentralManagerDelegate> delegate_;
  const async::SerialQueue queue_;
  std::uint64_t number_ = 0;  // set once by the factory, before the manager is handed out

  mutable std::mutex mutex_;
  std::map<bluetooth::PeripheralId, std::shared_ptr<SimulatedPeripheral>> peripherals_;
};

}  // namespace moxell::sim
