#pragma once

// CentralManager: the central role of the platform's Bluetooth stack, as the kit's transport
// uses it: adapter state and authorisation, scanning, known peripherals, connecting.
//
// A backend gives its managers through a CentralManagerFactory: the transport calls it once with
// its delegate (held weakly) and its SerialQueue. The manager then reports its adapter state with
// didUpdateState (posted), and every later report and answer of it and of its peripherals.
//
// Threading contract (every backend, every member of CentralManager and Peripheral):
// - Requests and getters may be called from any thread or task, concurrently, and never wait for
//   the radio: a request only queues work and returns.
// - Every callback (CentralManagerDelegate, PeripheralDelegate) is posted on the SerialQueue
//   given to the factory, never run inline from a request, also when the answer is known at
//   once. Callbacks run in the stack's order; an answer always runs after the request call that
//   caused it has been made (it may run before that call returns, on a thread pool).
// - Each request gets exactly one answer, or, for a peripheral's request, a didDisconnect of its
//   peripheral instead (Peripheral.h, CentralManagerDelegate.h).
// - A request on a peripheral that is not connected is answered at once with
//   PlatformError::notConnected() (stack domain, code 3).
// - Leaving poweredOn reports a didDisconnect for every connected or connecting peripheral of
//   this manager, then didUpdateState with the new state. Scanning stops with it (isScanning()
//   false); it does not resume by itself.
// - No lock of the backend is held while a callback runs; a callback may call any member.
//
// Members:
// - state(): the adapter state now (may be ahead of the reports already delivered).
// - authorization(): the application's authorisation now (also applicationAuthorization()).
// - isScanning(): whether this manager's own scan runs (another application's scan does not
//   count).
// - scanForPeripherals(services): starts or restarts this manager's scan; every advertisement
//   from then on (of a peripheral advertising one of `services`, or any when absent) is reported
//   by didDiscover, repeated advertisements included. Ignored unless poweredOn.
// - stopScan(): stops it; no didDiscover starts after stopScan has returned, also none that was
//   posted before. Ignored when not scanning.
// - retrievePeripherals(ids): the peripherals among `ids` that the stack knows (seen by a scan,
//   or known to the system), in the order of `ids`; unknown ids are left out. Synchronous.
// - connect(peripheral, id): asks for a link; answered by didConnect, didFailToConnect or
//   didDisconnect carrying `id`. No time-out of its own: a connect waits until it succeeds,
//   fails or is cancelled. Not poweredOn: answered with didFailToConnect (not connected).
// - cancelPeripheralConnection(peripheral, connectId): ends the link of the connect `connectId`,
//   or abandons that connect while it is in progress; reported by didDisconnect (no error)
//   carrying `connectId`. Nothing happens when the peripheral's link or connect in progress
//   belongs to another connect (a newer connect of the same peripheral keeps its link), or when
//   the peripheral is neither connected nor connecting. When several connects of the peripheral
//   are in progress, only `connectId` is abandoned; the attempt goes on for the others.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/async/SerialQueue.h"
#include "platform/bluetooth/Authorization.h"
#include "platform/bluetooth/CentralManagerDelegate.h"
#include "platform/bluetooth/ManagerState.h"
#include "platform/bluetooth/Peripheral.h"
#include "platform/bluetooth/PeripheralId.h"
#include "platform/bluetooth/RequestId.h"
#include "platform/bluetooth/Uuid.h"

namespace moxell::bluetooth {

class CentralManager {
 public:
  CentralManager(const CentralManager&) = delete;
  CentralManager& operator=(const CentralManager&) = delete;
  virtual ~CentralManager() = default;

  virtual ManagerState state() const = 0;
  virtual Authorization authorization() const = 0;
  virtual bool isScanning() const = 0;

  virtual void scanForPeripherals(const std::optional<std::vector<Uuid>>& services) = 0;
  virtual void stopScan() = 0;
  virtual std::vector<std::shared_ptr<Peripheral>> retrievePeripherals(std::span<const PeripheralId> ids) = 0;
  virtual void connect(const std::shared_ptr<Peripheral>& peripheral, RequestId id) = 0;
  virtual void cancelPeripheralConnection(const std::shared_ptr<Peripheral>& peripheral, RequestId connectId) = 0;

 protected:
  CentralManager() = default;
};

// Makes a central manager reporting to `delegate` on `queue`. Backends hand these out
// (SimulatedCentral::managerFactory(), the BlueZ backend's factory); the transport takes one.
using CentralManagerFactory = std::function<std::shared_ptr<CentralManager>(
    std::weak_ptr<CentralManagerDelegate> delegate, async::SerialQueue queue)>;

}  // namespace moxell::bluetooth
