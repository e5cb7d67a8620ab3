#pragma once

// BluezCentral: the central manager of platform/bluetooth on Linux, spoken to BlueZ's daemon
// (service org.bluez) over D-Bus. Hand BluezCentral::factory() to the kit's transport:
//
//   auto transport = CoreBluetoothTransport::create(bluetooth::bluez::BluezCentral::factory());
//   // or, on a bus of one's own: factory({.busAddress = "unix:path=/run/my-bus"})
//
// Each central opens one bus connection with one event-loop thread and a thread reading the
// notification sockets. Nothing waits on either: every reply, signal and notification is copied
// into plain values there and posted on the transport's SerialQueue, where the central's state
// changes and its reports run. Every D-Bus call is sent asynchronously from that queue; none is
// synchronous except the connection's own set-up in create() (Hello and the match rules).
// sdbus-c++ exceptions are caught at every boundary.
//
// Behaviour (the threading contract of CentralManager.h holds throughout):
// - Adapter: the one named in Options::adapter ("hci1"), else the first in the object tree.
//   State: no bus, no owner of org.bluez or no adapter: unsupported; the bus refusing access:
//   unauthorized (authorization denied); PowerState "on" poweredOn, "off" / "off-blocked" /
//   "on-disabling" poweredOff, "off-enabling" resetting; without PowerState, Powered alone.
//   org.bluez leaving the bus: a disconnection for every link, then resetting; when it returns
//   its tree is read again. A new owner taking the name over from the old one at once (the
//   daemon restarted) is the old one leaving, then the new one appearing. A tree read that
//   fails while org.bluez has an owner (a daemon still starting) is tried again after 250 ms,
//   the wait doubling up to 8 s, for as long as that owner stays. The bus connection itself
//   lost: every link lost, then unsupported (the central does not reconnect). The first state is reported once the tree has been read.
// - Authorisation: notDetermined until the first call succeeds (then allowedAlways) or is
//   refused with AccessDenied (denied); also applicationAuthorization().
// - Scan: SetDiscoveryFilter({Transport: "le", DuplicateData: true}) then StartDiscovery;
//   stop: StopDiscovery. One discovery call at a time, each sent once the one before has been
//   answered (bluetoothd refuses with InProgress a start while this client's stop completes and
//   a stop while its start is pending); a refused stop is sent again 100 ms later, a start
//   refused with InProgress too (after 3 refusals bluetoothd is taken to run this client's
//   discovery already). A start refused otherwise (NotReady, Failed) ends the scan: isScanning()
//   false, as the adapter does not scan.
//   didDiscover for a device of the adapter added with an RSSI, and for every change of its RSSI,
//   ManufacturerData or ServiceData, filtered on its UUIDs; local name = Name.
// - Peripheral ids: bluezDeviceId(Address, AddressType). The central remembers the devices seen
//   in the tree and hands out one Peripheral object per device while it remembers it;
//   retrievePeripherals finds the devices it remembers. A device BlueZ removes from its tree is
//   forgotten unless it has a link or a connect in progress or its Peripheral object is held
//   outside the central (rotating private addresses make new devices without end). Beyond
//   maximumDevices (1024) the least recently used device that is neither connected, nor
//   connecting, nor held outside is forgotten, also one still in the tree; it is remembered
//   again when it next advertises.
// - Connect: Device1.Connect with a D-Bus time-out of 60 s (the transport's own 15 s decides);
//   success or AlreadyConnected: didConnect; another error: didFailToConnect (BluezError.h).
//   A device whose object BlueZ removed (bluetoothd forgets a device seen only by scanning 30 s
//   after its last advertisement) and that is still remembered is scanned for (no didDiscover
//   unless the host scans too) until its object comes back, then connected; the transport's
//   connect time-out (its cancel) ends the search.
//   Connected false arriving before Connect's reply (the link came up and dropped) ends the
//   connect at once as a link loss (didDisconnect, stack error 7); its reply is then dropped.
//   Cancel: Disconnect. bluetoothd keeps a link for 2 s after Disconnect and would answer a
//   Connect meanwhile at once, on that link: a connect made then is sent once the link is down
//   (Connected false, or Disconnect's reply, which bluetoothd sends then). A link ends with
//   Connected false, the device leaving the tree, power-off or the daemon leaving; BlueZ gives
//   no reason, so the report carries stack error 7 with a text saying which of these it was.
// - Discovery: answered once ServicesResolved is true, from the tree under the device (handles
//   from the object paths). Reads ReadValue; writes WriteValue with type "request" / "command";
//   notifications through AcquireNotify where the characteristic offers it (NotifyAcquired
//   present; refused with "Notify acquired" after this central closed that socket itself, as
//   bluetoothd does until it has noticed the close, it is asked again 50 ms later, 5 times at
//   most), falling back to StartNotify when refused (on the link it was asked for only: a
//   refusal that comes after that link ended sends nothing), and otherwise StartNotify with Value
//   changes. BlueZ also sets Value to a read's result and emits that change, before or after the
//   reply: a read's echo is told by its bytes. The first change carrying the reply's bytes, while
//   the read is outstanding or after its reply, belongs to that read (at most one per read; a
//   reply whose echo has not come waits for it, the 4 most recent such replies kept); every other
//   change is a notification, also one arriving while the read waits. Changes arriving while a
//   read of that characteristic is outstanding are held until its reply (the echo cannot be
//   told before) and then delivered, in order, before the read's answer.
// - Notify sockets: each datagram is one notification; the buffer is the MTU AcquireNotify
//   returned, and a datagram cut by it is dropped, never delivered. Sockets are owned by the
//   reader's token, never by descriptor number (Linux reuses numbers at once). A socket the
//   daemon closes while the link is up (another client's StopNotify, the characteristic going,
//   a link loss whose Connected false is still on its way) is acquired again on the same link,
//   falling back to StartNotify when refused because another client holds the notifications:
//   that keeps the data flowing without the session having to reconnect, and at a real link
//   loss the link ends either way (by Connected false, or by the failed call below). When the
//   notifications cannot be restarted (AcquireNotify failing otherwise, or StartNotify failing),
//   or the daemon closes the socket of one characteristic more than 3 times on one link, the
//   link is ended (stack error 7) so the session sees it rather than a stream gone silent.
// - maximumWriteValueLength: the link's MTU − 3, read with Properties.Get once the link's
//   services are resolved (bluetoothd's GATT cache keeps the objects across links and announces
//   MTU at the first link's exchange only, so the mirrored property is stale), the discoveries
//   answered after it; else the AcquireNotify MTU − 3, else 20.
// - Replies that arrive after their link ended are dropped: the didDisconnect ended them.
//   bluetoothd fails the calls waiting at a link loss with Failed "Operation failed with ATT
//   error: 0x0e", also before it reports Connected false: such a reply is answered (ATT 0x0E)
//   only once Device1.Connected, asked with Properties.Get, reads true and the link is still up
//   500 ms later; Connected false ends the link (stack error 7) and with it the request.
// - Properties of unexpected types, missing properties and malformed signals count as the
//   absence of that property or signal; a device without a usable Address is not offered.
//
// Destroying the central leaves the event loop (joining its thread) and closes the connection;
// pending calls are dropped without answers, no report is made.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/SerialQueue.h"
#include "platform/bluetooth/CentralManager.h"
#include "platform/bluetooth/PlatformError.h"
#include "platform/bluetooth/Service.h"
#include "platform/bluetooth/WriteType.h"
#include "platform/bluetooth/bluez/BluezError.h"
#include "platform/bluetooth/bluez/BluezObjectTree.h"

