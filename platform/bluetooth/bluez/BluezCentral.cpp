#include "platform/bluetooth/bluez/BluezCentral.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include <sdbus-c++/sdbus-c++.h>

#include "platform/bluetooth/Authorization.h"
#include "platform/bluetooth/bluez/BluezDecode.h"
#include "platform/bluetooth/bluez/BluezDeviceId.h"
#include "platform/bluetooth/bluez/BluezPeripheral.h"
#include "platform/bluetooth/bluez/NotifySocketReader.h"

namespace moxell::bluetooth::bluez {

namespace {

constexpr const char* bluezService = "org.bluez";
constexpr const char* objectManagerInterface = "org.freedesktop.DBus.ObjectManager";
constexpr const char* accessDenied = "org.freedesktop.DBus.Error.AccessDenied";
// Reading the tree: long enough for a busy daemon, short enough that a hung one soon shows as
// unsupported rather than keeping the state unknown.
constexpr std::uint64_t treeTimeoutUs = 5'000'000;
// Connect outlives the transport's 15 s time-out: the kit's timer decides, then cancels.
constexpr std::uint64_t connectTimeoutUs = 60'000'000;

// PowerState is preferred because it also tells the transitions: "on-disabling" counts as
// poweredOff even while Powered is still true, and "off-enabling" as resetting. A text not listed
// here, or an adapter without the property, falls back to Powered. With neither, the result is
// empty, which computeStateLocked turns into unsupported.
std::optional<ManagerState> powerStateOf(const BluezProperties& adapter) {
  if (const std::string* power = propertyOf<std::string>(adapter, "PowerState")) {
    if (*power == "on") return ManagerState::poweredOn;
    if (*power == "off" || *power == "off-blocked" || *power == "on-disabling") return ManagerState::poweredOff;
    if (*power == "off-enabling") return ManagerState::resetting;
  }
  if (const bool* powered = propertyOf<bool>(adapter, "Powered")) {
    return *powered ? ManagerState::poweredOn : ManagerState::poweredOff;
  }
  return std::nullopt;
}

}  // namespace

BluezCentral::Reply::Reply(Reply&& other) noexcept
    : errorName(std::move(other.errorName)),
      errorMessage(std::move(other.errorMessage)),
      bytes(std::move(other.bytes)),
      objects(std::move(other.objects)),
      property(std::move(other.property)),
      fd(std::exchange(other.fd, -1)),
      mtu(other.mtu) {}

// Closes a descriptor that no handler took, for instance when the central is gone before the reply
// is delivered. A handler that keeps the descriptor must leave -1 in fd.
BluezCentral::Reply::~Reply() {
  if (fd >= 0) ::close(fd);
}

CentralManagerFactory BluezCentral::factory(Options options) {
  return [options](std::weak_ptr<CentralManagerDelegate> delegate, async::SerialQueue queue) {
    return std::shared_ptr<CentralManager>(create(std::move(delegate), std::move(queue), options));
  };
}

// Works in two steps because start() needs weak_from_this(), which is empty until a shared_ptr
// owns the object. Started from the constructor, the handlers would find no central and drop their
// work.
std::shared_ptr<BluezCentral> BluezCentral::create(std::weak_ptr<CentralManagerDelegate> delegate,
                                                   async::SerialQueue queue, Options options) {
  auto central = std::make_shared<BluezCentral>(PassKey{}, std::move(delegate), std::move(queue), std::move(options));
  central->start();
  return central;
}

BluezCentral::BluezCentral(PassKey, std::weak_ptr<CentralManagerDelegate> delegate, async::SerialQueue queue,
                           Options options)
    : delegate_(std::move(delegate)), queue_(std::move(queue)), options_(std::move(options)) {}

// The order matters. The loop thread uses the connection through a raw pointer, so it is joined
// before anything is torn down; proxies_ and matches_ were made from the connection and go before
// it. This must not run on the loop thread, which cannot join itself.
BluezCentral::~BluezCentral() {
  if (loop_.joinable()) {
    try {
      connection_->leaveEventLoop();
    } catch (const sdbus::Error&) {
      // Only a loop that has already ended can refuse: the join below returns at once then.
    }
    loop_.join();
  }
  reader_.reset();
  proxies_.clear();
  matches_.clear();
  connection_.reset();
}

void BluezCentral::start() {
  std::weak_ptr<BluezCentral> weak = weak_from_this();
  const async::SerialQueue queue = queue_;
  // Each handler runs on the loop thread: it decodes, then posts. It never locks the central, so
  // the central is never destroyed there.
  auto post = [weak, queue](std::function<void(BluezCentral&)> work) {
    queue.async([weak, work = std::move(work)] {
      if (auto self = weak.lock()) work(*self);
    });
  };
  try {
    connection_ = options_.busAddress ? sdbus::createSessionBusConnectionWithAddress(*options_.busAddress)
                                      : sdbus::createSystemBusConnection();
    matches_.push_back(connection_->addMatch(
        "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
        "arg0='org.bluez'",
        [post](sdbus::Message& message) {
          try {
            std::string name, oldOwner, newOwner;
            message >> name >> oldOwner >> newOwner;
            const bool present = !newOwner.empty();
            // Handed from one owner straight to another (a restarted daemon): the old one's
            // links end with it before the new one's tree is read.
            const bool replaced = present && !oldOwner.empty();
            post([present, replaced](BluezCentral& self) {
              if (replaced) self.onOwnerChanged(false);
              self.onOwnerChanged(present);
            });
          } catch (const sdbus::Error&) {
            // Malformed: ignored.
          }
        }));
    matches_.push_back(connection_->addMatch(
        "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesAdded'",
        [post](sdbus::Message& message) {
          try {
            auto added = std::make_shared<InterfacesAdded>(readInterfacesAdded(message));
            post([added](BluezCentral& self) { self.onAdded(std::move(*added)); });
          } catch (const sdbus::Error&) {
          }
        }));
    matches_.push_back(connection_->addMatch(
        "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesRemoved'",
        [post](sdbus::Message& message) {
          try {
            auto removed = std::make_shared<InterfacesRemoved>(readInterfacesRemoved(message));
            post([removed](BluezCentral& self) { self.onRemoved(std::move(*removed)); });
          } catch (const sdbus::Error&) {
          }
        }));
    matches_.push_back(connection_->addMatch(
        "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
        "path_namespace='/org/bluez'",
        [post](sdbus::Message& message) {
          try {
            auto changed = std::make_shared<PropertiesChanged>(readPropertiesChanged(message));
            post([changed](BluezCentral& self) { self.onChanged(std::move(*changed)); });
          } catch (const sdbus::Error&) {
          }
        }));
    reader_ = std::make_unique<NotifySocketReader>();
    {
      std::lock_guard lock(mutex_);
      busUsable_ = true;
    }
    // The loop of our own rather than enterEventLoopAsync: a bus that goes away (the system bus
    // restarting) makes the loop throw, which on sdbus-c++'s own thread ends the program.
    loop_ = std::thread([connection = connection_.get(), post] {
      try {
        connection->enterEventLoop();
      } catch (const sdbus::Error&) {
        post([](BluezCentral& self) { self.onBusLost(); });
      }
    });
  } catch (const sdbus::Error& e) {
    // No bus (no system bus in a container, a wrong address) or a refusal: reported as the
    // adapter's state below; nothing else is ever sent.
    std::lock_guard lock(mutex_);
    accessDenied_ = e.getName() == accessDenied;
    matches_.clear();
    connection_.reset();
  }
  post([](BluezCentral& self) { self.fetchTree(); });
}

void BluezCentral::send(const std::string& path, const char* interface, const char* method, std::uint64_t timeoutUs,
                        ReplyKind kind, const std::function<void(sdbus::MethodCall&)>& marshal,
                        ReplyHandler onReply) {
  std::weak_ptr<BluezCentral> weak = weak_from_this();
  const async::SerialQueue queue = queue_;
  auto deliver = [weak, queue, onReply](std::shared_ptr<Reply> reply) {
    queue.async([weak, onReply, reply] {
      if (auto self = weak.lock()) onReply(*self, *reply);
    });
  };
  bool usable = false;
  {
    std::lock_guard lock(mutex_);
    usable = busUsable_;
  }
  if (!usable) {
    auto reply = std::make_shared<Reply>();
    reply->errorName = "org.freedesktop.DBus.Error.Disconnected";
    reply->errorMessage = "no bus connection";
    deliver(std::move(reply));
    return;
  }
  try {
    std::unique_ptr<sdbus::IProxy>& proxy = proxies_[path];
    if (!proxy) proxy = sdbus::createProxy(*connection_, bluezService, path);
    sdbus::MethodCall call = proxy->createMethodCall(interface, method);
    if (marshal) marshal(call);
    proxy->callMethod(
        call,
        [deliver, kind](sdbus::MethodReply& message, const sdbus::Error* error) {
          auto reply = std::make_shared<Reply>();
          if (error != nullptr) {
            reply->errorName = error->getName();
            reply->errorMessage = error->getMessage();
          } else {
            try {
              if (kind == ReplyKind::bytes) message >> reply->bytes;
              if (kind == ReplyKind::objects) reply->objects = readManagedObjects(message);
              if (kind == ReplyKind::property) {
                sdbus::Variant value;
                message >> value;
                reply->property = decodeProperty(value);
              }
              if (kind == ReplyKind::acquire) {
                sdbus::UnixFd fd;
                message >> fd >> reply->mtu;
                reply->fd = fd.release();
              }
            } catch (const sdbus::Error& e) {
              reply->errorName = "org.freedesktop.DBus.Error.InvalidSignature";
              reply->errorMessage = "unexpected reply: " + e.getMessage();
            }
          }
          deliver(std::move(reply));
        },
        timeoutUs);
  } catch (const sdbus::Error& e) {
    auto reply = std::make_shared<Reply>();
    reply->errorName = e.getName();
    reply->errorMessage = e.getMessage();
    deliver(std::move(reply));
  }
}

// --- Getters -------------------------------------------------------------------------------

ManagerState BluezCentral::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

Authorization BluezCentral::authorization() const {
  std::lock_guard lock(mutex_);
  return authorization_;
}

bool BluezCentral::isScanning() const {
  std::lock_guard lock(mutex_);
  return scanning_;
}

// The result follows the order of ids and skips unknown ones, so it may be shorter than ids. A
// device that BlueZ has removed is still found, since onRemoved forgets its path but keeps its
// record.
std::vector<std::shared_ptr<Peripheral>> BluezCentral::retrievePeripherals(std::span<const PeripheralId> ids) {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Peripheral>> out;
  for (const PeripheralId& id : ids) {
    auto it = devices_.find(id);
    if (it != devices_.end()) out.push_back(it->second.peripheral);
  }
  return out;
}

// Reads the tree at each call, so a name learned later shows up, and a device no longer in the
// tree gives none although its record remains.
std::optional<std::string> BluezCentral::nameOf(const PeripheralId& id) const {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(id);
  if (it == devices_.end()) return std::nullopt;
  const BluezProperties* properties = tree_.find(it->second.path, deviceInterface);
  if (properties == nullptr) return std::nullopt;
  const std::string* name = propertyOf<std::string>(*properties, "Name");
  return name == nullptr ? std::nullopt : std::optional<std::string>(*name);
}

std::vector<Service> BluezCentral::servicesOf(const PeripheralId& id) const {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(id);
  return it == devices_.end() ? std::vector<Service>{} : it->second.services;
}

std::size_t BluezCentral::maximumWriteValueLengthOf(const PeripheralId& id) const {
  constexpr std::size_t attHeader = 3;
  constexpr std::size_t defaultLength = 20;
  std::lock_guard lock(mutex_);
  auto it = devices_.find(id);
  if (it == devices_.end() || !it->second.owner) return defaultLength;
  // Not the mirrored MTU property: with bluetoothd's GATT cache it is announced at the first
  // link's exchange only, so it is stale (or absent) on later links.
  if (it->second.linkMtu && *it->second.linkMtu > attHeader) return *it->second.linkMtu - attHeader;
  if (it->second.acquiredMtu && *it->second.acquiredMtu > attHeader) return *it->second.acquiredMtu - attHeader;
  return defaultLength;
}

// --- Requests (any thread): each posts its work on the queue --------------------------------

void BluezCentral::scanForPeripherals(const std::optional<std::vector<Uuid>>& services) {
  // The flag rises at once, as stopScan's drops at once: a caller that asks isScanning() right
  // after either sees its own request, whatever the queue still holds.
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    // Without power or an adapter the request is dropped with no report, and it is not taken up
    // again when power returns: the caller has to scan anew after didUpdateState.
    if (state_ != ManagerState::poweredOn || !adapterPath_) return;
    scanning_ = true;
    scanFilter_ = services;
    // Marks this request as the newest. If two quick calls get 4 and 5, the work carrying 4 finds
    // 5 in doScan and sends nothing, so BlueZ is asked once.
    generation = ++scanGeneration_;
  }
  queue_.async([weak = weak_from_this(), generation] {
    if (auto self = weak.lock()) self->doScan(generation);
  });
}

