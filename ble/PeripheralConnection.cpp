// PeripheralConnection: construction, discovery, the link and its loss.

#include "ble/PeripheralConnection.h"

#include <array>
#include <exception>
#include <utility>
#include <vector>

#include "ble/MapBleError.h"
#include "core/support/Error.h"
#include "protocol/GattUuids.h"

namespace moxell {

namespace {

// Dereferences without a check, so the text must be a valid UUID. It is meant for the GattUuids
// constants; text from a caller is parsed and checked as in has().
bluetooth::Uuid uuidOf(std::string_view text) { return *bluetooth::Uuid::fromString(text); }

// The services a connect discovers, in the order asked for.
std::vector<bluetooth::Uuid> profileServices() {
  return {uuidOf(GattUuids::streamService),          uuidOf(GattUuids::batteryService),
          uuidOf(GattUuids::deviceInformationService), uuidOf(GattUuids::firmwareUpdateService),
          uuidOf(GattUuids::chargingSettingsService), uuidOf(GattUuids::streamOptionsService),
          uuidOf(GattUuids::timeSyncService)};
}

}  // namespace

// connected_ starts true although the link is not up yet: the transport creates the object before
// it asks for the link and hands it out only after discovery.
PeripheralConnection::PeripheralConnection(DeviceId id, std::shared_ptr<bluetooth::Peripheral> peripheral,
                                           std::shared_ptr<bluetooth::CentralManager> central,
                                           async::SerialQueue queue, bluetooth::RequestId connectRequest)
    : id_(std::move(id)),
      connected_(std::make_shared<CurrentValue<bool>>(true)),
      link_(std::make_shared<CurrentValue<LinkInfo>>(
          LinkInfo(23, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt))),
      peripheral_(std::move(peripheral)),
      central_(std::move(central)),
      queue_(std::move(queue)),
      connectRequest_(connectRequest) {}

std::shared_ptr<PeripheralConnection> PeripheralConnection::create(DeviceId id,
                                                                   std::shared_ptr<bluetooth::Peripheral> peripheral,
                                                                   std::shared_ptr<bluetooth::CentralManager> central,
                                                                   async::SerialQueue queue,
                                                                   bluetooth::RequestId connectRequest) {
  // The constructor is private, so std::make_shared could not call it. The object must be owned by
  // a shared_ptr from the start because discoverRequiredServices() uses shared_from_this().
  return std::shared_ptr<PeripheralConnection>(new PeripheralConnection(
      std::move(id), std::move(peripheral), std::move(central), std::move(queue), connectRequest));
}

bool PeripheralConnection::has(std::string_view characteristic) const {
  const std::optional<bluetooth::Uuid> uuid = bluetooth::Uuid::fromString(characteristic);
  if (!uuid) return false;
  std::lock_guard lock(mutex_);
  // The table is filled at the end of discoverOn(), so the answer is false for every
  // characteristic until then.
  return characteristics_.contains(*uuid);
}

async::Task<void> PeripheralConnection::discoverServices() { co_return; }

async::Task<void> PeripheralConnection::requestHighThroughput() { co_return; }

async::Task<std::int64_t> PeripheralConnection::requestMtu(std::int64_t) {
  // An ATT write command spends 3 bytes of the MTU on its header, one for the opcode and two for
  // the handle. A largest write of 182 bytes therefore means an MTU of 185.
  const auto granted =
      static_cast<std::int64_t>(peripheral_->maximumWriteValueLength(bluetooth::WriteType::withoutResponse)) + 3;
  link_->update([granted](LinkInfo& info) { info.setMtu(granted); });
  co_return granted;
}

async::Task<void> PeripheralConnection::disconnect() {
  central_->cancelPeripheralConnection(peripheral_, connectRequest_);
  // Set without waiting for the stack. Its later report leads to handleDisconnect(), which writes
  // false again and fails whatever is still pending.
  connected_->setValue(false);
  co_return;
}

async::Task<void> PeripheralConnection::discoverRequiredServices() { return discoverOn(shared_from_this()); }

// Asks for the services, then for the characteristics of each one in turn, and fills the table
// only when every step has succeeded. An error in any step leaves through co_await and ends the
// transport's connect.
async::Task<void> PeripheralConnection::discoverOn(std::shared_ptr<PeripheralConnection> self) {
  {
    auto pending = std::make_shared<Pending<>>();
    const bluetooth::RequestId request = bluetooth::RequestId::next();
    auto start = [&] {
      {
        std::lock_guard lock(self->mutex_);
        // Stored before the stack is called: didDiscoverServices() finds the Pending only through
        // this slot, and an answer that came earlier would be dropped, leaving the step to its
        // time-out.
        self->servicesPending_ = {pending, request};
      }
      self->queue_.asyncAfter(kDiscoveryTimeoutNs,
                              [pending] { pending->fail(MoxellError::timeout("discover services")); });
      self->peripheral_->discoverServices(profileServices(), request);
    };
    co_await pending->suspend(start);
  }

  const std::vector<bluetooth::Service> services = self->peripheral_->services();
  // One service at a time, because charsPending_ holds a single request. Each step has its own 15
  // s, so seven services can take up to (1 + 7) * 15 = 120 s. With no services the loop is skipped
  // and the check at the end fails.
  for (const bluetooth::Service& service : services) {
    auto pending = std::make_shared<Pending<>>();
    const bluetooth::RequestId request = bluetooth::RequestId::next();
    auto start = [&] {
      {
        std::lock_guard lock(self->mutex_);
        self->charsPending_ = {pending, request};
      }
      // Each timer captures the Pending of its own service, so one that fires late meets a
      // completed Pending and cannot fail the step of a later service.
      self->queue_.asyncAfter(kDiscoveryTimeoutNs,
                              [pending] { pending->fail(MoxellError::timeout("discover characteristics")); });
      self->peripheral_->discoverCharacteristics(service, request);
    };
    co_await pending->suspend(start);
  }

  // A fresh snapshot: it holds the characteristics found for each service.
  const std::vector<bluetooth::Service> discovered = self->peripheral_->services();
  bool complete;
  {
    std::lock_guard lock(self->mutex_);
    for (const bluetooth::Service& service : discovered) {
      for (const bluetooth::Characteristic& c : service.characteristics()) {
        // If two services hold a characteristic with the same UUID, the one listed last stays in
        // the table.
        self->characteristics_.insert_or_assign(c.uuid(), c);
      }
    }
    // Only these three are required. Any other characteristic may be missing, which has() then
    // reports.
    complete = self->characteristics_.contains(uuidOf(GattUuids::streamControlCharacteristic)) &&
               self->characteristics_.contains(uuidOf(GattUuids::channelsConfigCharacteristic)) &&
               self->characteristics_.contains(uuidOf(GattUuids::streamDataCharacteristic));
  }
  // Thrown after the mutex is released. The transport's connect catches it, cancels the link and
  // removes its entries.
  if (!complete) throw Error(MoxellError::notConnected());
}

void PeripheralConnection::didDiscoverServices(bluetooth::Peripheral&, bluetooth::RequestId requestId,
                                               const std::optional<bluetooth::PlatformError>& error) {
  // The slot is passed by reference and not read here, since its contents may be touched only
  // under the mutex, which takeAnswered() locks.
  answer(servicesPending_, requestId, error, "discover services");
}

void PeripheralConnection::didDiscoverCharacteristics(bluetooth::Peripheral&, const bluetooth::Service&,
                                                      bluetooth::RequestId requestId,
                                                      const std::optional<bluetooth::PlatformError>& error) {
  answer(charsPending_, requestId, error, "discover characteristics");
}

void PeripheralConnection::handleDisconnect(const std::optional<bluetooth::PlatformError>& error) {
  // Comes before the pendings are failed, so a task woken by the loss already sees connected() as
  // false.
  connected_->setValue(false);
  const MoxellError lost = MoxellError::disconnected(error ? error->description() : "device disconnected");
  std::shared_ptr<Pending<ReadResult>> read;
  std::shared_ptr<Pending<>> write, notify, services, chars;
  {
    std::lock_guard lock(mutex_);
    // All five slots are emptied under one lock, so a late answer finds nothing to complete. The
    // pendings are failed only after unlocking, because a woken task may need this mutex.
    read = std::exchange(readPending_, {}).pending;
    write = std::exchange(writePending_, {}).pending;
    notify = std::exchange(notifyPending_, {}).pending;
    services = std::exchange(servicesPending_, {}).pending;
    chars = std::exchange(charsPending_, {}).pending;
  }
  if (read) read->fail(lost);
  if (write) write->fail(lost);
  if (notify) notify->fail(lost);
  if (services) services->fail(lost);
  if (chars) chars->fail(lost);
}

template <class T>
std::shared_ptr<Pending<T>> PeripheralConnection::takeAnswered(Slot<T>& slot, bluetooth::RequestId requestId) {
  std::lock_guard lock(mutex_);
  // The empty check comes first because the request of an empty slot means nothing. Emptying the
  // slot on a match makes a second answer with the same id return null.
  if (!slot.pending || slot.request != requestId) return nullptr;
  return std::exchange(slot, {}).pending;
}

// The template body is in this source file, so callers in other source files need this
// instantiation to link. The void form is instantiated by its use in answer().
template std::shared_ptr<Pending<PeripheralConnection::ReadResult>> PeripheralConnection::takeAnswered(
    Slot<ReadResult>&, bluetooth::RequestId);

void PeripheralConnection::answer(Slot<void>& slot, bluetooth::RequestId requestId,
                                  const std::optional<bluetooth::PlatformError>& error, const char* operation) {
  // After a time-out the slot is still filled, so a late answer can match here. That only empties
  // the slot, as completing a finished Pending does nothing.
  const std::shared_ptr<Pending<>> pending = takeAnswered(slot, requestId);
  if (!pending) return;  // a late answer, or an unsolicited one: its request has ended
  if (error) {
    pending->fail(mapBleError(*error, operation));
  } else {
    // Carries no data: discoverOn() reads what was found from the peripheral's services() once it
    // resumes.
    pending->resume();
  }
}

}  // namespace moxell
