#pragma once

// CoreBluetoothTransport: the kit's Transport on the platform's central-role Bluetooth interface
// (platform/bluetooth), and the delegate of its central manager.
//
//   auto radio = sim::SimulatedCentral::create();          // or the Linux backend
//   std::shared_ptr<Transport> transport = CoreBluetoothTransport::create(radio->managerFactory());
//
// Construction: create() makes the serial queue (on Runtime::current()) on which every callback
// of the central manager and of its peripherals, every scan start and stop and every time-out of
// the transport and its connections runs, then the central manager from `makeCentral`, with this
// transport as its (weakly held) delegate. The manager then reports the adapter state.
//
// bluetoothState(): a new stream: whether the adapter is powered on, false until the first
// report, then one value per state report (equal values included).
//
// scan(): a new, independent stream of DiscoveredDevice (unbounded). Every advertisement whose
// local name (else the peripheral's own name) yields a DeviceModel reaches every live scan
// stream, repeats included; id is the peripheral identifier's 36-character upper-case text.
// Scanning runs while at least one scan stream lives and the adapter is powered on: it starts
// when a stream is made with the adapter on and at every powered-on report while streams live,
// and stops when the last stream ends. The transport never finishes a scan stream; it ends when
// its consumer stops listening. Power-off changes nothing but bluetoothState() here: the stack
// stops scanning by itself and reports a disconnection for every link.
//
// connect(id): waits for a usable adapter, connects (15 s) and discovers the profile (15 s per
// step); the connection is registered from the moment the stack is asked to connect until the
// stack reports its disconnection. Fails with moxell::Error holding
//   bluetoothOff                       adapter unsupported or powered off (at once, or while waiting)
//   missingPermission                  application not authorised (at once, or while waiting)
//   timeout("bluetooth power on")      adapter not usable 15 s after the wait began
//   notConnected                       id is no UUID text, or the stack knows no such peripheral,
//                                      or a required characteristic is missing
//   timeout("connect")                 no answer to the connect within 15 s
//   mapBleError(error, "connect")      the stack reports the failure (or a disconnection) with an
//                                      error; disconnected("connect failed") or
//                                      disconnected("disconnected during connect") without one
//   the discovery errors of PeripheralConnection
// After a failure once the stack was asked to connect, that connect is cancelled (a newer connect
// of the same id keeps its link) and its registrations are gone. A cancelled calling task only
// affects the wait for the adapter (the first of its two racing children to end decides); the
// connect and discovery time-outs bound the rest.
//
// Reports are matched to the connect they answer: a report about an earlier connect of the same
// headset (a stale disconnection after a failed connect, say) leaves a newer connect's
// registrations alone, and one connect's clean-up never removes another's.
//
// Destroying the transport releases its fields only: no link is cancelled, no connect failed.
//
// Threads: every member may be called from any thread or task. The mutex guards the scan
// subscribers and the two connect tables, is held only to read or change them, and never while a
// stream is fed, a block is queued, a pending is completed or the stack is called.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "ble/Pending.h"
#include "ble/PeripheralConnection.h"
#include "core/support/CurrentValue.h"
#include "core/support/DeviceId.h"
#include "core/support/DiscoveredDevice.h"
#include "core/support/GattConnection.h"
#include "core/support/Transport.h"
#include "platform/async/AsyncStream.h"
#include "platform/async/SerialQueue.h"
#include "platform/async/Task.h"
#include "platform/bluetooth/CentralManager.h"
#include "platform/bluetooth/CentralManagerDelegate.h"
#include "platform/bluetooth/PeripheralId.h"
#include "platform/bluetooth/RequestId.h"

namespace moxell {

class CoreBluetoothTransport final : public Transport,
                                     public bluetooth::CentralManagerDelegate,
                                     public std::enable_shared_from_this<CoreBluetoothTransport> {
 public:
  // Time limits, in nanoseconds of the runtime's clock.
  static constexpr std::uint64_t kPowerOnTimeoutNs = 15'000'000'000;
  static constexpr std::uint64_t kConnectTimeoutNs = 15'000'000'000;

  static std::shared_ptr<CoreBluetoothTransport> create(const bluetooth::CentralManagerFactory& makeCentral);

  // Transport.
  async::AsyncStream<DiscoveredDevice> scan() override;
  async::AsyncStream<bool> bluetoothState() override;
  async::Task<std::shared_ptr<GattConnection>> connect(DeviceId id) override;

  // CentralManagerDelegate: called by the stack on the transport's queue.
  void didUpdateState(bluetooth::ManagerState state) override;
  void didDiscover(const std::shared_ptr<bluetooth::Peripheral>& peripheral,
                   const bluetooth::AdvertisementData& advertisement, std::int64_t rssi) override;
  void didConnect(const std::shared_ptr<bluetooth::Peripheral>& peripheral, bluetooth::RequestId requestId) override;
  void didFailToConnect(const std::shared_ptr<bluetooth::Peripheral>& peripheral, bluetooth::RequestId requestId,
                        const std::optional<bluetooth::PlatformError>& error) override;
  void didDisconnect(const std::shared_ptr<bluetooth::Peripheral>& peripheral, bluetooth::RequestId requestId,
                     const std::optional<bluetooth::PlatformError>& error) override;

  // Diagnostics and tests: the registrations held for a peripheral.
  bool hasConnection(const bluetooth::PeripheralId& id) const;
  bool hasPendingConnect(const bluetooth::PeripheralId& id) const;

 private:
  // A connect in progress, and the request its reports carry.
  struct ConnectAttempt {
    std::shared_ptr<Pending<>> pending;
    bluetooth::RequestId request;
  };

  CoreBluetoothTransport();

  static async::Task<std::shared_ptr<GattConnection>> connectOn(std::shared_ptr<CoreBluetoothTransport> self,
                                                                DeviceId id);
  async::Task<void> waitForPoweredOn();
  async::Task<void> watchAdapter();
  // Cancels the failed connect and removes its own registrations; those of a newer connect of
  // the same peripheral stay.
  void cleanUpFailedConnect(const bluetooth::PeripheralId& id, const std::shared_ptr<PeripheralConnection>& connection,
                            const std::shared_ptr<Pending<>>& pending);
  // The queued scan blocks: each decides from the scan subscribers as they are when it runs.
  void startScanIfWanted();
  void stopScanIfUnwanted();
  void removeScanSubscriber(std::uint64_t key);

  const async::SerialQueue queue_;
  const std::shared_ptr<CurrentValue<bool>> adapterOn_;
  // Set once by create(), before the transport is handed out; never changed afterwards.
  std::shared_ptr<bluetooth::CentralManager> central_;

  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, async::StreamFeeder<DiscoveredDevice>> scanContinuations_;
  std::uint64_t nextScanKey_ = 0;
  std::unordered_map<bluetooth::PeripheralId, ConnectAttempt> connectPending_;
  // Each connection knows the connect request whose link it uses (its connectRequest_).
  std::unordered_map<bluetooth::PeripheralId, std::shared_ptr<PeripheralConnection>> connections_;
};

}  // namespace moxell