namespace sdbus {
class IConnection;
class IProxy;
class MethodCall;
}  // namespace sdbus

namespace moxell::bluetooth::bluez {

class BluezPeripheral;
class NotifySocketReader;

class BluezCentral final : public CentralManager, public std::enable_shared_from_this<BluezCentral> {
 public:
  struct Options {
    // The bus to reach org.bluez on; absent: the system bus.
    std::optional<std::string> busAddress;
    // The adapter's name ("hci0", "hci1"); absent: the first adapter the tree holds.
    std::optional<std::string> adapter;
  };

  // Makes a BluezCentral per call with `options`.
  static CentralManagerFactory factory(Options options = {});
  static std::shared_ptr<BluezCentral> create(std::weak_ptr<CentralManagerDelegate> delegate, async::SerialQueue queue,
                                              Options options = {});

  ~BluezCentral() override;

  ManagerState state() const override;
  Authorization authorization() const override;
  bool isScanning() const override;
  void scanForPeripherals(const std::optional<std::vector<Uuid>>& services) override;
  void stopScan() override;
  std::vector<std::shared_ptr<Peripheral>> retrievePeripherals(std::span<const PeripheralId> ids) override;
  void connect(const std::shared_ptr<Peripheral>& peripheral, RequestId id) override;
  void cancelPeripheralConnection(const std::shared_ptr<Peripheral>& peripheral, RequestId connectId) override;