void BluezCentral::stopScan() {
  // The flag drops at once, so no advertisement is reported after stopScan has returned; the
  // call to BlueZ follows on the queue.
  bool wasScanning = false;
  {
    std::lock_guard lock(mutex_);
    wasScanning = std::exchange(scanning_, false);
  }
  if (!wasScanning) return;
  queue_.async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->doStopScan();
  });
}

void BluezCentral::connect(const std::shared_ptr<Peripheral>& peripheral, RequestId id) {
  queue_.async([weak = weak_from_this(), peripheral, id] {
    if (auto self = weak.lock()) self->doConnect(peripheral, id);
  });
}

void BluezCentral::cancelPeripheralConnection(const std::shared_ptr<Peripheral>& peripheral, RequestId connectId) {
  // The blocks hold the peripheral, so its device is remembered until they run.
  queue_.async([weak = weak_from_this(), peripheral, connectId] {
    if (auto self = weak.lock()) self->doCancel(peripheral->identifier(), connectId);
  });
}

void BluezCentral::request(std::shared_ptr<BluezPeripheral> peripheral, Request&& request) {
  // The block holds the peripheral, so its device is remembered until the request is made.
  queue_.async([weak = weak_from_this(), peripheral = std::move(peripheral), request = std::move(request)]() mutable {
    if (auto self = weak.lock()) self->doRequest(peripheral->identifier(), std::move(request));
  });
}

