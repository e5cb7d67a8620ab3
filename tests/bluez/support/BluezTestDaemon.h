#pragma once

// BluezTestDaemon: a stand-in for BlueZ's daemon on a private bus, for the D-Bus tests of the
// BlueZ backend. It owns org.bluez and exports what the backend reads, as BlueZ does: the
// ObjectManager at "/", an Adapter1 at /org/bluez/<adapter>, a Device1 per hosted headset at
// .../dev_AA_BB_CC_DD_EE_FF, and from a device's first link on its GattService1 /
// GattCharacteristic1 objects (.../serviceXXXX/charYYYY, handles in the path) with their
// properties and methods, kept across links as bluetoothd's GATT cache keeps them. Each device
// is backed by a sim::HeadsetModel: reads, writes and notification switches go to the model; the
// model's notifications come out as `Value` changes (StartNotify) or datagrams on the
// AcquireNotify socket; a headset that ends its link (a restart after a firmware update) ends
// the device's link.
//
// As BlueZ does: a read also updates `Value` and emits its change (before or after the reply, as
// Options::echo says); ATT errors come back as bluetoothd names them (NotPermitted "Read not
// permitted" / "Write not permitted" / "Not paired", InvalidArguments "Invalid offset" /
// "Invalid Length", NotAuthorized, NotSupported, else Failed "Operation failed with ATT error:
// 0xNN"); a request on a device that is not connected is refused with
// org.bluez.Error.NotConnected; Connect answers once the services exist, then sets
// ServicesResolved, and at once while a link is up; Disconnect keeps the link for the disconnect
// timer (Options::disconnectTimerMs) and answers once it is down; a lost link fails the requests
// still waiting with org.bluez.Error.Failed "Operation failed with ATT error: 0x0e", before or
// after its Connected false (Options::loss). While discovering, every device that is not
// connected "advertises": its RSSI changes every Options::advertiseIntervalMs.
//
// Faults on request (addFault): an error reply, a late reply, no reply at all, for the next call
// of a method (on one characteristic's uuid, or any object). Also: dropLink, removeDevice,
// setPowered, leaveBus (the daemon's connection closes: org.bluez loses its owner), malformed
// devices (properties of unexpected types).
//
// Threads: the daemon's bus connection runs its own event loop; method handlers only queue work
// for one worker thread, which makes every change, reply and signal in order. Every member may
// be called from any thread; none waits for the bus except start() and the destructor (which
// leaves the bus and joins both threads).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/HeadsetModel.h"

namespace moxell::testing {

class BluezTestDaemon {
 public:
  enum class EchoOrder { beforeReply, afterReply };
  // At a link loss, bluetoothd fails the calls still waiting with Failed "Operation failed with
  // ATT error: 0x0e", before or after its Connected false (Connected reads false either way).
  enum class LossOrder { callsFirst, linkFirst };

  struct Options {
    std::string adapter = "hci1";
    bool powered = true;
    // Without it the adapter exports Powered only (older daemons).
    bool powerStateProperty = true;
    // Characteristics that notify export NotifyAcquired (AcquireNotify offered), as bluetoothd's
    // all do; false: StartNotify and Value changes only.
    bool offerAcquireNotify = true;
    // AcquireNotify, when offered, is refused with org.bluez.Error.NotPermitted.
    bool refuseAcquireNotify = false;
    EchoOrder echo = EchoOrder::afterReply;
    LossOrder loss = LossOrder::callsFirst;
    std::uint64_t advertiseIntervalMs = 40;
    // How long a discovery start or stop takes the controller; its reply waits for it, and a
    // start or stop of the same client meanwhile is refused with InProgress.
    std::uint64_t discoveryDelayMs = 30;
    // bluetoothd's disconnect timer: after Disconnect the link stays this long (Connected true,
    // a Connect answered at once on it), then drops; Disconnect is answered then.
    std::uint64_t disconnectTimerMs = 2000;
    // bluetoothd's TemporaryTimeout: a device seen only by scanning loses its object this long
    // after its last advertisement (while it has no link); it is exported again when it next
    // advertises.
    std::uint64_t temporaryTimeoutMs = 30000;
    // The MTU the daemon asks for at each link's exchange (the headset's own limit applies).
    std::uint16_t mtu = 247;
    // bluetoothd's GATT cache (its default): the service and characteristic objects stay in the
    // tree across links (MTU announced in their first InterfacesAdded only); without it they
    // leave with each link.
    bool gattCache = true;
    // Takes org.bluez over from the daemon owning it (its links and tree go with it): the bus
    // hands the name over at once, one NameOwnerChanged carrying both owners.
    bool replaceOwner = false;
  };

