// PeripheralConnection: reads, writes, notification switches and notification streams.

#include <type_traits>
#include <utility>

#include "ble/MapBleError.h"
#include "ble/PeripheralConnection.h"
#include "core/support/Error.h"
#include "platform/async/Runtime.h"
#include "protocol/GattUuids.h"

namespace moxell {

// An identifier that does not parse ends in the same notConnected error as one missing from
// characteristics_, so callers need no check of their own. The result is a copy made under the
// lock, so it can be used after the mutex is released.
bluetooth::Characteristic PeripheralConnection::requireCharacteristic(std::string_view characteristic) const {
  const std::optional<bluetooth::Uuid> uuid = bluetooth::Uuid::fromString(characteristic);
  if (uuid) {
    std::lock_guard lock(mutex_);
    if (auto it = characteristics_.find(*uuid); it != characteristics_.end()) return it->second;
  }
  throw Error(MoxellError::notConnected());
}

async::Task<Bytes> PeripheralConnection::read(std::string characteristic) {
  StampedRead r = co_await readStamped(shared_from_this(), std::move(characteristic));
  co_return std::move(r.value);
}

async::Task<TimedRead> PeripheralConnection::readTimed(std::string characteristic) {
  StampedRead r = co_await readStamped(shared_from_this(), std::move(characteristic));
  co_return TimedRead(std::move(r.value), r.sentNs, r.receivedNs);
}

// Not a coroutine itself: shared_from_this() runs during the call, and the frame of writeOn() then
// owns the connection, so the returned task does not depend on the caller's reference.
async::Task<void> PeripheralConnection::write(std::string characteristic, Bytes value) {
  return writeOn(shared_from_this(), std::move(characteristic), std::move(value));
}

async::Task<void> PeripheralConnection::setNotify(std::string characteristic, bool enable) {
  return setNotifyOn(shared_from_this(), std::move(characteristic), enable);
}

namespace {

// Holds a permit of the connection's semaphore and gives it back on every way out.
class Permit {
 public:
  // Takes over a permit already obtained and does not wait. Built without a preceding wait(), it
  // would signal one permit too many.
  explicit Permit(AsyncSemaphore& sem) : sem_(sem) {}
  // A copy would signal a second time for a single wait.
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { sem_.signal(); }