// --- The tree and the adapter ----------------------------------------------------------------

void BluezCentral::fetchTree() {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    // Noted before the call so that an overtaken reply can be told apart: a daemon restart or a
    // lost bus raises treeGeneration_, and onTree and onTreeError ignore a reply that carries the
    // older number.
    generation = treeGeneration_;
  }
  send("/", objectManagerInterface, "GetManagedObjects", treeTimeoutUs, ReplyKind::objects, {},
       [generation](BluezCentral& self, Reply& reply) {
         if (reply.errorName) {
           self.onTreeError(generation, *reply.errorName);
         } else {
           self.onTree(generation, std::move(reply.objects));
         }
       });
}

void BluezCentral::onTree(std::uint64_t generation, std::map<std::string, BluezInterfaces> objects) {
  Effects effects;
  {
    std::lock_guard lock(mutex_);
    if (generation != treeGeneration_) return;
    treeRetryDelayNs_ = 0;
    treeRead_ = true;
    accessDenied_ = false;
    authorization_ = Authorization::allowedAlways;
    setApplicationAuthorization(authorization_);
    tree_.reset(std::move(objects));
    updateLocked(effects);
  }
  effects.run();
}

void BluezCentral::onTreeError(std::uint64_t generation, std::string name) {
  constexpr std::uint64_t firstRetryNs = 250'000'000;
  constexpr std::uint64_t longestRetryNs = 8'000'000'000;
  Effects effects;
  std::uint64_t retryNs = 0;
  {
    std::lock_guard lock(mutex_);
    if (generation != treeGeneration_) return;
    if (name == accessDenied) {
      accessDenied_ = true;
      authorization_ = Authorization::denied;
      setApplicationAuthorization(authorization_);
    }
    treeRead_ = false;
    tree_.clear();
    updateLocked(effects);
    // No owner (or no bus, or a refusal): nothing to retry; a new owner's arrival reads the tree.
    // Any other failure is a daemon that is there but not answering yet.
    const bool noDaemon = name == accessDenied || name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
                          name == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
                          name == "org.freedesktop.DBus.Error.Disconnected";
    if (!noDaemon && busUsable_) {
      treeRetryDelayNs_ = treeRetryDelayNs_ == 0 ? firstRetryNs : std::min(treeRetryDelayNs_ * 2, longestRetryNs);
      retryNs = treeRetryDelayNs_;
    }
  }
  effects.run();
  if (retryNs != 0) {
    queue_.asyncAfter(retryNs, [weak = weak_from_this(), generation] {
      if (auto self = weak.lock()) self->retryTree(generation);
    });
  }
}

