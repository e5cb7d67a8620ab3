// BluezCentral: the requests of its peripherals (discovery, reads, writes, notifications).

#include <unistd.h>

#include <algorithm>
#include <utility>

#include <sdbus-c++/sdbus-c++.h>

#include "platform/bluetooth/bluez/BluezCentral.h"
#include "platform/bluetooth/bluez/BluezPeripheral.h"
#include "platform/bluetooth/bluez/NotifySocketReader.h"

namespace moxell::bluetooth::bluez {

namespace {

// Carries out a peripheral's requests against BlueZ over D-Bus and turns replies, value changes
// and notify sockets into delegate calls. doRequest looks up the device under mutex_, then either
// queues an answer at once or prepares a D-Bus call that is sent after the lock is released.
// Methods ending in Locked expect mutex_ to be held and only add delegate calls to an Effects,
// which its owner runs once the lock is gone. A reply handler finds the device again by id and
// compares its link number, so a reply from an ended link changes nothing. Notifications arrive
// through an acquired socket or as Value changes, and the sets kept per device decide which of the
// two is reported.
PlatformError invalidHandle() { return PlatformError::att(AttErrorCode::invalidHandle, "invalid handle"); }

}  // namespace

// Builds the list from the object tree alone, without a D-Bus call. Objects that are not primary
// services, or that lack a readable UUID or handle, are skipped. The services carry no
// characteristics yet; a discoverCharacteristics request adds them.
std::vector<Service> BluezCentral::servicesInTreeLocked(const Device& device) const {
  std::vector<Service> out;
  for (const std::string& path : tree_.below(device.path, serviceInterface)) {
    const BluezProperties& properties = *tree_.find(path, serviceInterface);
    const bool* primary = propertyOf<bool>(properties, "Primary");
    std::optional<Uuid> uuid = uuidOf(properties);
    std::optional<std::uint16_t> handle = handleInPath(path, "service");
    if (primary == nullptr || !*primary || !uuid || !handle) continue;
    out.emplace_back(*uuid, *handle);
  }
  std::ranges::sort(out, {}, &Service::handle);
  return out;
}

// A path without a readable handle gives an empty optional, which is unequal to every number, so
// it can't match by accident. Returns nullopt when no characteristic below the device has the
// handle.
std::optional<std::string> BluezCentral::characteristicPathLocked(const Device& device, std::uint16_t handle) const {
  for (const std::string& path : tree_.below(device.path, characteristicInterface)) {
    if (handleInPath(path, "char") == handle) return path;
  }
  return std::nullopt;
}

// Moves the device from MTU not asked, to asked, to read, and answers waiting discoveries only in
// the last state. A returned pair (characteristic path, link) tells the caller to call readLinkMtu
// after unlocking. While a read is under way nullopt comes back, so a second discovery waits for
// that same read instead of starting another.
std::optional<std::pair<std::string, std::uint64_t>> BluezCentral::servicesResolvedLocked(Effects& effects,
                                                                                          Device& device) {
  if (device.mtu == Device::Mtu::read) {
    answerDiscoveriesLocked(effects, device);
    return std::nullopt;
  }
  if (device.mtu == Device::Mtu::asked) return std::nullopt;
  const std::vector<std::string> characteristics = tree_.below(device.path, characteristicInterface);
  // The MTU is read from a characteristic's property. With no characteristic there is nothing to
  // ask, so the state goes straight to read; otherwise the discoveries would wait forever.
  if (characteristics.empty()) {
    device.mtu = Device::Mtu::read;
    answerDiscoveriesLocked(effects, device);
    return std::nullopt;
  }
  device.mtu = Device::Mtu::asked;
  return std::pair(characteristics.front(), device.link);
}

// Must be called without mutex_, since it sends a D-Bus call. Whatever the reply, the state ends
// as read and the waiting discoveries are answered, so a failed MTU read delays a discovery but
// doesn't fail it.
void BluezCentral::readLinkMtu(PeripheralId id, const std::string& characteristicPath, std::uint64_t link) {
  send(characteristicPath, "org.freedesktop.DBus.Properties", "Get", kRequestTimeoutUs, ReplyKind::property,
       [](sdbus::MethodCall& call) { call << std::string(characteristicInterface) << std::string("MTU"); },
       [id, link](BluezCentral& self, Reply& reply) {
         Effects effects;
         {
           std::lock_guard lock(self.mutex_);
           auto it = self.devices_.find(id);
           // The link number tells connections of one device apart: a reply asked for on link 3
           // that arrives during link 4 must not set the new link's MTU.
           if (it == self.devices_.end() || it->second.link != link) return;
           Device& device = it->second;
           // Without an answer the AcquireNotify MTU, else the smallest, stands in.
           if (const std::uint16_t* mtu = std::get_if<std::uint16_t>(&reply.property); mtu && !reply.errorName) {
             device.linkMtu = *mtu;
           }
           device.mtu = Device::Mtu::read;
           self.answerDiscoveriesLocked(effects, device);
         }
         effects.run();
       });
}

// Does nothing until the MTU state is read, so delegates hear of services only after linkMtu has
// had its chance to be set. The tree is read once for all waiting requests.
void BluezCentral::answerDiscoveriesLocked(Effects& effects, Device& device) {
  if (device.discoveries.empty() || device.mtu != Device::Mtu::read) return;
  const std::vector<Service> all = servicesInTreeLocked(device);
  // Taking the whole list out first leaves the queue empty, so each request is answered once even
  // if this method is called again.
  for (const Request& request : std::exchange(device.discoveries, {})) {
    std::vector<Service> found;
    for (const Service& service : all) {
      // No filter means every primary service. A filter that is present but empty matches none,
      // and the request is then answered with an empty list.
      if (!request.filter || std::ranges::find(*request.filter, service.uuid()) != request.filter->end()) {
        found.push_back(service);
      }
    }
    device.services = std::move(found);
    answerLocked(effects, device, request, std::nullopt);
  }
}

// Queues the one delegate call that ends a request. The closure owns copies of the request, error
// and value and shares the peripheral, so it stays valid after the lock is released, even if the
// device entry changes meanwhile. The delegate is fetched when the closure runs, so one cleared by
// then is simply not called.
void BluezCentral::answerLocked(Effects& effects, Device& device, const Request& request,
                                const std::optional<PlatformError>& error, std::vector<std::uint8_t> value) {
  std::shared_ptr<BluezPeripheral> peripheral = device.peripheral;
  effects.add([peripheral, request, error, value = std::move(value)] {
    std::shared_ptr<PeripheralDelegate> delegate = peripheral->delegate();
    if (!delegate) return;
    switch (request.kind) {
      case Request::Kind::discoverServices:
        delegate->didDiscoverServices(*peripheral, request.id, error);
        break;
      case Request::Kind::discoverCharacteristics:
        delegate->didDiscoverCharacteristics(*peripheral, *request.service, request.id, error);
        break;
      case Request::Kind::read:
        delegate->didUpdateValue(*peripheral, *request.characteristic, value, request.id, error);
        break;
      case Request::Kind::write:
        delegate->didWriteValue(*peripheral, *request.characteristic, request.id, error);
        break;
      case Request::Kind::setNotify:
        delegate->didUpdateNotificationState(*peripheral, *request.characteristic, request.id, error);
        break;
    }
  });
}

// Works in two halves. Under mutex_ it checks the device, updates its bookkeeping and decides what
// to send; after unlocking it runs the effects, then the D-Bus call, then the MTU read. Requests
// that fail early (no owner, unknown handle) are answered through effects without any D-Bus
// traffic.
void BluezCentral::doRequest(PeripheralId id, Request request) {
  Effects effects;
  std::function<void()> call;
  std::optional<std::pair<std::string, std::uint64_t>> mtuRead;
  {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(id);
    if (it == devices_.end()) return;  // never handed out: cannot happen
    Device& device = it->second;
    if (!device.owner) {
      answerLocked(effects, device, request, PlatformError::notConnected());
    } else if (request.kind == Request::Kind::discoverServices) {
      // Queued before the check below, so that servicesResolvedLocked finds it and can answer it
      // at once. If services are not resolved yet, it stays in the queue for a later
      // answerDiscoveriesLocked.
      device.discoveries.push_back(request);
      if (isTrue(tree_.find(device.path, deviceInterface), "ServicesResolved")) {
        mtuRead = servicesResolvedLocked(effects, device);
      }
    } else if (request.kind == Request::Kind::discoverCharacteristics) {
      std::optional<std::string> servicePath;
      // The service is looked up by handle in the current tree, not in device.services, so a
      // service that has since gone is answered with an invalid handle.
      for (const std::string& path : tree_.below(device.path, serviceInterface)) {
        if (handleInPath(path, "service") == request.service->handle()) servicePath = path;
      }
      if (!servicePath) {
        answerLocked(effects, device, request, invalidHandle());
      } else {
        std::vector<Characteristic> characteristics;
        for (const std::string& path : tree_.below(*servicePath, characteristicInterface)) {
          const BluezProperties& properties = *tree_.find(path, characteristicInterface);
          std::optional<Uuid> uuid = uuidOf(properties);
          std::optional<std::uint16_t> handle = handleInPath(path, "char");
          if (uuid && handle) characteristics.emplace_back(*uuid, characteristicPropertiesOf(properties), *handle);
        }
        std::ranges::sort(characteristics, {}, &Characteristic::handle);
        Service found(request.service->uuid(), request.service->handle(), std::move(characteristics));
        // Replaces the service of the same handle, or appends it, so that device.services holds
        // one entry per handle with its latest characteristics.
        auto known = std::ranges::find(device.services, found.handle(), &Service::handle);
        if (known != device.services.end()) {
          *known = found;
        } else {
          device.services.push_back(found);
        }
        // The delegate is handed the service stored in the request, so it has to be the one that
        // now carries the characteristics.
        request.service = found;
        answerLocked(effects, device, request, std::nullopt);
      }
    } else {
      std::optional<std::string> path = characteristicPathLocked(device, request.characteristic->handle());
      if (!path) {
        // A write without response has no answer by design, so a missing characteristic is dropped
        // silently here too.
        if (!(request.kind == Request::Kind::write && request.writeType == WriteType::withoutResponse)) {
          answerLocked(effects, device, request, invalidHandle());
        }
      } else {
        // Copies what it needs by value because it runs after mutex_ is released, when the device
        // may have changed. The offered and acquired flags are taken now, before the switch-off
        // code below erases the socket entry; taken later, acquired would be false and a needless
        // StopNotify would be sent.
        call = [this, request, path = *path, link = device.link, id,
                offered = tree_.find(*path, characteristicInterface)->contains("NotifyAcquired"),
                acquired = device.acquired.contains(*path) || device.reacquiring.contains(*path)]() {
          // Shared end of the calls that need an answer. It sorts a reply three ways: an ATT
          // unlikely error is set aside for a link check, a reply with a socket goes to
          // onAcquiredLocked, and the rest goes to onReplyLocked.
          auto onReply = [request, path, link, id](BluezCentral& self, Reply& reply) {
            Effects effects;
            std::optional<PlatformError> lossOrError;
            {
              std::lock_guard lock(self.mutex_);
              auto it = self.devices_.find(id);
              if (it == self.devices_.end() || it->second.link != link) return;  // its link ended
              std::optional<PlatformError> error;
              if (reply.errorName) error = bluezError(*reply.errorName, reply.errorMessage);
              if (error && error->domain() == PlatformError::attDomain && error->code() == AttErrorCode::unlikelyError) {
                lossOrError = error;
              } else if (!error && request.kind == Request::Kind::setNotify && request.enable && reply.fd >= 0) {
                // Swapping in -1 takes the descriptor out of the Reply, which would otherwise
                // close the socket that the reader is about to use.
                self.onAcquiredLocked(effects, it->second, &request, path, std::exchange(reply.fd, -1), reply.mtu);
              } else {
                self.onReplyLocked(effects, it->second, request, path, error, std::move(reply.bytes));
              }
            }
            effects.run();
            // Runs after the lock is released, because answerUnlessLinkLost takes mutex_ itself.
            // Until it decides, the request stays unanswered and a read still counts as
            // outstanding.
            if (lossOrError) self.answerUnlessLinkLost(id, link, request, path, std::move(*lossOrError));
          };
          switch (request.kind) {
            case Request::Kind::read:
              send(path, characteristicInterface, "ReadValue", kRequestTimeoutUs, ReplyKind::bytes,
                   [](sdbus::MethodCall& call) { call << std::map<std::string, sdbus::Variant>{}; }, onReply);
              break;
            case Request::Kind::write: {
              const bool withResponse = request.writeType == WriteType::withResponse;
              send(path, characteristicInterface, "WriteValue", kRequestTimeoutUs, ReplyKind::empty,
                   [&request, withResponse](sdbus::MethodCall& call) {
                     std::map<std::string, sdbus::Variant> options{
                         {"type", sdbus::Variant(std::string(withResponse ? "request" : "command"))}};
                     call << request.value << options;
                   },
                   withResponse ? ReplyHandler(onReply) : ReplyHandler([](BluezCentral&, Reply&) {}));
              break;
            }
            case Request::Kind::setNotify:
              // A socket is preferred when the characteristic has the NotifyAcquired property.
              // Without it, StartNotify is used and values come as Value changes.
              if (request.enable && offered) {
                acquireNotify(id, link, path, 0, onReply);
              } else if (!request.enable && acquired) {
                // Closing the socket is the whole of switching an acquired notification off.
                Reply done;
                onReply(*this, done);
              } else {
                send(path, characteristicInterface, request.enable ? "StartNotify" : "StopNotify", kRequestTimeoutUs,
                     ReplyKind::empty, {}, onReply);
              }
              break;
            default:
              break;
          }
        };
        // Counted under the lock before the call is sent, so a Value change that overtakes the
        // reply is already recognised as a possible echo and held back.
        if (request.kind == Request::Kind::read) ++device.reads[*path].outstanding;
        if (request.kind == Request::Kind::setNotify && !request.enable) {
          auto acquired = device.acquired.find(*path);
          if (acquired != device.acquired.end()) {
            reader_->remove(acquired->second);
            device.acquired.erase(acquired);
            // Remembered so that acquireNotify can tell a refusal caused by this close, which is
            // worth retrying, from one caused by another client.
            device.closedHere.insert(*path);
          }
          device.reacquiring.erase(*path);  // its socket, when it comes, is closed unused
          // Removed before the daemon has replied, so Value changes stop being reported from this
          // moment.
          device.notifying.erase(*path);
        }
      }
    }
  }
  effects.run();
  // Must come after the lock's scope: switching off an acquired notification calls onReply
  // directly, and that locks mutex_ again.
  if (call) call();
  if (mtuRead) readLinkMtu(id, mtuRead->first, mtuRead->second);
}

// Finishes a request and separates read echoes from notifications. A read's result also shows up
// as a Value change, before or after its reply. Example: with one read outstanding, changes 05 and
// 06 are held; the reply 05 removes the held 05, the count falls to 0, and 06 is passed on as a
// notification ahead of the read's answer.
void BluezCentral::onReplyLocked(Effects& effects, Device& device, const Request& request, const std::string& path,
                                 const std::optional<PlatformError>& error, std::vector<std::uint8_t> value) {
  if (request.kind == Request::Kind::read) {
    constexpr std::size_t maximumExpected = 4;
    ReadEcho& echo = device.reads[path];
    if (echo.outstanding > 0) --echo.outstanding;
    if (!error) {
      auto before = std::ranges::find(echo.held, value);
      if (before != echo.held.end()) {
        echo.held.erase(before);  // its echo came before the reply
      } else {
        // Its echo may still come. Kept for a few reads only: a daemon that never echoes costs
        // at most that many notifications carrying a read's bytes.
        echo.expected.push_back(value);
        // Drops the oldest entry: after five differing reads without an echo, the first value is
        // forgotten and the last four are kept.
        if (echo.expected.size() > maximumExpected) echo.expected.erase(echo.expected.begin());
      }
    }
    // With two reads outstanding, held values wait for the second reply too, since either reply
    // may claim one as its echo.
    if (echo.outstanding == 0) {
      for (const std::vector<std::uint8_t>& held : std::exchange(echo.held, {})) {
        notifyValueLocked(effects, device, path, held);
      }
    }
  }
  // Reached by a successful StartNotify; a switch-on that got a socket is recorded in
  // onAcquiredLocked instead.
  if (request.kind == Request::Kind::setNotify && request.enable && !error) device.notifying.insert(path);
  if (error) value.clear();
  answerLocked(effects, device, request, error, std::move(value));
}

// Decides whether a changed Value is a read's echo or a notification. Expected echoes are checked
// first, and one match uses up one entry, so two reads that returned the same bytes absorb two
// changes.
void BluezCentral::onValueChangedLocked(Effects& effects, Device& device, const std::string& path,
                                        const std::vector<std::uint8_t>& value) {
  ReadEcho& echo = device.reads[path];
  auto after = std::ranges::find(echo.expected, value);
  if (after != echo.expected.end()) {
    echo.expected.erase(after);  // the echo of a read already answered
    return;
  }
  if (echo.outstanding > 0) {
    echo.held.push_back(value);  // told apart from the read's echo once its reply is in
    return;
  }
  notifyValueLocked(effects, device, path, value);
}

void BluezCentral::notifyValueLocked(Effects& effects, Device& device, const std::string& path,
                                     const std::vector<std::uint8_t>& value) {
  // While a socket is acquired, notifications come through it, so a Value change is dropped to
  // avoid reporting the same one twice. A path not switched on is dropped as well.
  if (!device.notifying.contains(path) || device.acquired.contains(path)) return;
  std::optional<std::uint16_t> handle = handleInPath(path, "char");
  const BluezProperties* properties = tree_.find(path, characteristicInterface);
  std::optional<Uuid> uuid = properties == nullptr ? std::nullopt : uuidOf(*properties);
  if (!handle || !uuid) return;
  Characteristic characteristic(*uuid, characteristicPropertiesOf(*properties), *handle);
  effects.add([peripheral = device.peripheral, characteristic, value] {
    if (auto delegate = peripheral->delegate()) {
      delegate->didUpdateValue(*peripheral, characteristic, value, RequestId::unsolicited(), std::nullopt);
    }
  });
}

// Hands the descriptor to the reader and records the socket as the current one for the path. A
// null request means a re-acquisition, which the delegate is not told about. Any earlier socket
// for the path is removed first, so only one feeds it.
void BluezCentral::onAcquiredLocked(Effects& effects, Device& device, const Request* request, const std::string& path,
                                    int fd, std::uint16_t mtu) {
  auto previous = device.acquired.find(path);
  if (previous != device.acquired.end()) reader_->remove(previous->second);
  device.notifying.insert(path);
  device.acquiredMtu = mtu;
  // The callbacks hold a weak pointer, so the reader doesn't keep the central alive, and a
  // callback that outlives the central does nothing.
  std::weak_ptr<BluezCentral> weak = weak_from_this();
  const std::uint64_t socket = reader_->add(
      fd, mtu,
      [weak, queue = queue_, path, link = device.link](std::uint64_t socket, std::vector<std::uint8_t> bytes) {
        queue.async([weak, path, link, socket, bytes = std::move(bytes)]() mutable {
          if (auto self = weak.lock()) self->onNotification(std::move(path), link, socket, std::move(bytes));
        });
      },
      [weak, queue = queue_, path, link = device.link](std::uint64_t socket) {
        queue.async([weak, path, link, socket]() mutable {
          if (auto self = weak.lock()) self->onNotifySocketClosed(std::move(path), link, socket);
        });
      });
  // Bytes may arrive before this entry exists, but their handlers need mutex_, which is held here,
  // so they find the socket already recorded.
  device.acquired.insert_or_assign(path, socket);
  if (request != nullptr) answerLocked(effects, device, *request, std::nullopt);
}

// Accepts a socket event only if its link and socket number are both still current, which discards
// events queued before a switch-off or replacement. The device is two levels above the
// characteristic: .../dev_X/service000a/char000b gives .../dev_X. The returned pointer is valid
// only while mutex_ stays held.
BluezCentral::Device* BluezCentral::deviceOfSocketLocked(const std::string& path, std::uint64_t link,
                                                        std::uint64_t socket) {
  std::optional<std::string> devicePath = ancestorOf(path, 2);
  Device* device = devicePath ? deviceAtLocked(*devicePath) : nullptr;
  if (device == nullptr || device->link != link) return nullptr;
  auto acquired = device->acquired.find(path);
  if (acquired == device->acquired.end() || acquired->second != socket) return nullptr;
  return device;
}

// Reports bytes from the socket straight away, without the echo matching that Value changes need,
// because a read's result doesn't travel through the notify socket.
void BluezCentral::onNotification(std::string path, std::uint64_t link, std::uint64_t socket,
                                  std::vector<std::uint8_t> bytes) {
  Effects effects;
  {
    std::lock_guard lock(mutex_);
    Device* device = deviceOfSocketLocked(path, link, socket);
    if (device == nullptr) return;
    std::optional<std::uint16_t> handle = handleInPath(path, "char");
    const BluezProperties* properties = tree_.find(path, characteristicInterface);
    std::optional<Uuid> uuid = properties == nullptr ? std::nullopt : uuidOf(*properties);
    if (!handle || !uuid) return;
    Characteristic characteristic(*uuid, characteristicPropertiesOf(*properties), *handle);
    effects.add([peripheral = device->peripheral, characteristic, bytes = std::move(bytes)] {
      if (auto delegate = peripheral->delegate()) {
        delegate->didUpdateValue(*peripheral, characteristic, bytes, RequestId::unsolicited(), std::nullopt);
      }
    });
  }
  effects.run();
}

void BluezCentral::onNotifySocketClosed(std::string path, std::uint64_t link, std::uint64_t socket) {
  // The daemon closed the socket while the link is up as far as this central knows: another
  // client's StopNotify, the characteristic going, or a link loss whose Connected false is still
  // on its way. The notifications are still wanted, so they are acquired again on the same link
  // (a link loss fails that call and is reported by its Connected false). A daemon that keeps
  // closing them gets the link ended instead, so the session sees it.
  constexpr int maximumReacquisitions = 3;
  std::optional<PeripheralId> reacquire;
  Effects effects;
  {
    std::lock_guard lock(mutex_);
    Device* device = deviceOfSocketLocked(path, link, socket);
    if (device == nullptr) return;  // the link ended, or the socket was switched off or replaced
    // The path stays in notifying, so with this entry gone any Value changes are reported until a
    // new socket is in place.
    device->acquired.erase(path);
    // Counts closes per characteristic: the first, second and third lead to a new acquisition, the
    // fourth ends the link.
    if (++device->reacquired[path] > maximumReacquisitions) {
      endLinkLocked(effects, *device,
                    PlatformError::stack(StackErrorCode::peripheralDisconnected,
                                         "notifications kept stopping: the daemon closed their socket " +
                                             std::to_string(maximumReacquisitions + 1) + " times"));
    } else {
      // Marks the attempt as wanted. A switch-off erases the mark, and the replies in
      // reacquireNotify then find nothing to do.
      device->reacquiring.insert(path);
      reacquire = device->peripheral->identifier();
    }
  }
  effects.run();
  if (reacquire) reacquireNotify(*reacquire, std::move(path), link);
}

// Tries AcquireNotify and, if another client is in the way, StartNotify. Each reply first checks
// under the lock that the attempt is still wanted. No request is answered here: the caller's
// notifications either carry on or the link is ended.
void BluezCentral::reacquireNotify(PeripheralId id, std::string path, std::uint64_t link) {
  // Whether the re-acquisition is still wanted on that link (not switched off, link not ended).
  auto wanted = [id, link](BluezCentral& self, const std::string& path) -> Device* {
    auto it = self.devices_.find(id);
    if (it == self.devices_.end() || it->second.link != link || !it->second.reacquiring.contains(path)) return nullptr;
    return &it->second;
  };
  auto onStart = [path, wanted](BluezCentral& self, Reply& reply) {
    Effects effects;
    {
      std::lock_guard lock(self.mutex_);
      Device* device = wanted(self, path);
      if (device == nullptr) return;
      device->reacquiring.erase(path);
      if (reply.errorName) {
        const PlatformError error = bluezError(*reply.errorName, reply.errorMessage);
        self.endLinkLocked(effects, *device,
                           PlatformError::stack(StackErrorCode::peripheralDisconnected,
                                                "notifications stopped and could not be restarted: " +
                                                    error.description()));
      } else {
        device->notifying.insert(path);
      }
    }
    effects.run();
  };
  auto onAcquire = [path, wanted, onStart](BluezCentral& self, Reply& reply) {
    Effects effects;
    bool refused = false;
    {
      std::lock_guard lock(self.mutex_);
      Device* device = wanted(self, path);
      if (device == nullptr) return;  // the Reply closes an unused socket
      // On a refusal the reacquiring mark is left in place, because onStart checks it again and
      // would otherwise ignore its reply.
      refused = reply.errorName || reply.fd < 0;
      if (!refused) {
        device->reacquiring.erase(path);
        self.onAcquiredLocked(effects, *device, nullptr, path, std::exchange(reply.fd, -1), reply.mtu);
      }
    }
    effects.run();
    if (refused) {
      // Refused because another client holds the notifications: StartNotify and Value changes,
      // as for a switch-on. Any other failure (the link going, the daemon failing) ends the
      // link: a StartNotify made while bluetoothd is not connected succeeds and arms the
      // notifications for a later link nobody asked them for.
      const bool heldElsewhere = reply.errorName == std::optional<std::string>("org.bluez.Error.NotPermitted") ||
                                 reply.errorName == std::optional<std::string>("org.bluez.Error.InProgress");
      if (heldElsewhere) {
        self.send(path, characteristicInterface, "StartNotify", kRequestTimeoutUs, ReplyKind::empty, {}, onStart);
      } else {
        onStart(self, reply);
      }
    }
  };
  send(path, characteristicInterface, "AcquireNotify", kRequestTimeoutUs, ReplyKind::acquire,
       [](sdbus::MethodCall& call) { call << std::map<std::string, sdbus::Variant>{}; }, onAcquire);
}

// Settles whether an ATT unlikely error belongs to the peripheral or to a lost link. If Connected
// can't be read or is false, the link is ended here; if it is true, the error is delivered 500 ms
// later, provided the same link still exists.
void BluezCentral::answerUnlessLinkLost(PeripheralId id, std::uint64_t link, Request request, std::string path,
                                        PlatformError error) {
  // bluetoothd fails the calls pending at a link loss with this ATT error, sometimes before it
  // reports Connected false (also before its own Connected reads false). The link's state is
  // asked, and a link still up is given a moment to show its loss: a call whose link drops is
  // ended by that loss (didDisconnect), never answered as a peripheral's error.
  constexpr std::uint64_t lossGraceNs = 500'000'000;
  std::string devicePath;
  {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(id);
    if (it == devices_.end() || it->second.link != link) return;
    devicePath = it->second.path;
  }
  auto answer = [id, link, request, path, error](BluezCentral& self) {
    Effects effects;
    {
      std::lock_guard lock(self.mutex_);
      auto it = self.devices_.find(id);
      if (it == self.devices_.end() || it->second.link != link) return;  // the loss ended it
      // Goes through onReplyLocked, not answerLocked, so that a failed read also lowers its
      // outstanding count and releases the values held for it.
      self.onReplyLocked(effects, it->second, request, path, error, {});
    }
    effects.run();
  };
  send(devicePath, "org.freedesktop.DBus.Properties", "Get", kRequestTimeoutUs, ReplyKind::property,
       [](sdbus::MethodCall& call) { call << std::string(deviceInterface) << std::string("Connected"); },
       [id, link, answer](BluezCentral& self, Reply& reply) {
         const bool* connected = std::get_if<bool>(&reply.property);
         if (reply.errorName || connected == nullptr || !*connected) {
           Effects effects;
           {
             std::lock_guard lock(self.mutex_);
             auto it = self.devices_.find(id);
             if (it == self.devices_.end() || it->second.link != link) return;
             self.endLinkLocked(effects, it->second,
                                PlatformError::stack(StackErrorCode::peripheralDisconnected, "peripheral disconnected"));
           }
           effects.run();
           return;
         }
         // Captures a weak pointer, so a pending delay doesn't keep the central alive; if it is
         // gone by then, no answer is given.
         self.queue_.asyncAfter(lossGraceNs, [weak = self.weak_from_this(), answer] {
           if (auto central = weak.lock()) answer(*central);
         });
       });
}

// Passes a successful reply, socket included, to onReply, and otherwise retries or falls back to
// StartNotify, whose result goes to the same onReply. Attempts count from 0 to 4: after the fifth
// refusal 4 + 1 < 5 is false, so StartNotify is sent after four waits of 50 ms, about 200 ms in
// all.
void BluezCentral::acquireNotify(PeripheralId id, std::uint64_t link, std::string path, int attempt,
                                 ReplyHandler onReply) {
  // bluetoothd refuses AcquireNotify with "Notify acquired" until it has noticed the close of the
  // socket before; this central closing one itself (a switch off and on again) asks again a
  // moment later. Any other refusal (another client holds it, or the daemon will not): StartNotify
  // and Value changes.
  constexpr int maximumAttempts = 5;
  constexpr std::uint64_t retryNs = 50'000'000;
  auto onAcquire = [id, link, path, attempt, onReply](BluezCentral& self, Reply& reply) {
    if (!reply.errorName) return onReply(self, reply);
    bool retry = false;
    {
      std::lock_guard lock(self.mutex_);
      auto it = self.devices_.find(id);
      if (it == self.devices_.end() || it->second.link != link) return;  // the link it was asked for ended
      // All the conditions must hold: without the closedHere check, a socket held by another
      // client would be retried to the limit before falling back.
      retry = *reply.errorName == "org.bluez.Error.NotPermitted" && reply.errorMessage == "Notify acquired" &&
              it->second.closedHere.contains(path) && attempt + 1 < maximumAttempts;
    }
    if (retry) {
      self.queue_.asyncAfter(retryNs, [weak = self.weak_from_this(), id, link, path, attempt, onReply] {
        if (auto central = weak.lock()) central->acquireNotify(id, link, path, attempt + 1, onReply);
      });
      return;
    }
    self.send(path, characteristicInterface, "StartNotify", kRequestTimeoutUs, ReplyKind::empty, {}, onReply);
  };
  send(path, characteristicInterface, "AcquireNotify", kRequestTimeoutUs, ReplyKind::acquire,
       [](sdbus::MethodCall& call) { call << std::map<std::string, sdbus::Variant>{}; }, onAcquire);
}

}  // namespace moxell::bluetooth::bluez
