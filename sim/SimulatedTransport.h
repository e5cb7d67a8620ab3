#pragma once

// SimulatedTransport: a Transport over a set of HeadsetModels, handing out SimulatedConnections.
// The client tests run on it.
//
//   async::SimulatedRuntime sim(1);
//   auto transport = SimulatedTransport::create(sim);
//   auto piko = transport->addHeadset(HeadsetModel::create(DeviceModel::piko));
//   transport->addConnectFault(SimulatedTransport::Fault::fail(
//       FaultMatch::on(OperationKind::connect, piko->identifier()), MoxellError::timeout("connect")));
//   transport->setConnectionSetup([](SimulatedConnection& c) { c.setMtuAnswer(185); });
//
// - Identity: each headset's DeviceId is DeviceId(headset->identifier()).
// - scan(): a new stream per call. While Bluetooth is on it gives a DiscoveredDevice (identifier,
//   advertised name, the model recognised from the name, RSSI) for every hosted headset whose name
//   yields a DeviceModel: at once for those already hosted, then for each one added, and again
//   for all of them when Bluetooth comes back on or advertise() is called. Ending the consumer's
//   iteration ends the subscription.
// - bluetoothState(): a new stream: the current on/off state (on at creation), then every change
//   made with setBluetoothOn().
// - connect(id), in this order: Bluetooth off: bluetoothOff, at once; an identifier no hosted
//   headset has: notConnected, at once; then the connect faults (FaultPlan.h, kind connect, target
//   the identifier text): fail (its error, after its delay), noAnswer (never ends), dropLink
//   (disconnected(reason)), answer (late by its delay); then connectDelayNs() of simulated time
//   (0: once through the executor); Bluetooth switched off meanwhile fails the connect with
//   disconnected("bluetooth powered off"). A successful connect drops the link of the headset's earlier
//   connection if it is still up (a headset holds one link; setDropsEarlierLink(false) leaves it
//   up, answering operations but receiving no more notifications, so that a test can let an old
//   connection's slow disconnect overlap a new connection), builds a new SimulatedConnection on
//   the transport's runtime, runs the connection setup on it (outside every lock) and gives it.
// - setBluetoothOn(false) drops the link of every connection still up ("bluetooth powered off").
//
// Thread safety: every member may be called from any thread or task; one mutex guards the
// hosted headsets, the scanners, the faults and the connections, never held while feeding a
// stream, resuming a caller, running the setup or calling a connection or headset.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/support/CurrentValue.h"
#include "core/support/MoxellError.h"
#include "core/support/Transport.h"
#include "platform/async/Runtime.h"
#include "platform/async/SerialQueue.h"
#include "sim/FaultPlan.h"
#include "sim/HeadsetModel.h"
#include "sim/SimulatedConnection.h"

namespace moxell::sim {

class SimulatedTransport final : public Transport,
                                 public std::enable_shared_from_this<SimulatedTransport> {
 public:
  using Fault = sim::Fault<MoxellError>;

  static std::shared_ptr<SimulatedTransport> create(async::Runtime& runtime = async::Runtime::current());

  // Transport.
  async::AsyncStream<DiscoveredDevice> scan() override;
  async::AsyncStream<bool> bluetoothState() override;
  async::Task<std::shared_ptr<GattConnection>> connect(DeviceId id) override;

  // Hosts a headset (advertised to the current scanners while Bluetooth is on) and gives it back.
  std::shared_ptr<HeadsetModel> addHeadset(std::shared_ptr<HeadsetModel> headset);
  // The hosted headset with this identifier, if any.
  std::shared_ptr<HeadsetModel> headset(const DeviceId& id) const;

  void setBluetoothOn(bool on);
  // Every hosted headset advertises once more to every scanner (while Bluetooth is on).
  void advertise();

  void addConnectFault(Fault fault);
  void setConnectDelayNs(std::uint64_t delayNs);
  // Whether a successful connect drops the link of the headset's earlier connection (default true).
  void setDropsEarlierLink(bool drops);
  // Runs on every new connection before connect() gives it (faults, MTU answer, delays).
  void setConnectionSetup(std::function<void(SimulatedConnection&)> setup);

  // The connections made to a headset so far, oldest first.
  std::vector<std::shared_ptr<SimulatedConnection>> connections(const DeviceId& id) const;
  // The newest connection to a headset, or null.
  std::shared_ptr<SimulatedConnection> lastConnection(const DeviceId& id) const;

 private:
  explicit SimulatedTransport(async::Runtime& runtime);

  std::vector<DiscoveredDevice> advertisementsLocked() const;
  void announce(const std::vector<DiscoveredDevice>& devices,
                const std::vector<async::StreamFeeder<DiscoveredDevice>>& scanners) const;
  void endScan(std::uint64_t scanId);

  async::Runtime& runtime_;
  const async::SerialQueue queue_;
  const std::shared_ptr<CurrentValue<bool>> bluetoothOn_;

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<HeadsetModel>> headsets_;
  std::uint64_t nextScanId_ = 1;
  std::map<std::uint64_t, async::StreamFeeder<DiscoveredDevice>> scanners_;
  FaultPlan<MoxellError> connectFaults_;
  std::uint64_t connectDelayNs_ = 0;
  bool dropsEarlierLink_ = true;
  std::shared_ptr<std::function<void(SimulatedConnection&)>> setup_;
  std::map<std::string, std::vector<std::shared_ptr<SimulatedConnection>>> connections_;
};

}  // namespace moxell::sim
