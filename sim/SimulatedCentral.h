#pragma once

// SimulatedCentral: a simulated Bluetooth radio with its central stack, hosting any number of
// HeadsetModels behind the platform/bluetooth interface. Tests, the demo and the benchmarks hand
// its managerFactory() to the kit's transport in place of a real stack.
//
//   async::SimulatedRuntime sim(7);
//   auto radio = SimulatedCentral::create();                       // on the current runtime
//   const bluetooth::PeripheralId id = radio->host(HeadsetModel::create(DeviceModel::piko));
//   radio->addFault(id, SimulatedCentral::Fault::noAnswer(FaultMatch::on(OperationKind::read)));
//   auto transport = CoreBluetoothTransport::create(radio->managerFactory());
//   ...
//   radio->setState(bluetooth::ManagerState::poweredOff);          // disconnections, then the state
//
// Behaviour (the threading contract of platform/bluetooth/CentralManager.h holds throughout):
// - Adapter: starts in Options::state with Options::authorization (which also becomes the
//   process-wide applicationAuthorization()). setState reports the state to every manager
//   (repeated states too); leaving poweredOn first reports a disconnection (stack domain, 7,
//   "adapter powered off") for every connected or connecting peripheral and stops every scan.
//   A new manager reports the current state once.
// - Advertising: while at least one manager scans and the adapter is on, every hosted headset
//   that is not connected advertises every Advertising::intervalNs (the first time
//   (1 + host order) ms after scanning starts or its link ends), with its local name,
//   manufacturer data and RSSI; each advertisement goes to every scanning manager whose service
//   filter it passes (a headset advertises the uuids of its services).
// - Known peripherals: every hosted headset, with or without a scan (retrievePeripherals finds
//   it). Peripheral::name() is Advertising::peripheralName.
// - Links: a connect succeeds Options::connectNs after the request. A headset has one link: a
//   connect from a second manager while another holds it fails (stack domain, 10). At link-up
//   the central asks the headset for an MTU of Options::mtu. Each link carries one ATT request
//   at a time, in the order of the requests. A request reaching the front of the link travels
//   half of Options::requestNs (rounded down) to the headset, which handles it then (and reads
//   its clock for a time-sync read then, as on a real link where the request's transit comes
//   before the headset and the answer's after it); its answer travels the other half back, plus
//   the headset's link jitter (HeadsetModel::setLinkJitter) when it has one, and the next
//   request starts when the answer arrives. Without jitter or faults, an answer therefore comes
//   Options::requestNs after its request reached the front. Notifications of the headset go out
//   at once, interleaved with the answers.
//   Discovery gives the headset's table at the time of discoverServices, with attribute handles
//   numbered from 1 in table order; a notification of a characteristic that table lacks is
//   dropped. A manager that is destroyed releases its links without a report.
// - The headset's side of the link (HeadsetLink): a request the headset never acknowledges gets
//   no answer and the link goes on with the next request, as for a noAnswer fault; a link the
//   headset ends (a restart, HeadsetModel::disconnectLink, a firmware or stream link-drop fault)
//   is lost as by dropLink, reported with PlatformError::stack(7, the headset's reason) after
//   the notifications the headset sent before it. Requests still waiting get no answer.
// - ATT errors of the headset are answered in the ATT domain (PlatformError::att with the
//   headset's code and description).
// - Faults (Fault, the sim's shared vocabulary with PlatformError as the error type), per hosted
//   headset, offered every request of its links as it is made (kinds discoverServices,
//   discoverCharacteristics with the service's uuid text as target, read, write,
//   writeWithoutResponse, setNotify with the characteristic's uuid text; connect with the
//   peripheral id text, offered when a connect starts a new attempt):
//     late      the answer comes delayNs after its normal time; the link waits for it (a late
//               answer after the transport's time-out arrives while the next request waits);
//     fail      the headset does not get the request; the error answers it, delayNs after its
//               normal time (connect: didFailToConnect);
//     noAnswer  the headset handles the request but its answer is lost; the link goes on with
//               the next request (connect: the attempt never ends until cancelled);
//     dropLink  delayNs after the request's normal time the link is lost with
//               PlatformError::stack(7, reason); the headset handles the request first only with
//               LinkDrop::afterDelivery. Requests still waiting get no answer.
// - Deterministic on a SimulatedRuntime: every delay is a timer of the runtime given to
//   create(), and all work of the radio runs on one SerialQueue of that runtime. Usable on a
//   ThreadPoolRuntime too.
//
// Thread safety: every member may be called from any thread. One mutex guards the radio's
// state; it is never held while a headset model, a delegate or a queue's block runs.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/Runtime.h"
#include "platform/async/SerialQueue.h"
#include "platform/bluetooth/AdvertisementData.h"
#include "platform/bluetooth/Authorization.h"
#include "platform/bluetooth/CentralManager.h"
#include "platform/bluetooth/ManagerState.h"
#include "platform/bluetooth/PeripheralDelegate.h"
#include "platform/bluetooth/PeripheralId.h"
#include "platform/bluetooth/PlatformError.h"
#include "platform/bluetooth/RequestId.h"
#include "platform/bluetooth/Service.h"
#include "protocol/Bytes.h"
#include "sim/FaultPlan.h"
#include "sim/HeadsetModel.h"

