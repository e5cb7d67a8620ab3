/*
 * Forwards each peripheral call to the central, which holds the real state, and supplies a
 * fallback for when the central is gone. A request is packed into a BluezCentral::Request and
 * handed over with a shared pointer to this handle. If the weak pointer no longer locks, the
 * failure is posted on the queue instead, so the delegate is not called from inside the request
 * method. The delegate is the only member that changes after construction, and the mutex guards it
 * alone.
 */
#include "platform/bluetooth/bluez/BluezPeripheral.h"

#include <utility>

#include "platform/bluetooth/bluez/BluezCentral.h"

namespace moxell::bluetooth::bluez {

// The PassKey parameter lets only BluezCentral create handles although the constructor is public.
// Handles must be owned by a shared_ptr, since the requests call shared_from_this(). The queue is
// held here as a member so that failures can still be posted without the central.
BluezPeripheral::BluezPeripheral(PassKey, std::weak_ptr<BluezCentral> central, PeripheralId id,
                                 async::SerialQueue queue)
    : central_(std::move(central)), id_(id), queue_(std::move(queue)) {}

std::optional<std::string> BluezPeripheral::name() const {
  auto central = central_.lock();
  return central ? central->nameOf(id_) : std::nullopt;
}

void BluezPeripheral::setDelegate(std::weak_ptr<PeripheralDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

std::shared_ptr<PeripheralDelegate> BluezPeripheral::delegate() const {
  std::lock_guard lock(mutex_);
  // Locking the weak pointer keeps the delegate alive for the caller's use. The mutex is released
  // on return, so a delegate may call setDelegate from within its callback without deadlock.
  return delegate_.lock();
}

std::vector<Service> BluezPeripheral::services() const {
  auto central = central_.lock();
  return central ? central->servicesOf(id_) : std::vector<Service>{};
}

std::size_t BluezPeripheral::maximumWriteValueLength(WriteType) const {
  // 20 bytes is what a write can carry with the default 23-byte ATT MTU, after its 3-byte header.
  constexpr std::size_t unconnected = 20;
  auto central = central_.lock();
  return central ? central->maximumWriteValueLengthOf(id_) : unconnected;
}

void BluezPeripheral::discoverServices(const std::optional<std::vector<Uuid>>& filter, RequestId id) {
  BluezCentral::Request request{BluezCentral::Request::Kind::discoverServices, id};
  request.filter = filter;
  // The locked pointer keeps the central alive until request() returns. The return matters:
  // without it the failure below would be posted as well.
  if (auto central = central_.lock()) return central->request(shared_from_this(), std::move(request));
  // Capturing self keeps this handle alive until the callback has run, even if the caller drops it
  // meanwhile.
  queue_.async([self = shared_from_this(), id] {
    if (auto d = self->delegate()) d->didDiscoverServices(*self, id, PlatformError::notConnected());
  });
}

void BluezPeripheral::discoverCharacteristics(const Service& service, RequestId id) {
  BluezCentral::Request request{BluezCentral::Request::Kind::discoverCharacteristics, id};
  request.service = service;
  if (auto central = central_.lock()) return central->request(shared_from_this(), std::move(request));
  queue_.async([self = shared_from_this(), service, id] {
    if (auto d = self->delegate()) d->didDiscoverCharacteristics(*self, service, id, PlatformError::notConnected());
  });
}

void BluezPeripheral::readValue(const Characteristic& characteristic, RequestId id) {
  BluezCentral::Request request{BluezCentral::Request::Kind::read, id};
  request.characteristic = characteristic;
  if (auto central = central_.lock()) return central->request(shared_from_this(), std::move(request));
  queue_.async([self = shared_from_this(), characteristic, id] {
    // A failed read reports an empty value with the error.
    if (auto d = self->delegate()) d->didUpdateValue(*self, characteristic, {}, id, PlatformError::notConnected());
  });
}

void BluezPeripheral::writeValue(const Characteristic& characteristic, std::span<const std::uint8_t> value,
                                 WriteType type, RequestId id) {
  BluezCentral::Request request{BluezCentral::Request::Kind::write, id};
  request.characteristic = characteristic;
  // The bytes are copied because the span does not own them and the caller's buffer may be gone
  // when the request is processed.
  request.value.assign(value.begin(), value.end());
  request.writeType = type;
  if (auto central = central_.lock()) return central->request(shared_from_this(), std::move(request));
  // With the central gone, a write without response is dropped silently; only the type with a
  // response gets a didWriteValue failure.
  if (type == WriteType::withoutResponse) return;
  queue_.async([self = shared_from_this(), characteristic, id] {
    if (auto d = self->delegate()) d->didWriteValue(*self, characteristic, id, PlatformError::notConnected());
  });
}

void BluezPeripheral::setNotifyValue(bool enable, const Characteristic& characteristic, RequestId id) {
  BluezCentral::Request request{BluezCentral::Request::Kind::setNotify, id};
  request.characteristic = characteristic;
  request.enable = enable;
  if (auto central = central_.lock()) return central->request(shared_from_this(), std::move(request));
  // The same answer is given for enabling and disabling; the callback does not carry the requested
  // state.
  queue_.async([self = shared_from_this(), characteristic, id] {
    if (auto d = self->delegate()) d->didUpdateNotificationState(*self, characteristic, id, PlatformError::notConnected());
  });
}

}  // namespace moxell::bluetooth::bluez