  // The most devices remembered beyond those in use (1024 unless set); the least recently used
  // beyond it are forgotten at once. Any thread.
  void setMaximumDevices(std::size_t maximum);

 private:
  friend class BluezPeripheral;
  struct PassKey {};

 public:
  // Use create().
  BluezCentral(PassKey, std::weak_ptr<CentralManagerDelegate> delegate, async::SerialQueue queue, Options options);

 private:
  // A D-Bus time-out for every request but Connect: a backstop only; the transport's own
  // time-outs (15 s) come first.
  static constexpr std::uint64_t kRequestTimeoutUs = 30'000'000;

  // Work gathered under the mutex (reports to delegates) and done, in the order gathered, after
  // the mutex is released: no delegate runs while the central's lock is held.
  class Effects {
   public:
    void add(std::function<void()> effect) { effects_.push_back(std::move(effect)); }
    void run() {
      for (auto& effect : effects_) effect();
      effects_.clear();
    }

   private:
    std::vector<std::function<void()>> effects_;
  };

  // A request of a peripheral, carried from its caller to the queue.
  struct Request {
    enum class Kind : std::uint8_t { discoverServices, discoverCharacteristics, read, write, setNotify };
    Request(Kind kind, RequestId id) : kind(kind), id(id) {}
    Kind kind;
    RequestId id;
    std::optional<std::vector<Uuid>> filter;
    std::optional<Service> service;
    std::optional<Characteristic> characteristic;
    std::vector<std::uint8_t> value;
    WriteType writeType = WriteType::withResponse;
    bool enable = false;
  };

  // Read-echo bookkeeping of one characteristic (path): a read's echo is told by its bytes.
  struct ReadEcho {
    int outstanding = 0;                            // reads sent, not answered yet
    std::vector<std::vector<std::uint8_t>> held;    // Value changes while reads are outstanding
    std::vector<std::vector<std::uint8_t>> expected;  // replies whose echo has not come yet
  };

  struct Device {
    std::shared_ptr<BluezPeripheral> peripheral;
    std::string path;
    std::vector<RequestId> connecting;  // connects waiting for Connect's reply, oldest first
    bool connectSent = false;
    bool disconnecting = false;         // Disconnect sent, the link not known to be down yet
    bool seeking = false;               // connects wait for its object to come back (a scan runs)
    std::optional<RequestId> owner;     // the link is up and belongs to this connect
    std::uint64_t link = 0;             // increases whenever a link or attempt ends
    std::vector<Request> discoveries;   // discoverServices waiting for ServicesResolved
    std::vector<Service> services;      // the snapshot handed to the kit
    std::map<std::string, ReadEcho> reads;
    std::set<std::string> notifying;    // StartNotify on
    // AcquireNotify socket per characteristic path, by its reader token (never a descriptor).
    std::map<std::string, std::uint64_t> acquired;
    std::set<std::string> reacquiring;       // socket closed by the daemon, AcquireNotify sent again
    std::map<std::string, int> reacquired;   // re-acquisitions on this link, per path
    std::set<std::string> closedHere;        // sockets this central closed on this link (switched off)
    std::optional<std::uint16_t> acquiredMtu;
    // This link's MTU, asked with Properties.Get once its services are resolved; the discoveries
    // are answered once it is read (or could not be).
    enum class Mtu : std::uint8_t { unread, asked, read };
    Mtu mtu = Mtu::unread;
    std::optional<std::uint16_t> linkMtu;
    std::uint64_t lastUsed = 0;  // useClock_ when last recorded, reported or asked to connect
  };