namespace moxell::sim {

class SimulatedCentralManager;
class SimulatedPeripheral;

class SimulatedCentral : public std::enable_shared_from_this<SimulatedCentral> {
 public:
  using Fault = sim::Fault<bluetooth::PlatformError>;

  struct Options {
    bluetooth::ManagerState state = bluetooth::ManagerState::poweredOn;
    bluetooth::Authorization authorization = bluetooth::Authorization::allowedAlways;
    // From a connect request to its didConnect.
    std::uint64_t connectNs = 30'000'000;
    // The radio's round trip of a request, from reaching the front of its link to its answer
    // (half of it, rounded down, on the way to the headset); the headset's link jitter adds to it.
    std::uint64_t requestNs = 15'000'000;
    // The ATT MTU the central asks for at link-up (the headset grants at most its own maximum).
    std::int64_t mtu = 517;
  };

  // How a hosted headset shows itself on the radio.
  struct Advertising {
    // The advertised local name; absent: the advertisements carry none.
    std::optional<std::string> localName;
    // The peripheral's own name (Peripheral::name()); absent: unknown.
    std::optional<std::string> peripheralName;
    // In dBm, reported with every advertisement.
    std::int64_t rssi = -60;
    std::uint64_t intervalNs = 100'000'000;
    std::map<std::uint16_t, Bytes> manufacturerData;

    // The headset's advertised name as both names, its RSSI, 100 ms.
    static Advertising of(const HeadsetModel& headset);
  };

  static std::shared_ptr<SimulatedCentral> create(async::Runtime& runtime = async::Runtime::current());
  static std::shared_ptr<SimulatedCentral> create(async::Runtime& runtime, Options options);

  SimulatedCentral(const SimulatedCentral&) = delete;
  SimulatedCentral& operator=(const SimulatedCentral&) = delete;
  ~SimulatedCentral();

  // Hosts a headset (Advertising::of it, or the one given) and returns its peripheral id:
  // peripheralIdFor(headset->identifier()). Hosting the same identifier twice is a precondition
  // failure. Headsets are never unhosted.
  bluetooth::PeripheralId host(std::shared_ptr<HeadsetModel> headset);
  bluetooth::PeripheralId host(std::shared_ptr<HeadsetModel> headset, Advertising advertising);
  // The peripheral id of a headset identifier text: the identifier itself when it is a UUID text
  // (so the kit's DeviceId of the headset is its identifier), else a fixed hash of the text.
  static bluetooth::PeripheralId peripheralIdFor(std::string_view identifier);

  // Makes managers bound to this radio; each keeps the radio alive.
  bluetooth::CentralManagerFactory managerFactory();

  bluetooth::ManagerState state() const;
  void setState(bluetooth::ManagerState state);
  bluetooth::Authorization authorization() const;
  // Also sets the process-wide applicationAuthorization().
  void setAuthorization(bluetooth::Authorization authorization);

  // Faults of a hosted headset's links, offered in the order added (FaultPlan.h).
  void addFault(const bluetooth::PeripheralId& id, Fault fault);
  void clearFaults(const bluetooth::PeripheralId& id);
  // Loses the headset's link (connected or connecting) now, reported with `reason`.
  void dropLink(const bluetooth::PeripheralId& id,
                bluetooth::PlatformError reason = bluetooth::PlatformError::stack(
                    bluetooth::StackErrorCode::peripheralDisconnected, "peripheral disconnected"));

  // Whether the headset's link is up.
  bool isConnected(const bluetooth::PeripheralId& id) const;

 private:
  friend class SimulatedCentralManager;
  friend class SimulatedPeripheral;
  class Sink;
  struct Headset;
  struct ManagerRecord;
  struct Answer;
  struct Effects;

