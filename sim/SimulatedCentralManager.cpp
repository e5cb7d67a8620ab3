/*
 * Connects one central manager to a simulated radio that it may share with others. Calls from the
 * application are forwarded to central_ with number_, which tells the radio which manager is
 * asking; a peripheral argument is first checked and reduced to its id by idOf(). Reports travel
 * the other way through the post methods, which queue a block that calls a delegate. Both
 * directions meet in peripherals_, guarded by mutex_, where an id maps to one lasting peripheral
 * object.
 */
#include "sim/SimulatedCentralManager.h"

#include <utility>

#include "platform/Precondition.h"
#include "sim/SimulatedCentral.h"
#include "sim/SimulatedPeripheral.h"

namespace moxell::sim {

using bluetooth::PeripheralId;
using bluetooth::PlatformError;
using bluetooth::RequestId;

SimulatedCentralManager::SimulatedCentralManager(std::shared_ptr<SimulatedCentral> central,
                                                 std::weak_ptr<bluetooth::CentralManagerDelegate> delegate,
                                                 async::SerialQueue queue)
    : central_(std::move(central)), delegate_(std::move(delegate)), queue_(std::move(queue)) {}

SimulatedCentralManager::~SimulatedCentralManager() { central_->unregisterManager(number_); }

bluetooth::ManagerState SimulatedCentralManager::state() const { return central_->state(); }

bluetooth::Authorization SimulatedCentralManager::authorization() const { return central_->authorization(); }

bool SimulatedCentralManager::isScanning() const { return central_->isScanning(number_); }

void SimulatedCentralManager::scanForPeripherals(const std::optional<std::vector<bluetooth::Uuid>>& services) {
  central_->scan(number_, services);
}

void SimulatedCentralManager::stopScan() { central_->stopScan(number_); }

std::vector<std::shared_ptr<bluetooth::Peripheral>> SimulatedCentralManager::retrievePeripherals(
    std::span<const PeripheralId> ids) {
  std::vector<std::shared_ptr<bluetooth::Peripheral>> known;
  for (const PeripheralId& id : ids) {
    // Ids the radio does not host are skipped, so the result can be shorter than `ids`. An id
    // given twice yields the same object twice.
    if (central_->hosts(id)) known.push_back(peripheralFor(id));
  }
  return known;
}

void SimulatedCentralManager::connect(const std::shared_ptr<bluetooth::Peripheral>& peripheral, RequestId id) {
  // idOf() has released mutex_ by the time the radio is called. A report posted from within that
  // call can therefore take the mutex in peripheralFor() without deadlock.
  central_->connect(number_, idOf(peripheral), id);
}

void SimulatedCentralManager::cancelPeripheralConnection(const std::shared_ptr<bluetooth::Peripheral>& peripheral,
                                                         RequestId connectId) {
  central_->cancel(number_, idOf(peripheral), connectId);
}

void SimulatedCentralManager::postState(bluetooth::ManagerState state) {
  // The block holds the delegate weakly and locks it only when it runs, so a waiting report
  // neither keeps the delegate alive nor reaches one that is gone.
  queue_.async([delegate = delegate_, state] {
    if (auto d = delegate.lock()) d->didUpdateState(state);
  });
}

void SimulatedCentralManager::postDiscover(const PeripheralId& id, bluetooth::AdvertisementData advertisement,
                                           std::int64_t rssi, std::uint64_t generation) {
  // The scan is checked when the report runs, so that nothing is discovered after stopScan.
  queue_.async([self = weak_from_this(), delegate = delegate_, peripheral = peripheralFor(id),
                advertisement = std::move(advertisement), rssi, generation] {
    // The manager is captured weakly too, since the check needs its radio and number. A report
    // left over from an earlier scan carries that scan's generation, so starting a new scan does
    // not let it through.
    const std::shared_ptr<SimulatedCentralManager> manager = self.lock();
    if (!manager || !manager->central_->isScanGeneration(manager->number_, generation)) return;
    if (auto d = delegate.lock()) d->didDiscover(peripheral, advertisement, rssi);
  });
}

void SimulatedCentralManager::postConnect(const PeripheralId& id, RequestId requestId) {
  queue_.async([delegate = delegate_, peripheral = peripheralFor(id), requestId] {
    if (auto d = delegate.lock()) d->didConnect(peripheral, requestId);
  });
}

void SimulatedCentralManager::postFailToConnect(const PeripheralId& id, RequestId requestId,
                                                std::optional<PlatformError> error) {
  queue_.async([delegate = delegate_, peripheral = peripheralFor(id), requestId, error = std::move(error)] {
    if (auto d = delegate.lock()) d->didFailToConnect(peripheral, requestId, error);
  });
}

void SimulatedCentralManager::postDisconnect(const PeripheralId& id, RequestId requestId,
                                             std::optional<PlatformError> error) {
  queue_.async([delegate = delegate_, peripheral = peripheralFor(id), requestId, error = std::move(error)] {
    if (auto d = delegate.lock()) d->didDisconnect(peripheral, requestId, error);
  });
}

void SimulatedCentralManager::postPeripheral(const PeripheralId& id, PeripheralCallback callback) {
  // The lambda is mutable because calling the move-only callback needs non-const access to it.
  queue_.async([peripheral = peripheralFor(id), callback = std::move(callback)]() mutable {
    if (auto d = peripheral->delegate()) callback(*d, *peripheral);
  });
}

std::shared_ptr<SimulatedPeripheral> SimulatedCentralManager::peripheralFor(const PeripheralId& id) {
  std::lock_guard lock(mutex_);
  // operator[] creates an empty slot for a new id, and the slot is filled under the same lock, so
  // two threads asking at once get the same object.
  std::shared_ptr<SimulatedPeripheral>& peripheral = peripherals_[id];
  if (!peripheral) peripheral = std::make_shared<SimulatedPeripheral>(central_, number_, id);
  return peripheral;
}

const PeripheralId& SimulatedCentralManager::idOf(const std::shared_ptr<bluetooth::Peripheral>& peripheral) const {
  // A null pointer also gives a null cast result and fails the precondition below.
  const auto* simulated = dynamic_cast<const SimulatedPeripheral*>(peripheral.get());
  MOXELL_PRECONDITION(simulated != nullptr, "the peripheral does not belong to a simulated central");
  std::lock_guard lock(mutex_);
  const auto found = peripherals_.find(simulated->identifier());
  // Comparing identifiers is not enough: two managers can each have an object for the same
  // headset. Only the pointer tells them apart.
  MOXELL_PRECONDITION(found != peripherals_.end() && found->second.get() == simulated,
                      "the peripheral belongs to another central manager");
  // The reference outlives the lock. That holds because std::map does not move its nodes on
  // insertion and no entry is erased while the manager lives.
  return found->first;
}

}  // namespace moxell::sim