void BluezCentral::retryTree(std::uint64_t generation) {
  {
    std::lock_guard lock(mutex_);
    if (generation != treeGeneration_) return;  // the owner changed since: its own read runs
  }
  fetchTree();
}

void BluezCentral::onOwnerChanged(bool present) {
  Effects effects;
  {
    std::lock_guard lock(mutex_);
    ++treeGeneration_;
    treeRetryDelayNs_ = 0;
    treeRead_ = false;
    tree_.clear();
    if (!present) {
      // The daemon left: every link is gone with it; the state says it restarts.
      for (auto& [id, device] : devices_) {
        endLinkLocked(effects, device,
                      PlatformError::stack(StackErrorCode::peripheralDisconnected, "bluetooth daemon left the bus"));
      }
      endDiscoveryLocked();
      state_ = ManagerState::resetting;
      stateReported_ = true;
      effects.add([delegate = delegate_] {
        if (auto d = delegate.lock()) d->didUpdateState(ManagerState::resetting);
      });
    }
  }
  effects.run();
  if (present) fetchTree();
}

void BluezCentral::onBusLost() {
  Effects effects;
  {
    std::lock_guard lock(mutex_);
    busUsable_ = false;
    ++treeGeneration_;
    treeRead_ = false;
    tree_.clear();
    for (auto& [id, device] : devices_) {
      endLinkLocked(effects, device,
                    PlatformError::stack(StackErrorCode::peripheralDisconnected, "bus connection lost"));
    }
    endDiscoveryLocked();
    updateLocked(effects);
  }
  effects.run();
}

// The denial is tested first because it also leaves the tree unread and would otherwise show as
// unsupported. poweredOn needs the whole chain: a usable bus, a tree, an adapter in it and a power
// property that says so.
ManagerState BluezCentral::computeStateLocked() const {
  if (accessDenied_) return ManagerState::unauthorized;
  if (!busUsable_ || !treeRead_ || !adapterPath_) return ManagerState::unsupported;
  const BluezProperties* adapter = tree_.find(*adapterPath_, adapterInterface);
  std::optional<ManagerState> power = adapter == nullptr ? std::nullopt : powerStateOf(*adapter);
  return power.value_or(ManagerState::unsupported);
}

void BluezCentral::updateLocked(Effects& effects) {
  if (!treeRead_ && state_ == ManagerState::resetting && busUsable_ && !accessDenied_) {
    // The daemon is back but its tree is not read yet: stay resetting until it is.
    return;
  }
  adapterPath_ = tree_.adapter(options_.adapter);
  if (adapterPath_) {
    for (const std::string& path : tree_.below(*adapterPath_, deviceInterface)) {
      recordDeviceLocked(path, *tree_.find(path, deviceInterface));
    }
  }
  const ManagerState next = computeStateLocked();
  if (stateReported_ && next == state_) return;
  if (state_ == ManagerState::poweredOn && next != ManagerState::poweredOn) {
    for (auto& [id, device] : devices_) {
      endLinkLocked(effects, device,
                    PlatformError::stack(StackErrorCode::peripheralDisconnected, "adapter powered off"));
    }
    endDiscoveryLocked();
  }
  state_ = next;
  stateReported_ = true;
  effects.add([delegate = delegate_, next] {
    if (auto d = delegate.lock()) d->didUpdateState(next);
  });
}

BluezCentral::Device* BluezCentral::deviceAtLocked(const std::string& path) {
  auto it = byPath_.find(path);
  if (it == byPath_.end()) return nullptr;
  return &devices_.at(it->second);
}

bool BluezCentral::unusedLocked(const Device& device) {
  // use_count is exact enough here: every copy outside the central was made from the central's
  // own (under its mutex) or from another copy, so a count of 1 cannot rise behind our back.
  return !device.owner && device.connecting.empty() && device.peripheral.use_count() == 1;
}

