/*
 * Turns each Bluetooth call on one headset into a message to the shared central, tagged with the
 * manager and peripheral ids that say who is asking. The discover, read, write and notify calls
 * build a Request of the matching kind, fill in its fields and move it into central_->request(),
 * returning nothing themselves. Name, services and write length are asked of the central at each
 * call, so nothing is cached here. The delegate is the one field that changes, and mutex_ guards
 * it alone.
 */
#include "sim/SimulatedPeripheral.h"

#include <utility>

#include "sim/SimulatedCentral.h"

namespace moxell::sim {

// central must not be null, because the forwarding members dereference it.
SimulatedPeripheral::SimulatedPeripheral(std::shared_ptr<SimulatedCentral> central, std::uint64_t manager,
                                         bluetooth::PeripheralId id)
    : central_(std::move(central)), manager_(manager), id_(id) {}

std::optional<std::string> SimulatedPeripheral::name() const { return central_->peripheralName(id_); }

void SimulatedPeripheral::setDelegate(std::weak_ptr<bluetooth::PeripheralDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

// Gives a shared pointer so that the delegate can't be destroyed while the caller uses it. The
// mutex is needed because setDelegate() may replace the same weak_ptr from another thread.
std::shared_ptr<bluetooth::PeripheralDelegate> SimulatedPeripheral::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_.lock();
}

void SimulatedPeripheral::discoverServices(const std::optional<std::vector<bluetooth::Uuid>>& filter,
                                           bluetooth::RequestId id) {
  using Request = SimulatedCentral::Request;
  Request request{Request::Kind::discoverServices, id};
  request.filter = filter;
  central_->request(manager_, id_, std::move(request));
}

void SimulatedPeripheral::discoverCharacteristics(const bluetooth::Service& service, bluetooth::RequestId id) {
  using Request = SimulatedCentral::Request;
  Request request{Request::Kind::discoverCharacteristics, id};
  request.service = service;
  central_->request(manager_, id_, std::move(request));
}

std::vector<bluetooth::Service> SimulatedPeripheral::services() const { return central_->services(manager_, id_); }

void SimulatedPeripheral::readValue(const bluetooth::Characteristic& characteristic, bluetooth::RequestId id) {
  using Request = SimulatedCentral::Request;
  Request request{Request::Kind::read, id};
  request.characteristic = characteristic;
  central_->request(manager_, id_, std::move(request));
}

void SimulatedPeripheral::writeValue(const bluetooth::Characteristic& characteristic,
                                     std::span<const std::uint8_t> value, bluetooth::WriteType type,
                                     bluetooth::RequestId id) {
  using Request = SimulatedCentral::Request;
  Request request{type == bluetooth::WriteType::withResponse ? Request::Kind::write
                                                             : Request::Kind::writeWithoutResponse,
                  id};
  request.characteristic = characteristic;
  // The span doesn't own its bytes, so they are copied to make the request independent of the
  // caller's buffer.
  request.value.assign(value.begin(), value.end());
  central_->request(manager_, id_, std::move(request));
}

void SimulatedPeripheral::setNotifyValue(bool enable, const bluetooth::Characteristic& characteristic,
                                         bluetooth::RequestId id) {
  using Request = SimulatedCentral::Request;
  Request request{Request::Kind::setNotify, id};
  request.characteristic = characteristic;
  request.enable = enable;
  central_->request(manager_, id_, std::move(request));
}

// The write type is ignored: both kinds of write get the same limit.
std::size_t SimulatedPeripheral::maximumWriteValueLength(bluetooth::WriteType) const {
  return central_->maximumWriteValueLength(manager_, id_);
}

}  // namespace moxell::sim
