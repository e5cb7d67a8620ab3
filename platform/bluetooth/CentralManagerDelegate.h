#pragma once

// CentralManagerDelegate: receives the reports of a central manager (adapter state,
// advertisements, connection reports).
//
// Held weakly by the manager and looked up when a callback runs: a delegate that is gone receives
// nothing. Every callback runs on the manager's SerialQueue, one at a time, in the stack's order,
// never inline from a request (CentralManager.h).
//
// Connection reports carry the RequestId of the connect(peripheral, id) whose link they report:
// - didConnect: that connect succeeded; the link is up. A connect of a peripheral that is already
//   connected succeeds at once, and the link then belongs to the newer connect.
// - didFailToConnect: that connect failed; `error` when the stack gives a reason.
// - didDisconnect: the link of that connect ended, or the connect was abandoned before it
//   succeeded (cancelPeripheralConnection of that connect, power-off, link loss while
//   connecting). `error` is
//   absent after cancelPeripheralConnection, else the reason when the stack gives one.
//   Requests of the peripheral still waiting for their answers get none: this report ends them.
// Each connect gets exactly one of didConnect and didFailToConnect, or a didDisconnect instead
// of both; after didConnect, at most one didDisconnect follows.

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/bluetooth/AdvertisementData.h"
#include "platform/bluetooth/ManagerState.h"
#include "platform/bluetooth/PlatformError.h"
#include "platform/bluetooth/RequestId.h"

namespace moxell::bluetooth {

class Peripheral;

class CentralManagerDelegate {
 public:
  virtual ~CentralManagerDelegate() = default;

  // The adapter state changed to `state` (also the first report after creation, and repeated
  // reports of one state). CentralManager::state() may already be further on.
  virtual void didUpdateState(ManagerState state) = 0;
  // One advertisement while this manager scans. `rssi` in dBm. Repeated advertisements of one
  // peripheral are all reported.
  virtual void didDiscover(const std::shared_ptr<Peripheral>& peripheral, const AdvertisementData& advertisement,
                           std::int64_t rssi) = 0;
  virtual void didConnect(const std::shared_ptr<Peripheral>& peripheral, RequestId requestId) = 0;
  virtual void didFailToConnect(const std::shared_ptr<Peripheral>& peripheral, RequestId requestId,
                                const std::optional<PlatformError>& error) = 0;
  virtual void didDisconnect(const std::shared_ptr<Peripheral>& peripheral, RequestId requestId,
                             const std::optional<PlatformError>& error) = 0;

 protected:
  CentralManagerDelegate() = default;
  CentralManagerDelegate(const CentralManagerDelegate&) = default;
  CentralManagerDelegate& operator=(const CentralManagerDelegate&) = default;
};

}  // namespace moxell::bluetooth