bool BluezCentral::forgetLeastRecentlyUsedLocked(const std::optional<PeripheralId>& keep) {
  auto oldest = devices_.end();
  for (auto it = devices_.begin(); it != devices_.end(); ++it) {
    if (it->first == keep || !unusedLocked(it->second)) continue;
    if (oldest == devices_.end() || it->second.lastUsed < oldest->second.lastUsed) oldest = it;
  }
  if (oldest == devices_.end()) return false;
  if (auto path = byPath_.find(oldest->second.path); path != byPath_.end() && path->second == oldest->first) {
    byPath_.erase(path);
  }
  devices_.erase(oldest);
  return true;
}

void BluezCentral::setMaximumDevices(std::size_t maximum) {
  std::lock_guard lock(mutex_);
  maximumDevices_ = maximum;
  while (devices_.size() > maximumDevices_ && forgetLeastRecentlyUsedLocked(std::nullopt)) {
  }
}

BluezCentral::Device* BluezCentral::recordDeviceLocked(const std::string& path, const BluezProperties& properties) {
  if (Device* known = deviceAtLocked(path)) {
    known->lastUsed = ++useClock_;
    return known;
  }
  const std::string* address = propertyOf<std::string>(properties, "Address");
  const std::string* type = propertyOf<std::string>(properties, "AddressType");
  std::optional<PeripheralId> id =
      address == nullptr ? std::nullopt
                         : bluezDeviceId(*address, type == nullptr ? std::nullopt : std::optional<std::string_view>(*type));
  if (!id) return nullptr;  // no usable identity: not offered to the kit
  auto [it, inserted] = devices_.try_emplace(*id);
  Device& device = it->second;
  if (inserted) {
    device.peripheral = std::make_shared<BluezPeripheral>(BluezPeripheral::PassKey{}, weak_from_this(), *id, queue_);
  }
  if (!device.path.empty() && device.path != path) byPath_.erase(device.path);
  device.path = path;
  device.lastUsed = ++useClock_;
  byPath_.insert_or_assign(path, *id);
  if (inserted && devices_.size() > maximumDevices_) forgetLeastRecentlyUsedLocked(*id);
  return &device;
}

void BluezCentral::onAdded(InterfacesAdded added) {
  Effects effects;
  std::optional<std::pair<std::string, std::uint64_t>> toSend;
  std::optional<PeripheralId> seen;
  bool drive = false;
  {
    std::lock_guard lock(mutex_);
    if (!treeRead_) return;  // the tree being read again holds it
    tree_.apply(added);
    if (added.interfaces.contains(adapterInterface)) {
      updateLocked(effects);
    } else if (added.interfaces.contains(deviceInterface)) {
      if (adapterPath_ && added.path.starts_with(*adapterPath_ + "/")) {
        const BluezProperties& properties = *tree_.find(added.path, deviceInterface);
        Device* device = recordDeviceLocked(added.path, properties);
        if (device != nullptr && device->seeking) {
          // Seen again: the connect that waited for it goes on.
          stopSeekingLocked(*device);
          toSend = connectToSendLocked(*device);
          if (toSend) seen = device->peripheral->identifier();
          drive = true;
        }
        if (properties.contains("RSSI")) reportDiscoveryLocked(effects, added.path);
      }
    }
  }
  effects.run();
  if (toSend) sendConnect(*seen, toSend->first, toSend->second);
  if (drive) driveDiscovery();
}

void BluezCentral::onRemoved(InterfacesRemoved removed) {
  Effects effects;
  {
    std::lock_guard lock(mutex_);
    if (!treeRead_) return;
    tree_.apply(removed);
    const bool adapterGone = std::ranges::find(removed.interfaces, adapterInterface) != removed.interfaces.end();
    const bool deviceGone = std::ranges::find(removed.interfaces, deviceInterface) != removed.interfaces.end();
    if (deviceGone) {
      if (Device* device = deviceAtLocked(removed.path)) {
        const bool wasUnused = unusedLocked(*device);
        endLinkLocked(effects, *device,
                      PlatformError::stack(StackErrorCode::peripheralDisconnected, "device removed"));
        byPath_.erase(removed.path);
        if (wasUnused) devices_.erase(device->peripheral->identifier());
      }
    }
    if (adapterGone) updateLocked(effects);
  }
  effects.run();
}