  // Queue-side handlers (the queue's blocks call them).
  void start();
  void fetchTree();
  void onTree(std::uint64_t generation, std::map<std::string, BluezInterfaces> objects);
  void onTreeError(std::uint64_t generation, std::string name);
  void retryTree(std::uint64_t generation);
  void onOwnerChanged(bool present);
  void onBusLost();
  void onAdded(InterfacesAdded added);
  void onRemoved(InterfacesRemoved removed);
  void onChanged(PropertiesChanged changed);
  void onNotification(std::string path, std::uint64_t link, std::uint64_t socket, std::vector<std::uint8_t> bytes);
  void onNotifySocketClosed(std::string path, std::uint64_t link, std::uint64_t socket);
  void reacquireNotify(PeripheralId id, std::string path, std::uint64_t link);
  // A request failed with ATT 0x0E, what bluetoothd answers the calls pending at a link loss:
  // answered with `error` only if its link stays up, else ended by the link's loss.
  void answerUnlessLinkLost(PeripheralId id, std::uint64_t link, Request request, std::string path,
                            PlatformError error);
  void doConnect(std::shared_ptr<Peripheral> peripheral, RequestId requestId);
  void doCancel(PeripheralId id, RequestId connectId);
  void onConnectReply(PeripheralId id, std::uint64_t link, std::optional<PlatformError> error);
  void sendConnect(PeripheralId id, const std::string& path, std::uint64_t link);
  // The link a Disconnect ended is down (Connected false, or Disconnect answered): a connect
  // waiting for it is sent.
  void onLinkDown(PeripheralId id);
  void doRequest(PeripheralId id, Request request);
  void doScan(std::uint64_t generation);
  void doStopScan();
  // Sends the discovery call that brings the adapter to what scanning_ (or a connect waiting for
  // its device to advertise) asks, unless one is on its way; each reply drives the next.
  void driveDiscovery();
  void onDiscoveryReply(std::uint64_t epoch, bool start, const std::optional<std::string>& errorName);

  // Locked helpers: mutex_ held.
  ManagerState computeStateLocked() const;
  // The scan ends with the adapter or the daemon: not scanning, no discovery call outstanding.
  void endDiscoveryLocked();
  void updateLocked(Effects& effects);
  Device* deviceAtLocked(const std::string& path);
  // The device whose characteristic at `path` holds notify socket `socket` on link `link`;
  // null once the link or the socket has changed.
  Device* deviceOfSocketLocked(const std::string& path, std::uint64_t link, std::uint64_t socket);
  Device* recordDeviceLocked(const std::string& path, const BluezProperties& properties);
  // Neither connected nor connecting, and its Peripheral held by nobody outside the central.
  static bool unusedLocked(const Device& device);
  // False when every device (but `keep`) is in use.
  bool forgetLeastRecentlyUsedLocked(const std::optional<PeripheralId>& keep);
  void endLinkLocked(Effects& effects, Device& device, const std::optional<PlatformError>& error);
  void stopSeekingLocked(Device& device);
  // The Connect to send for the device's waiting connects (path, link number), if it is due now.
  std::optional<std::pair<std::string, std::uint64_t>> connectToSendLocked(Device& device);
  void answerDiscoveriesLocked(Effects& effects, Device& device);
  // ServicesResolved is true on the device's link: answers its discoveries once the link's MTU
  // is read; the characteristic (path, link number) to ask it of, when it is to be asked now.
  std::optional<std::pair<std::string, std::uint64_t>> servicesResolvedLocked(Effects& effects, Device& device);
  void readLinkMtu(PeripheralId id, const std::string& characteristicPath, std::uint64_t link);
  std::vector<Service> servicesInTreeLocked(const Device& device) const;
  std::optional<std::string> characteristicPathLocked(const Device& device, std::uint16_t handle) const;
  void reportDiscoveryLocked(Effects& effects, const std::string& path);
  void answerLocked(Effects& effects, Device& device, const Request& request,
                    const std::optional<PlatformError>& error, std::vector<std::uint8_t> value = {});
  void onReplyLocked(Effects& effects, Device& device, const Request& request, const std::string& path,
                     const std::optional<PlatformError>& error, std::vector<std::uint8_t> value);
  void onValueChangedLocked(Effects& effects, Device& device, const std::string& path,
                            const std::vector<std::uint8_t>& value);
  // A Value change that is no read's echo: a notification when StartNotify is on.
  void notifyValueLocked(Effects& effects, Device& device, const std::string& path,
                         const std::vector<std::uint8_t>& value);
  // `request`: the switch-on to answer; nullptr for a re-acquisition.
  void onAcquiredLocked(Effects& effects, Device& device, const Request* request, const std::string& path, int fd,
                        std::uint16_t mtu);