 private:
  AsyncSemaphore& sem_;
};

}  // namespace

// Reads, writes and notification switches share this exchange: take the semaphore, then inside
// the suspension arm the pending, publish it in its slot with the request's id, start the
// time-out and send the request. The slot is published only once armed, so an answer can never
// find it unarmed, and it names its request, so only that request's answer completes it.
template <class T, class Send>
async::Task<T> PeripheralConnection::exchange(std::shared_ptr<PeripheralConnection> self,
                                              Slot<T> PeripheralConnection::*slot, std::string operation,
                                              Send& send) {
  // Waiting comes before the timer is started, so time spent queueing behind other operations does
  // not count towards this operation's time-out.
  co_await self->opSem_.wait();
  const Permit permit(self->opSem_);

  auto pending = std::make_shared<Pending<T>>();
  const bluetooth::RequestId request = bluetooth::RequestId::next();
  auto start = [&] {
    {
      // The assignment also replaces what an earlier exchange left behind, since a time-out fails
      // its pending without emptying the slot. The lock ends before send(), so the peripheral is
      // not called with mutex_ held.
      std::lock_guard lock(self->mutex_);
      (*self).*slot = Slot<T>{pending, request};
    }
    // An answer does not cancel this timer, so it may fire after the coroutine has ended. It
    // therefore owns copies of the pending and the operation name, and fail() can reach a pending
    // that is already complete.
    self->queue_.asyncAfter(kOperationTimeoutNs,
                            [pending, operation] { pending->fail(MoxellError::timeout(operation)); });
    send(request);
  };
  // A variable of type void cannot be declared, so exchanges without a result need a branch of
  // their own.
  if constexpr (std::is_void_v<T>) {
    co_await pending->suspend(start);
  } else {
    T answer = co_await pending->suspend(start);
    co_return answer;
  }
}

async::Task<PeripheralConnection::StampedRead> PeripheralConnection::readStamped(
    std::shared_ptr<PeripheralConnection> self, std::string characteristic) {
  // Looked up before the exchange begins, so an unknown characteristic fails at once without
  // waiting for the semaphore.
  const bluetooth::Characteristic target = self->requireCharacteristic(characteristic);
  std::uint64_t sentNs = 0;
  auto send = [&](bluetooth::RequestId request) {
    // Taken inside send, which runs after the semaphore wait, so the span from sentNs to
    // receivedNs leaves out the time spent queueing.
    sentNs = async::nowNs();
    self->peripheral_->readValue(target, request);
  };
  ReadResult answer =
      co_await exchange(self, &PeripheralConnection::readPending_, "read " + GattUuids::nameOf(characteristic), send);
  co_return StampedRead{std::move(answer.value), sentNs, answer.receivedNs};
}

async::Task<void> PeripheralConnection::writeOn(std::shared_ptr<PeripheralConnection> self, std::string characteristic,
                                                Bytes value) {
  const bluetooth::Characteristic target = self->requireCharacteristic(characteristic);
  auto send = [&](bluetooth::RequestId request) {
    // The exchange ends through an answer carrying this request's id, so the write must be an
    // acknowledged one. The lambda refers to target and value in this coroutine's frame, which
    // stays in place until the exchange is over.
    self->peripheral_->writeValue(target, value, bluetooth::WriteType::withResponse, request);
  };
  co_await exchange(self, &PeripheralConnection::writePending_, "write " + GattUuids::nameOf(characteristic), send);
}

// Leaves observers_ and subscribers_ alone: switching notifications and opening a stream with
// observe() are separate steps, and switching them off does not end a stream.
async::Task<void> PeripheralConnection::setNotifyOn(std::shared_ptr<PeripheralConnection> self,
                                                    std::string characteristic, bool enable) {
  const bluetooth::Characteristic target = self->requireCharacteristic(characteristic);
  auto send = [&](bluetooth::RequestId request) { self->peripheral_->setNotifyValue(enable, target, request); };
  co_await exchange(self, &PeripheralConnection::notifyPending_, "setNotify " + GattUuids::nameOf(characteristic),
                    send);
}

void PeripheralConnection::didUpdateValue(bluetooth::Peripheral&, const bluetooth::Characteristic& characteristic,
                                          const std::vector<std::uint8_t>& value, bluetooth::RequestId requestId,
                                          const std::optional<bluetooth::PlatformError>& error) {
  // Stamped first, as close to the arrival as the queue allows.
  const std::uint64_t receivedNs = async::nowNs();
  if (!requestId.isUnsolicited()) {
    // The answer to a read: it completes that read only; a late one reaches nobody.
    const std::shared_ptr<Pending<ReadResult>> read = takeAnswered(readPending_, requestId);
    if (!read) return;
    if (error) {
      read->fail(mapBleError(*error, "read"));
    } else {
      read->resume(ReadResult{value, receivedNs});
    }
    return;
  }
  // An unsolicited error has no request to fail, so it is dropped and the stream stays open.
  if (error) return;
  async::StreamFeeder<Bytes> feeder;
  {
    std::lock_guard lock(mutex_);
    auto current = observers_.find(characteristic.uuid());
    if (current == observers_.end()) return;
    // observe() and removeSubscriber() change both maps in one hold of mutex_, so a token found in
    // observers_ has its entry here. The feeder is copied out so that yield() runs without the
    // lock.
    feeder = subscribers_.at(current->second).feeder;
  }
  feeder.yield(value);
}

void PeripheralConnection::didWriteValue(bluetooth::Peripheral&, const bluetooth::Characteristic&,
                                         bluetooth::RequestId requestId,
                                         const std::optional<bluetooth::PlatformError>& error) {
  answer(writePending_, requestId, error, "write");
}

void PeripheralConnection::didUpdateNotificationState(bluetooth::Peripheral&, const bluetooth::Characteristic&,
                                                      bluetooth::RequestId requestId,
                                                      const std::optional<bluetooth::PlatformError>& error) {
  answer(notifyPending_, requestId, error, "setNotify");
}

// An identifier that does not parse is not an error here: the subscriber is stored without a UUID,
// and its stream stays open but receives nothing.
async::AsyncStream<Bytes> PeripheralConnection::observe(std::string_view characteristic) {
  auto [stream, feeder] = async::AsyncStream<Bytes>::makeStream();
  const std::optional<bluetooth::Uuid> uuid = bluetooth::Uuid::fromString(characteristic);
  std::uint64_t token;
  {
    std::lock_guard lock(mutex_);
    token = nextSubscriber_++;
    subscribers_.emplace(token, Subscriber{uuid, feeder});
    // An older subscriber stays registered (its stream open) but no longer receives anything.
    if (uuid) observers_.insert_or_assign(*uuid, token);
  }
  // The feeder is kept in subscribers_, so a handler owning the connection would let the
  // connection keep itself alive. It is registered after the lock is released because it takes
  // mutex_ itself, through removeSubscriber().
  std::weak_ptr<PeripheralConnection> weak = weak_from_this();
  feeder.onTermination([weak, token](async::StreamTermination) {
    if (std::shared_ptr<PeripheralConnection> self = weak.lock()) self->removeSubscriber(token);
  });
  // A structured binding is not moved implicitly on return, so the move has to be written out.
  return std::move(stream);
}

void PeripheralConnection::removeSubscriber(std::uint64_t token) {
  async::StreamFeeder<Bytes> removed;
  {
    std::lock_guard lock(mutex_);
    auto it = subscribers_.find(token);
    if (it == subscribers_.end()) return;
    if (it->second.characteristic) {
      auto current = observers_.find(*it->second.characteristic);
      // Only the current observer gives up the characteristic. If tokens 4 and 5 observe the same
      // one, observers_ holds 5, and the end of 4 must not cut off 5.
      if (current != observers_.end() && current->second == token) observers_.erase(current);
    }
    removed = std::move(it->second.feeder);
    subscribers_.erase(it);
  }
  // `removed` is dropped here, outside the mutex.
}

}  // namespace moxell