void BluezCentral::onChanged(PropertiesChanged changed) {
  Effects effects;
  std::optional<PeripheralId> linkDown;
  std::optional<std::pair<std::string, std::uint64_t>> mtuRead;
  std::optional<PeripheralId> mtuOf;
  {
    std::lock_guard lock(mutex_);
    if (!treeRead_ || !tree_.apply(changed)) return;
    if (changed.interface == adapterInterface) {
      if (adapterPath_ && changed.path == *adapterPath_) updateLocked(effects);
    } else if (changed.interface == deviceInterface) {
      // An advertisement seen (not a link's change): the device is in use, and its report goes out.
      const bool advertised = changed.changed.contains("RSSI") || changed.changed.contains("ManufacturerData") ||
                              changed.changed.contains("ServiceData");
      Device* device = deviceAtLocked(changed.path);
      if (device == nullptr && adapterPath_ && changed.path.starts_with(*adapterPath_ + "/")) {
        // Forgotten beyond the bound while still in the tree: remembered again.
        device = recordDeviceLocked(changed.path, *tree_.find(changed.path, deviceInterface));
      } else if (device != nullptr && advertised) {
        device->lastUsed = ++useClock_;
      }
      if (device != nullptr) {
        const BluezProperties* properties = tree_.find(changed.path, deviceInterface);
        // Only a change that carries Connected speaks of the link (one of another type, or an
        // invalidation, is its absence: not connected).
        const bool linkDropped = (changed.changed.contains("Connected") ||
                                  std::ranges::find(changed.invalidated, "Connected") != changed.invalidated.end()) &&
                                 !isTrue(properties, "Connected");
        // Also before Connect's reply: the link came up and dropped, the connect cannot succeed.
        const bool linkOrAttempt = device->owner || (device->connectSent && !device->connecting.empty());
        if (linkDropped && device->disconnecting) {
          linkDown = device->peripheral->identifier();
        }
        if (linkOrAttempt && linkDropped) {
          endLinkLocked(effects, *device,
                        PlatformError::stack(StackErrorCode::peripheralDisconnected, "peripheral disconnected"));
        } else if (device->owner && isTrue(properties, "ServicesResolved")) {
          mtuRead = servicesResolvedLocked(effects, *device);
          if (mtuRead) mtuOf = device->peripheral->identifier();
        }
        if (advertised) reportDiscoveryLocked(effects, changed.path);
      }
    } else if (changed.interface == characteristicInterface) {
      auto value = changed.changed.find("Value");
      std::optional<std::string> devicePath = ancestorOf(changed.path, 2);
      Device* device = devicePath ? deviceAtLocked(*devicePath) : nullptr;
      const auto* bytes = value == changed.changed.end() ? nullptr : std::get_if<BluezBytes>(&value->second);
      if (device != nullptr && device->owner && bytes != nullptr) {
        onValueChangedLocked(effects, *device, changed.path, *bytes);
      }
    }
  }
  effects.run();
  if (linkDown) onLinkDown(*linkDown);
  if (mtuRead) readLinkMtu(*mtuOf, mtuRead->first, mtuRead->second);
}

// Builds the advertisement from the tree rather than from the signal, so a change that carries
// RSSI alone still reports the name and data known so far.
void BluezCentral::reportDiscoveryLocked(Effects& effects, const std::string& path) {
  if (!scanning_ || state_ != ManagerState::poweredOn) return;
  Device* device = deviceAtLocked(path);
  const BluezProperties* properties = tree_.find(path, deviceInterface);
  if (device == nullptr || properties == nullptr) return;
  const std::int16_t* rssi = propertyOf<std::int16_t>(*properties, "RSSI");
  if (rssi == nullptr) return;  // not advertising now
  // The service filter is applied here, as doScan does not pass it to BlueZ. Comparing Uuid values
  // lets a short form match the long text BlueZ gives. A device without UUIDs fails the filter,
  // and an empty list passes nothing, while an absent one passes every device.
  if (scanFilter_) {
    const auto* uuids = propertyOf<std::vector<std::string>>(*properties, "UUIDs");
    const bool passes = uuids != nullptr && std::ranges::any_of(*uuids, [&](const std::string& text) {
      std::optional<Uuid> uuid = Uuid::fromString(text);
      return uuid && std::ranges::find(*scanFilter_, *uuid) != scanFilter_->end();
    });
    if (!passes) return;
  }
  std::optional<std::string> name;
  if (const std::string* text = propertyOf<std::string>(*properties, "Name")) name = *text;
  std::map<std::uint16_t, std::vector<std::uint8_t>> manufacturer;
  if (const auto* data = propertyOf<std::map<std::uint16_t, BluezBytes>>(*properties, "ManufacturerData")) {
    manufacturer = *data;
  }
  std::map<Uuid, std::vector<std::uint8_t>> serviceData;
  if (const auto* data = propertyOf<std::map<std::string, BluezBytes>>(*properties, "ServiceData")) {
    for (const auto& [text, bytes] : *data) {
      if (std::optional<Uuid> uuid = Uuid::fromString(text)) serviceData.emplace(*uuid, bytes);
    }
  }
  AdvertisementData advertisement(std::move(name), std::move(manufacturer), std::move(serviceData));
  // The raw this lasts long enough because effects run within the queue work that holds the
  // central. The check takes mutex_ itself, so the effect has to run after the caller has
  // unlocked.
  effects.add([this, delegate = delegate_, peripheral = device->peripheral, advertisement, rssi = *rssi] {
    // Checked again just before the report: stopScan may have run since.
    if (!isScanning()) return;
    if (auto d = delegate.lock()) d->didDiscover(peripheral, advertisement, rssi);
  });
}

// --- Scanning --------------------------------------------------------------------------------

void BluezCentral::doScan(std::uint64_t generation) {
  {
    std::lock_guard lock(mutex_);
    // Stopped since, or restarted (the newer request drives): nothing to do for this one.
    if (!scanning_ || generation != scanGeneration_) return;
  }
  driveDiscovery();
}

void BluezCentral::doStopScan() { driveDiscovery(); }

void BluezCentral::endDiscoveryLocked() {
  scanning_ = false;
  discovery_ = Discovery::idle;
  startRefusals_ = 0;
  ++discoveryEpoch_;  // replies still on their way speak of the discovery that ended
}