  // A reply, decoded on the loop thread into plain values.
  enum class ReplyKind : std::uint8_t { empty, bytes, objects, acquire, property };
  struct Reply {
    std::optional<std::string> errorName;  // absent on success
    std::string errorMessage;
    std::vector<std::uint8_t> bytes;                  // ReadValue
    std::map<std::string, BluezInterfaces> objects;   // GetManagedObjects
    BluezProperty property;                           // Properties.Get
    int fd = -1;                                      // AcquireNotify (owned by the Reply)
    std::uint16_t mtu = 0;
    Reply() = default;
    Reply(Reply&& other) noexcept;
    Reply& operator=(Reply&&) = delete;
    ~Reply();
  };
  using ReplyHandler = std::function<void(BluezCentral&, Reply&)>;
  // Sends a method call to org.bluez (from the queue); `onReply` runs on the queue. Never throws:
  // a call that cannot be sent is answered with an error reply.
  void send(const std::string& path, const char* interface, const char* method, std::uint64_t timeoutUs,
            ReplyKind kind, const std::function<void(sdbus::MethodCall&)>& marshal, ReplyHandler onReply);

  // AcquireNotify for a switch-on; `onReply` answers it (StartNotify's reply when refused).
  void acquireNotify(PeripheralId id, std::uint64_t link, std::string path, int attempt, ReplyHandler onReply);

  // Peripheral entry points (any thread).
  std::optional<std::string> nameOf(const PeripheralId& id) const;
  std::vector<Service> servicesOf(const PeripheralId& id) const;
  std::size_t maximumWriteValueLengthOf(const PeripheralId& id) const;
  // The queued block holds `peripheral`, so its device is remembered until the request is
  // made. The request is taken by reference so that the caller's half-filled Request (its
  // optionals disengaged) is moved once, inside the queue block: g++ 12 flags the move of a
  // disengaged optional built in the caller's frame as maybe-uninitialized.
  void request(std::shared_ptr<BluezPeripheral> peripheral, Request&& request);

  const std::weak_ptr<CentralManagerDelegate> delegate_;
  const async::SerialQueue queue_;
  const Options options_;

  // Bus objects, used from the queue only (and the destructor).
  std::unique_ptr<sdbus::IConnection> connection_;
  std::vector<std::shared_ptr<void>> matches_;
  std::map<std::string, std::unique_ptr<sdbus::IProxy>> proxies_;
  std::unique_ptr<NotifySocketReader> reader_;
  std::thread loop_;

  mutable std::mutex mutex_;
  ManagerState state_ = ManagerState::unknown;
  bool stateReported_ = false;
  Authorization authorization_ = Authorization::notDetermined;
  bool busUsable_ = false;       // a connection exists and its loop runs
  bool accessDenied_ = false;
  bool treeRead_ = false;        // the tree of the current owner has been read
  std::uint64_t treeGeneration_ = 0;
  BluezObjectTree tree_;
  std::optional<std::string> adapterPath_;
  bool scanning_ = false;
  // This client's discovery as bluetoothd has answered for it; starting / stopping: a call on its way.
  enum class Discovery : std::uint8_t { idle, starting, active, stopping };
  Discovery discovery_ = Discovery::idle;
  std::uint64_t discoveryEpoch_ = 0;
  int startRefusals_ = 0;
  int seekers_ = 0;  // devices whose connects wait for them to advertise again
  std::uint64_t scanGeneration_ = 0;
  std::optional<std::vector<Uuid>> scanFilter_;
  std::uint64_t treeRetryDelayNs_ = 0;  // 0: no retry waiting
  std::uint64_t useClock_ = 0;
  std::size_t maximumDevices_ = 1024;
  std::map<PeripheralId, Device> devices_;
  std::map<std::string, PeripheralId, std::less<>> byPath_;
};

}  // namespace moxell::bluetooth::bluez