  // One request of a peripheral, as its link carries it.
  struct Request {
    enum class Kind : std::uint8_t {
      discoverServices,
      discoverCharacteristics,
      read,
      write,
      writeWithoutResponse,
      setNotify,
    };
    Request(Kind kind, bluetooth::RequestId id) : kind(kind), id(id) {}

    Kind kind;
    bluetooth::RequestId id;
    std::optional<std::vector<bluetooth::Uuid>> filter;        // discoverServices
    std::optional<bluetooth::Service> service;                 // discoverCharacteristics
    std::optional<bluetooth::Characteristic> characteristic;   // read, write, setNotify
    Bytes value;                                               // write
    bool enable = false;                                       // setNotify
    std::optional<FaultEffect<bluetooth::PlatformError>> effect;  // chosen as it is made
  };

  SimulatedCentral(async::Runtime& runtime, Options options);

  // Entry points of the managers and peripherals (same meaning as CentralManager / Peripheral).
  std::uint64_t registerManager(const std::shared_ptr<SimulatedCentralManager>& manager);
  void unregisterManager(std::uint64_t manager);
  bool isScanning(std::uint64_t manager) const;
  bool isScanGeneration(std::uint64_t manager, std::uint64_t generation) const;
  void scan(std::uint64_t manager, const std::optional<std::vector<bluetooth::Uuid>>& services);
  void stopScan(std::uint64_t manager);
  bool hosts(const bluetooth::PeripheralId& id) const;
  std::optional<std::string> peripheralName(const bluetooth::PeripheralId& id) const;
  void connect(std::uint64_t manager, const bluetooth::PeripheralId& id, bluetooth::RequestId requestId);
  void cancel(std::uint64_t manager, const bluetooth::PeripheralId& id, bluetooth::RequestId connectId);
  void request(std::uint64_t manager, const bluetooth::PeripheralId& id, Request request);
  std::vector<bluetooth::Service> services(std::uint64_t manager, const bluetooth::PeripheralId& id) const;
  std::size_t maximumWriteValueLength(std::uint64_t manager, const bluetooth::PeripheralId& id) const;

  // Radio work: blocks of radio_, each for one headset's link of one generation (a link that
  // was lost or replaced since makes them do nothing).
  void connectDue(std::size_t headset, std::uint64_t generation);
  void serve(std::size_t headset, std::uint64_t generation);
  void finish(std::size_t headset, std::uint64_t generation, std::optional<Answer> answer);
  void dropDue(std::size_t headset, std::uint64_t generation, bluetooth::PlatformError reason);
  void advertise(std::size_t headset);
  // From the headset, on any thread.
  void notification(std::size_t headset, std::uint64_t generation, const std::string& characteristic, Bytes value);
  void headsetDisconnect(std::size_t headset, std::uint64_t generation, const std::string& reason);

  // The request's way to the headset: the first half of Options::requestNs (rounded down).
  std::uint64_t uplinkNs() const { return options_.requestNs / 2; }

  // Precondition for the *Locked members: mutex_ is held.
  Headset* findLocked(const bluetooth::PeripheralId& id);
  const Headset* findLocked(const bluetooth::PeripheralId& id) const;
  ManagerRecord* managerLocked(std::uint64_t manager);
  const ManagerRecord* managerLocked(std::uint64_t manager) const;
  bool isLinkedLocked(const Headset& headset, std::uint64_t manager) const;
  void scheduleServeLocked(std::size_t headset);
  void loseLinkLocked(Headset& headset, const std::optional<bluetooth::PlatformError>& error, Effects& effects);
  void startAdvertisingLocked();
  bool advertisesLocked(const Headset& headset) const;
  // Runs the effects' posts on radio_ after the blocks already queued there (entry points).
  void dispatchLocked(Effects& effects);
  // The delegate callback that answers `answer.request`.
  static void deliver(bluetooth::PeripheralDelegate& delegate, bluetooth::Peripheral& peripheral, const Answer& answer);
  // Posts the answer to the link's manager (after unlocking, on the radio).
  void postAnswerLocked(const Headset& headset, std::uint64_t manager, Answer answer, Effects& effects);

  const Options options_;
  async::SerialQueue radio_;

  mutable std::mutex mutex_;
  bluetooth::ManagerState state_;
  bluetooth::Authorization authorization_;
  std::vector<std::unique_ptr<Headset>> headsets_;
  std::map<std::uint64_t, std::unique_ptr<ManagerRecord>> managers_;
  std::uint64_t nextManager_ = 1;
};

}  // namespace moxell::sim