void BluezCentral::driveDiscovery() {
  // One call at a time: bluetoothd refuses a start made while this client's stop completes, and
  // a stop made while its start is pending, with InProgress. Each reply drives the next call.
  std::string adapter;
  std::uint64_t epoch = 0;
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    if (!adapterPath_ || state_ != ManagerState::poweredOn) return;
    // Also for a connect waiting for its device to advertise again (no report: not scanning_).
    const bool wanted = scanning_ || seekers_ > 0;
    if (discovery_ == Discovery::idle && wanted) {
      discovery_ = Discovery::starting;
      start = true;
    } else if (discovery_ == Discovery::active && !wanted) {
      discovery_ = Discovery::stopping;
    } else {
      return;
    }
    adapter = *adapterPath_;
    epoch = discoveryEpoch_;
  }
  if (!start) {
    send(adapter, adapterInterface, "StopDiscovery", kRequestTimeoutUs, ReplyKind::empty, {},
         [epoch](BluezCentral& self, Reply& reply) { self.onDiscoveryReply(epoch, false, reply.errorName); });
    return;
  }
  send(adapter, adapterInterface, "SetDiscoveryFilter", kRequestTimeoutUs, ReplyKind::empty,
       [](sdbus::MethodCall& call) {
         std::map<std::string, sdbus::Variant> filter{{"Transport", sdbus::Variant(std::string("le"))},
                                                      {"DuplicateData", sdbus::Variant(true)}};
         call << filter;
       },
       [](BluezCentral&, Reply&) {});
  send(adapter, adapterInterface, "StartDiscovery", kRequestTimeoutUs, ReplyKind::empty, {},
       [epoch](BluezCentral& self, Reply& reply) { self.onDiscoveryReply(epoch, true, reply.errorName); });
}

void BluezCentral::onDiscoveryReply(std::uint64_t epoch, bool start, const std::optional<std::string>& errorName) {
  constexpr const char* inProgress = "org.bluez.Error.InProgress";
  constexpr std::uint64_t refusedRetryNs = 100'000'000;
  constexpr int maximumStartRefusals = 3;
  bool retryLater = false;
  {
    std::lock_guard lock(mutex_);
    if (epoch != discoveryEpoch_) return;
    if (start) {
      if (!errorName) {
        discovery_ = Discovery::active;
        startRefusals_ = 0;
      } else if (*errorName == inProgress && ++startRefusals_ <= maximumStartRefusals) {
        // A call of this client still completing (one sent before this central knew better):
        // asked again a moment later.
        discovery_ = Discovery::idle;
        retryLater = true;
      } else if (*errorName == inProgress) {
        // Refused again and again: bluetoothd counts this client's discovery as running.
        discovery_ = Discovery::active;
        startRefusals_ = 0;
      } else {
        // NotReady (powered off), Failed: the adapter does not scan, so neither does the central.
        discovery_ = Discovery::idle;
        startRefusals_ = 0;
        scanning_ = false;
      }
    } else if (errorName && *errorName == inProgress) {
      // This client's start still completing: the stop is sent again a moment later.
      discovery_ = Discovery::active;
      retryLater = true;
    } else {
      // Stopped; or "No discovery started", NotReady (powered off): nothing runs either way.
      discovery_ = Discovery::idle;
    }
  }
  if (retryLater) {
    queue_.asyncAfter(refusedRetryNs, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->driveDiscovery();
    });
    return;
  }
  driveDiscovery();
}

// --- Links -----------------------------------------------------------------------------------

void BluezCentral::doConnect(std::shared_ptr<Peripheral> asked, RequestId requestId) {
  Effects effects;
  std::optional<std::pair<std::string, std::uint64_t>> toSend;
  bool drive = false;
  const PeripheralId id = asked->identifier();
  {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(id);
    Device* device = it == devices_.end() ? nullptr : &it->second;
    if (device != nullptr) device->lastUsed = ++useClock_;
    if (state_ == ManagerState::poweredOn && device != nullptr && !device->owner && !byPath_.contains(device->path)) {
      // bluetoothd removed the object of a device seen only by scanning (30 s after its last
      // advertisement): scanned for until it advertises again, then connected; the transport's
      // connect time-out bounds the search.
      device->connecting.push_back(requestId);
      if (!device->seeking) {
        device->seeking = true;
        ++seekers_;
        drive = true;
      }
    } else if (state_ != ManagerState::poweredOn || device == nullptr || !byPath_.contains(device->path)) {
      std::shared_ptr<Peripheral> peripheral = device == nullptr ? asked : device->peripheral;
      effects.add([delegate = delegate_, peripheral, requestId] {
        if (auto d = delegate.lock()) d->didFailToConnect(peripheral, requestId, PlatformError::notConnected());
      });
    } else if (device->owner) {
      device->owner = requestId;
      effects.add([delegate = delegate_, peripheral = device->peripheral, requestId] {
        if (auto d = delegate.lock()) d->didConnect(peripheral, requestId);
      });
    } else {
      device->connecting.push_back(requestId);
      toSend = connectToSendLocked(*device);
    }
  }
  effects.run();
  if (toSend) sendConnect(id, toSend->first, toSend->second);
  if (drive) driveDiscovery();
}