  // A fault for the next call of `method` ("ReadValue", "Connect", ...) on the characteristic
  // `characteristic` (GattUuids text, any letter case; empty: any object).
  // held: the call waits until release(method), also across a link drop (then answered on the
  // device's state at release).
  // linkLost (Connect only): the link comes up and drops again, then Connect succeeds.
  struct Fault {
    enum class Kind { error, late, noReply, held, linkLost };
    Kind kind = Kind::error;
    std::string method;
    std::string characteristic;
    std::string errorName;
    std::string errorMessage;
    std::uint64_t delayMs = 0;  // late: the reply's delay

    static Fault error(std::string method, std::string characteristic, std::string name, std::string message);
    static Fault late(std::string method, std::string characteristic, std::uint64_t delayMs);
    static Fault noReply(std::string method, std::string characteristic);
    static Fault held(std::string method, std::string characteristic);
    static Fault linkLost();
  };

  // Connects to `busAddress`, owns org.bluez and exports the adapter; nullptr when the bus
  // refuses.
  static std::unique_ptr<BluezTestDaemon> start(const std::string& busAddress, Options options);
  static std::unique_ptr<BluezTestDaemon> start(const std::string& busAddress) { return start(busAddress, {}); }
  ~BluezTestDaemon();
  BluezTestDaemon(const BluezTestDaemon&) = delete;
  BluezTestDaemon& operator=(const BluezTestDaemon&) = delete;

  // Exports a device for `headset` at `address` ("AA:BB:CC:DD:EE:FF"), advertising the
  // headset's name; `malformed`: its properties come with unexpected types (RSSI a string,
  // Name a number, UUIDs a string, ManufacturerData a{sv} of texts). Returns its object path.
  std::string host(std::shared_ptr<sim::HeadsetModel> headset, const std::string& address,
                   bool randomAddress = false, bool malformed = false);

  void addFault(Fault fault);
  // Answers the calls of `method` held so far (Fault::held), in the order they came.
  void release(const std::string& method);
  // Closes the daemon's end of the AcquireNotify socket of `characteristic` on the device at
  // `address`, as bluetoothd does when another client stops those notifications; the link stays.
  void closeNotifySocket(const std::string& address, const std::string& characteristic);
  // The MTU asked for at the next links' exchanges.
  void setMtu(std::uint16_t mtu);
  // The link of the device at `address` drops (Connected false), failing its waiting calls.
  void dropLink(const std::string& address);
  // The device leaves the tree (InterfacesRemoved), its link with it.
  void removeDevice(const std::string& address);
  // Powered / PowerState change; off also ends every link and the discovery.
  void setPowered(bool powered);
  // Signals BlueZ would never send, about the device at `address`: a PropertiesChanged of
  // Device1 whose RSSI is a text and ServicesResolved a number, a PropertiesChanged whose body is
  // one integer, an InterfacesAdded whose body is a text, and a Value change of a characteristic
  // path that does not exist.
  void sendMalformedSignals(const std::string& address);
  // Releases org.bluez: it has no owner from then on.
  void leaveBus();
  // Owns org.bluez again after leaveBus; the first `failedTreeReads` GetManagedObjects calls are
  // answered with org.bluez.Error.Failed (a daemon still starting). `withoutAdapter`: the name
  // comes back before the adapter, as bluetoothd restarting takes its name before its adapters
  // exist; addAdapter() then exports it (InterfacesAdded).
  void rejoinBus(int failedTreeReads = 0, bool withoutAdapter = false);
  void addAdapter();

  // Observations.
  // Discovering, as the adapter's property says (some client's discovery runs).
  bool isDiscovering() const;
  // Some client's discovery start or stop is under way (not answered yet).
  bool isDiscoveryBusy() const;
  // The discovery filter last set (as "key=value" texts, sorted).
  std::vector<std::string> discoveryFilter() const;
  bool isConnected(const std::string& address) const;
  // The device at `address` has its object in the tree (not forgotten as a temporary device).
  bool isExported(const std::string& address) const;
  // Links the device at `address` has had (a Connect answered on a link already up adds none).
  int linksMade(const std::string& address) const;
  // Notifications lost because the client's AcquireNotify socket was full (the daemon's sender
  // never waits, as bluetoothd's does not).
  std::uint64_t droppedNotifications() const;
  // Calls of a method handled so far (faulted ones included; a late one once its delay is over).
  int callCount(const std::string& method) const;
  // Calls of `method` waiting for release().
  int heldCount(const std::string& method) const;

 private:
  class Impl;
  explicit BluezTestDaemon(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace moxell::testing
