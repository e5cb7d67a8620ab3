// CoreBluetoothTransport: connecting, and the stack's connection reports.

#include <array>
#include <exception>
#include <utility>
#include <vector>

#include "ble/CoreBluetoothTransport.h"
#include "ble/MapBleError.h"
#include "core/support/Error.h"
#include "platform/async/Cancellation.h"
#include "platform/async/Race.h"

namespace moxell {

namespace {

// Ends only by throwing after the sleep, so as one side of the race in waitForPoweredOn() it can
// turn the wait into a timeout but can never report success.
async::Task<void> failAfterPowerOnTimeout() {
  co_await async::sleepNs(CoreBluetoothTransport::kPowerOnTimeoutNs);
  throw Error(MoxellError::timeout("bluetooth power on"));
}

// The outcome of an adapter state for a connect: true to go on, false to keep waiting; throws
// for a state that rules the connect out.
bool usable(bluetooth::ManagerState state) {
  switch (state) {
    case bluetooth::ManagerState::poweredOn:
      return true;
    case bluetooth::ManagerState::unsupported:
    case bluetooth::ManagerState::poweredOff:
      throw Error(MoxellError::bluetoothOff());
    case bluetooth::ManagerState::unauthorized:
      throw Error(MoxellError::missingPermission());
    // Both states can still turn into poweredOn, so the caller waits for another report instead of
    // failing the connect.
    case bluetooth::ManagerState::unknown:
    case bluetooth::ManagerState::resetting:
      break;
  }
  return false;
}

}  // namespace

// The coroutine owns the shared pointer it is given as `self`, which keeps the transport alive
// until the connect ends even if the caller drops its own reference meanwhile.
async::Task<std::shared_ptr<GattConnection>> CoreBluetoothTransport::connect(DeviceId id) {
  return connectOn(shared_from_this(), std::move(id));
}

async::Task<void> CoreBluetoothTransport::waitForPoweredOn() {
  // An adapter that is already on skips the race and its timer, and one that is off or not
  // permitted fails at once instead of after the time-out.
  if (usable(central_->state())) co_return;
  co_await async::race(watchAdapter(), failAfterPowerOnTimeout());
}

async::Task<void> CoreBluetoothTransport::watchAdapter() {
  async::AsyncStream<bool> reports = adapterOn_->stream();
  while (std::optional<bool> report = co_await reports.next()) {
    // The report only wakes the loop. Its bool cannot tell poweredOff, which must throw, from
    // resetting, which must keep waiting, so the full state is read again.
    if (usable(central_->state())) co_return;
  }
}

async::Task<std::shared_ptr<GattConnection>> CoreBluetoothTransport::connectOn(
    std::shared_ptr<CoreBluetoothTransport> self, DeviceId id) {
  co_await self->waitForPoweredOn();

  const std::optional<bluetooth::PeripheralId> peripheralId = bluetooth::PeripheralId::fromString(id.value());
  // A text that is no identifier and a peripheral the stack does not know end the same way. Both
  // checks come before anything is registered, so neither exit needs cleanUpFailedConnect().
  if (!peripheralId) throw Error(MoxellError::notConnected());
  const std::array<bluetooth::PeripheralId, 1> wanted{*peripheralId};
  const std::vector<std::shared_ptr<bluetooth::Peripheral>> known = self->central_->retrievePeripherals(wanted);
  if (known.empty()) throw Error(MoxellError::notConnected());
  const std::shared_ptr<bluetooth::Peripheral> peripheral = known.front();

  // This id ties together the connection, the table entry and the stack's reports. If connect B
  // replaces connect A for the same peripheral, a report carrying A's id does not match B's entry
  // and cannot complete it.
  const bluetooth::RequestId request = bluetooth::RequestId::next();
  const std::shared_ptr<PeripheralConnection> connection =
      PeripheralConnection::create(id, peripheral, self->central_, self->queue_, request);
  peripheral->setDelegate(connection);

  auto pending = std::make_shared<Pending<>>();
  // Entries of an earlier connect that these replace; released after unlocking.
  std::shared_ptr<PeripheralConnection> replacedConnection;
  ConnectAttempt replacedAttempt;
  // Runs inside suspend(), once the slot is armed. The entries must be in the tables before the
  // stack is asked to connect, because didConnect() may run on another thread at once and would
  // drop a report whose entry it cannot find.
  auto start = [&] {
    {
      std::lock_guard lock(self->mutex_);
      // operator[] creates an empty entry when there is none, so a first connect gets null here.
      replacedConnection = std::exchange(self->connections_[*peripheralId], connection);
      replacedAttempt = std::exchange(self->connectPending_[*peripheralId], ConnectAttempt{pending, request});
    }
    // The timer is not cancelled on success: by then the Pending is completed and the late fail()
    // does nothing. It limits only the wait for the link, as the discovery steps have their own
    // limits.
    self->queue_.asyncAfter(kConnectTimeoutNs, [pending] { pending->fail(MoxellError::timeout("connect")); });
    self->central_->connect(peripheral, request);
  };
  // The failure is kept rather than handled in the catch block, so the replaced entries are
  // released on success and failure alike before any cleanup.
  std::exception_ptr failure;
  try {
    co_await pending->suspend(start);
    co_await connection->discoverRequiredServices();
  } catch (...) {
    failure = std::current_exception();
  }
  replacedConnection.reset();
  replacedAttempt = {};
  if (failure) {
    self->cleanUpFailedConnect(*peripheralId, connection, pending);
    std::rethrow_exception(failure);
  }

  {
    std::lock_guard lock(self->mutex_);
    auto attempt = self->connectPending_.find(*peripheralId);
    // The entry may be gone after a disconnection, or may belong to a newer connect, so it is
    // erased only if it still holds this call's Pending. The connections_ entry stays, because
    // didDisconnect() needs it to reach the connection later.
    if (attempt != self->connectPending_.end() && attempt->second.pending == pending) {
      self->connectPending_.erase(attempt);
    }
  }
  co_return connection;
}

void CoreBluetoothTransport::cleanUpFailedConnect(const bluetooth::PeripheralId& id,
                                                  const std::shared_ptr<PeripheralConnection>& connection,
                                                  const std::shared_ptr<Pending<>>& pending) {
  // Core Bluetooth does not time out a connect by itself, so the request has to be withdrawn after
  // our own time-out too. The request id limits this to the failed attempt, and the call is made
  // before the mutex is taken.
  central_->cancelPeripheralConnection(connection->peripheral_, connection->connectRequest_);
  std::lock_guard lock(mutex_);
  // Compared by identity: if connect A fails after connect B has replaced its entries, neither
  // comparison matches and B's entries survive.
  if (auto it = connections_.find(id); it != connections_.end() && it->second == connection) {
    connections_.erase(it);
  }
  if (auto it = connectPending_.find(id); it != connectPending_.end() && it->second.pending == pending) {
    connectPending_.erase(it);
  }
}

void CoreBluetoothTransport::didConnect(const std::shared_ptr<bluetooth::Peripheral>& peripheral,
                                        bluetooth::RequestId requestId) {
  std::shared_ptr<Pending<>> pending;
  {
    std::lock_guard lock(mutex_);
    auto it = connectPending_.find(peripheral->identifier());
    if (it != connectPending_.end() && it->second.request == requestId) pending = it->second.pending;
  }
  // The entry stays: the connect removes it once discovery is done.
  if (pending) pending->resume();
}

// Only wakes the waiting connect with the error. The table entries are removed by that connect
// itself, in cleanUpFailedConnect().
void CoreBluetoothTransport::didFailToConnect(const std::shared_ptr<bluetooth::Peripheral>& peripheral,
                                              bluetooth::RequestId requestId,
                                              const std::optional<bluetooth::PlatformError>& error) {
  std::shared_ptr<Pending<>> pending;
  {
    std::lock_guard lock(mutex_);
    auto it = connectPending_.find(peripheral->identifier());
    if (it != connectPending_.end() && it->second.request == requestId) pending = it->second.pending;
  }
  if (!pending) return;
  // For example, a stack error with code 6 becomes timeout("connect"), while a report without an
  // error becomes disconnected("connect failed").
  pending->fail(error ? mapBleError(*error, "connect") : MoxellError::disconnected("connect failed"));
}

void CoreBluetoothTransport::didDisconnect(const std::shared_ptr<bluetooth::Peripheral>& peripheral,
                                           bluetooth::RequestId requestId,
                                           const std::optional<bluetooth::PlatformError>& error) {
  const bluetooth::PeripheralId id = peripheral->identifier();
  std::shared_ptr<PeripheralConnection> connection;
  std::shared_ptr<Pending<>> pending;
  {
    std::lock_guard lock(mutex_);
    // Only the entries of the connect this report is about: a report about an earlier connect
    // of the same peripheral leaves a newer one's entries alone.
    if (auto it = connections_.find(id); it != connections_.end() && it->second->connectRequest_ == requestId) {
      connection = std::move(it->second);
      connections_.erase(it);
    }
    if (auto it = connectPending_.find(id); it != connectPending_.end() && it->second.request == requestId) {
      pending = std::move(it->second.pending);
      connectPending_.erase(it);
    }
  }
  // Ends a connect still waiting for its link. During discovery this Pending was already completed
  // by didConnect(), so the call does nothing, and it is handleDisconnect() below that fails the
  // discovery step and with it the connect.
  if (pending) {
    pending->fail(error ? mapBleError(*error, "connect") : MoxellError::disconnected("disconnected during connect"));
  }
  // Called after unlocking, since it takes the connection's own mutex and wakes tasks that may
  // come back to the transport's tables.
  if (connection) connection->handleDisconnect(error);
}

}  // namespace moxell