std::optional<std::pair<std::string, std::uint64_t>> BluezCentral::connectToSendLocked(Device& device) {
  // While a link this central ended is still up (bluetoothd's disconnect timer), Connect would be
  // answered at once on that link, which then drops: it waits until the link is down.
  if (device.connecting.empty() || device.connectSent || device.disconnecting || device.seeking) return std::nullopt;
  device.connectSent = true;
  return std::pair(device.path, device.link);
}

void BluezCentral::sendConnect(PeripheralId id, const std::string& path, std::uint64_t link) {
  send(path, deviceInterface, "Connect", connectTimeoutUs, ReplyKind::empty, {},
       [id, link](BluezCentral& self, Reply& reply) {
         std::optional<PlatformError> error;
         if (reply.errorName && *reply.errorName != "org.bluez.Error.AlreadyConnected") {
           error = bluezError(*reply.errorName, reply.errorMessage, BluezCall::connect);
         }
         self.onConnectReply(id, link, error);
       });
}

void BluezCentral::onLinkDown(PeripheralId id) {
  std::optional<std::pair<std::string, std::uint64_t>> toSend;
  {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(id);
    if (it == devices_.end() || !it->second.disconnecting) return;
    it->second.disconnecting = false;
    toSend = connectToSendLocked(it->second);
  }
  if (toSend) sendConnect(id, toSend->first, toSend->second);
}

// Settles every connect waiting on one Connect call. If 5 and 6 wait and the call succeeds, both
// get didConnect and 6, the newest, owns the link; if it fails, both get didFailToConnect with the
// same error.
void BluezCentral::onConnectReply(PeripheralId id, std::uint64_t link, std::optional<PlatformError> error) {
  Effects effects;
  {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(id);
    if (it == devices_.end() || it->second.link != link) return;  // the attempt ended already
    Device& device = it->second;
    device.connectSent = false;
    std::vector<RequestId> waiting = std::exchange(device.connecting, {});
    if (waiting.empty()) return;
    if (error) {
      ++device.link;
      for (RequestId requestId : waiting) {
        effects.add([delegate = delegate_, peripheral = device.peripheral, requestId, error] {
          if (auto d = delegate.lock()) d->didFailToConnect(peripheral, requestId, error);
        });
      }
    } else {
      device.owner = waiting.back();
      for (RequestId requestId : waiting) {
        effects.add([delegate = delegate_, peripheral = device.peripheral, requestId] {
          if (auto d = delegate.lock()) d->didConnect(peripheral, requestId);
        });
      }
    }
  }
  effects.run();
}

void BluezCentral::doCancel(PeripheralId id, RequestId connectId) {
  Effects effects;
  std::optional<std::string> disconnect;
  bool drive = false;
  {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(id);
    if (it == devices_.end()) return;
    Device& device = it->second;
    auto waiting = std::ranges::find(device.connecting, connectId);
    if (waiting != device.connecting.end()) {
      device.connecting.erase(waiting);
      effects.add([delegate = delegate_, peripheral = device.peripheral, connectId] {
        if (auto d = delegate.lock()) d->didDisconnect(peripheral, connectId, std::nullopt);
      });
      if (device.connecting.empty() && device.seeking) {
        stopSeekingLocked(device);
        drive = true;
      } else if (device.connecting.empty()) {
        // Disconnect aborts the pending Connect; its reply is then dropped (new link number).
        ++device.link;
        device.connectSent = false;
        disconnect = device.path;
      }
    } else if (device.owner == connectId) {
      endLinkLocked(effects, device, std::nullopt);
      disconnect = device.path;
    }
    if (disconnect) device.disconnecting = true;
  }
  effects.run();
  if (disconnect) {
    // bluetoothd answers Disconnect once the link is down (at once when there was none).
    send(*disconnect, deviceInterface, "Disconnect", kRequestTimeoutUs, ReplyKind::empty, {},
         [id](BluezCentral& self, Reply&) { self.onLinkDown(id); });
  }
  if (drive) driveDiscovery();
}

void BluezCentral::stopSeekingLocked(Device& device) {
  if (!device.seeking) return;
  device.seeking = false;
  --seekers_;
}

void BluezCentral::endLinkLocked(Effects& effects, Device& device, const std::optional<PlatformError>& error) {
  std::vector<RequestId> ended = std::exchange(device.connecting, {});
  if (device.owner) ended.push_back(*device.owner);
  stopSeekingLocked(device);
  if (ended.empty()) return;
  device.owner.reset();
  device.connectSent = false;
  ++device.link;
  device.discoveries.clear();
  device.services.clear();
  device.reads.clear();
  device.notifying.clear();
  device.acquiredMtu.reset();
  device.linkMtu.reset();
  device.mtu = Device::Mtu::unread;
  for (const auto& [path, socket] : device.acquired) reader_->remove(socket);
  device.acquired.clear();
  device.reacquiring.clear();
  device.reacquired.clear();
  device.closedHere.clear();
  for (RequestId requestId : ended) {
    effects.add([delegate = delegate_, peripheral = device.peripheral, requestId, error] {
      if (auto d = delegate.lock()) d->didDisconnect(peripheral, requestId, error);
    });
  }
}

}  // namespace moxell::bluetooth::bluez
