#pragma once

// PeripheralConnection: the kit's GattConnection for one headset on the platform's Bluetooth
// stack (platform/bluetooth), and the delegate of its peripheral.
//
// Only CoreBluetoothTransport creates one, during its connect: it runs discovery
// (discoverRequiredServices) before handing the connection out and tells it of the link's loss
// (handleDisconnect). A connection whose link was lost is never reused; a later connect makes a
// new one. Held by std::shared_ptr.
//
// Link: connected() is true from creation until disconnect() or the link's loss, never true again;
// link() holds mtu 23 and no other figure until requestMtu() sets the mtu.
//
// Characteristics are named by UUID text (16-bit, 32-bit or 128-bit forms, either letter case,
// compared on their 128-bit value, so "2a19" names the Battery Level characteristic). A text that
// is no valid UUID names a characteristic the connection does not have: has() is false,
// operations fail with notConnected, observe() receives nothing. Never an abort.
//
// Operations (read, readTimed, write, setNotify) run in the caller's task, one at a time per
// connection, first come first served (a semaphore with one permit; waiting for it and for the
// answer is not cancellable). Each ends by the stack's answer to its own request, by its
// 10-second time-out, or by the link's loss, whichever comes first; the answer to a request that
// already ended (a late answer) completes nothing and reaches no subscriber. Failures, thrown as
// moxell::Error holding a MoxellError:
//   notConnected                  the characteristic was not found by discovery (at once, without
//                                 waiting for the semaphore)
//   timeout("read <name>")        no answer within 10 s; "write <name>", "setNotify <name>", with
//                                 the characteristic's GattUuids display name ("Unknown UUID"
//                                 when it has none)
//   mapBleError(error, "read")    the stack answered with an error ("write", "setNotify")
//   disconnected(reason)          the link was lost while waiting: the stack's description, or
//                                 "device disconnected"
// Operations do not look at connected(): one that starts after the link was lost still sends its
// request and ends by the stack's answer (not connected) or its time-out.
//
// readTimed: sentNs is the runtime's clock just before the request is sent (after the wait for the
// semaphore), receivedNs when the answer arrived on the queue, taken before anything else.
//
// Notifications: observe() subscribes synchronously and sends nothing (setNotify switches the
// headset). One subscriber per characteristic: a newer observe() takes over, and the older stream
// stays open receiving nothing until its consumer stops listening. The connection never finishes
// a notification stream, also not on the link's loss (the core learns of it through connected()).
// Streams buffer without limit. A notification that arrives while a read of the same
// characteristic waits goes to the subscriber; the read waits for its own answer. A notification
// that carries an error, or that nobody subscribed to, is dropped.
//
// requestMtu(wanted) ignores `wanted`: it answers the stack's largest write-without-response
// length plus 3, sets link()'s mtu to it and never contacts the headset. discoverServices() and
// requestHighThroughput() do nothing (discovery ran during the connect). disconnect() asks the
// stack to end the link of the connect that made this connection (a newer connect of the same
// headset keeps its link) and sets connected() false at once; pending operations end when the
// stack reports the disconnection. It never fails.
//
// Threads: every member may be called from any thread or task. The delegate callbacks and the
// time-outs run on the transport's SerialQueue. The mutex guards the characteristic table, the
// subscribers and the pending slots only; it is never held while a pending is completed, a stream
// is fed, the stack is called or an observable value is written.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ble/AsyncSemaphore.h"
#include "ble/Pending.h"
#include "core/support/CurrentValue.h"
#include "core/support/DeviceId.h"
#include "core/support/GattConnection.h"
#include "core/support/LinkInfo.h"
#include "core/support/TimedRead.h"
#include "platform/async/AsyncStream.h"
#include "platform/async/SerialQueue.h"
#include "platform/async/Task.h"
#include "platform/bluetooth/CentralManager.h"
#include "platform/bluetooth/Characteristic.h"
#include "platform/bluetooth/Peripheral.h"
#include "platform/bluetooth/PeripheralDelegate.h"
#include "platform/bluetooth/PlatformError.h"
#include "platform/bluetooth/RequestId.h"
#include "platform/bluetooth/Uuid.h"
#include "protocol/Bytes.h"

namespace moxell {

class CoreBluetoothTransport;

class PeripheralConnection final : public GattConnection,
                                   public bluetooth::PeripheralDelegate,
                                   public std::enable_shared_from_this<PeripheralConnection> {
 public:
  // Time limits, in nanoseconds of the runtime's clock.
  static constexpr std::uint64_t kOperationTimeoutNs = 10'000'000'000;
  static constexpr std::uint64_t kDiscoveryTimeoutNs = 15'000'000'000;

  // GattConnection.
  DeviceId id() const override { return id_; }
  std::shared_ptr<CurrentValue<bool>> connected() const override { return connected_; }
  std::shared_ptr<CurrentValue<LinkInfo>> link() const override { return link_; }
  bool has(std::string_view characteristic) const override;
  async::Task<void> discoverServices() override;
  async::Task<std::int64_t> requestMtu(std::int64_t wanted) override;
  async::Task<Bytes> read(std::string characteristic) override;
  async::Task<TimedRead> readTimed(std::string characteristic) override;
  async::Task<void> write(std::string characteristic, Bytes value) override;
  async::Task<void> setNotify(std::string characteristic, bool enable) override;
  async::Task<void> requestHighThroughput() override;
  async::AsyncStream<Bytes> observe(std::string_view characteristic) override;
  async::Task<void> disconnect() override;

  // PeripheralDelegate: called by the stack on the transport's queue.
  void didDiscoverServices(bluetooth::Peripheral& peripheral, bluetooth::RequestId requestId,
                           const std::optional<bluetooth::PlatformError>& error) override;
  void didDiscoverCharacteristics(bluetooth::Peripheral& peripheral, const bluetooth::Service& service,
                                  bluetooth::RequestId requestId,
                                  const std::optional<bluetooth::PlatformError>& error) override;
  void didUpdateValue(bluetooth::Peripheral& peripheral, const bluetooth::Characteristic& characteristic,
                      const std::vector<std::uint8_t>& value, bluetooth::RequestId requestId,
                      const std::optional<bluetooth::PlatformError>& error) override;
  void didWriteValue(bluetooth::Peripheral& peripheral, const bluetooth::Characteristic& characteristic,
                     bluetooth::RequestId requestId, const std::optional<bluetooth::PlatformError>& error) override;
  void didUpdateNotificationState(bluetooth::Peripheral& peripheral, const bluetooth::Characteristic& characteristic,
                                  bluetooth::RequestId requestId,
                                  const std::optional<bluetooth::PlatformError>& error) override;

 private:
  friend class CoreBluetoothTransport;

  // A value read and the runtime's clock when it arrived.
  struct ReadResult {
    Bytes value;
    std::uint64_t receivedNs;
  };
  struct StampedRead {
    Bytes value;
    std::uint64_t sentNs;
    std::uint64_t receivedNs;
  };
  // The operation of one kind in flight and the request whose answer alone completes it.
  template <class T>
  struct Slot {
    std::shared_ptr<Pending<T>> pending;
    bluetooth::RequestId request;
  };
  // One subscriber: its characteristic (absent for a text that is no UUID) and feeding end.
  struct Subscriber {
    std::optional<bluetooth::Uuid> characteristic;
    async::StreamFeeder<Bytes> feeder;
  };

  PeripheralConnection(DeviceId id, std::shared_ptr<bluetooth::Peripheral> peripheral,
                       std::shared_ptr<bluetooth::CentralManager> central, async::SerialQueue queue,
                       bluetooth::RequestId connectRequest);
  // For the transport: a new connection for the link that `connectRequest` asks for, not yet the
  // peripheral's delegate.
  static std::shared_ptr<PeripheralConnection> create(DeviceId id, std::shared_ptr<bluetooth::Peripheral> peripheral,
                                                      std::shared_ptr<bluetooth::CentralManager> central,
                                                      async::SerialQueue queue, bluetooth::RequestId connectRequest);

  // For the transport's connect: discovers the seven services of the profile and every
  // characteristic of each, 15 s per step, and requires the stream-control, channels-config and
  // stream-data characteristics (else notConnected). Fails with timeout("discover services"),
  // timeout("discover characteristics"), mapBleError(error, the same names) or disconnected.
  async::Task<void> discoverRequiredServices();
  // For the transport: the link is gone. connected() turns false and every pending operation and
  // discovery step fails with disconnected(the error's description, or "device disconnected").
  // Characteristics and subscribers stay.
  void handleDisconnect(const std::optional<bluetooth::PlatformError>& error);

  static async::Task<void> discoverOn(std::shared_ptr<PeripheralConnection> self);
  // One read, write or notification switch: semaphore, slot, time-out named `operation`, and
  // send(requestId) to issue the request.
  template <class T, class Send>
  static async::Task<T> exchange(std::shared_ptr<PeripheralConnection> self, Slot<T> PeripheralConnection::*slot,
                                 std::string operation, Send& send);
  static async::Task<StampedRead> readStamped(std::shared_ptr<PeripheralConnection> self, std::string characteristic);
  static async::Task<void> writeOn(std::shared_ptr<PeripheralConnection> self, std::string characteristic,
                                   Bytes value);
  static async::Task<void> setNotifyOn(std::shared_ptr<PeripheralConnection> self, std::string characteristic,
                                       bool enable);

  // The discovered characteristic the text names; throws Error(notConnected) when there is none.
  bluetooth::Characteristic requireCharacteristic(std::string_view characteristic) const;
  // Takes the slot's pending when `requestId` is the request it waits for.
  template <class T>
  std::shared_ptr<Pending<T>> takeAnswered(Slot<T>& slot, bluetooth::RequestId requestId);
  // Completes a void slot with the answer to `requestId`: fails it with mapBleError(error,
  // operation) when there is an error.
  void answer(Slot<void>& slot, bluetooth::RequestId requestId, const std::optional<bluetooth::PlatformError>& error,
              const char* operation);
  void removeSubscriber(std::uint64_t token);

  const DeviceId id_;
  const std::shared_ptr<CurrentValue<bool>> connected_;
  const std::shared_ptr<CurrentValue<LinkInfo>> link_;
  const std::shared_ptr<bluetooth::Peripheral> peripheral_;
  const std::shared_ptr<bluetooth::CentralManager> central_;
  const async::SerialQueue queue_;
  // The connect whose link this connection uses.
  const bluetooth::RequestId connectRequest_;
  AsyncSemaphore opSem_{1};

  mutable std::mutex mutex_;
  std::unordered_map<bluetooth::Uuid, bluetooth::Characteristic> characteristics_;
  // Every open subscription by token; `observers_` names the current one of each characteristic.
  std::unordered_map<std::uint64_t, Subscriber> subscribers_;
  std::unordered_map<bluetooth::Uuid, std::uint64_t> observers_;
  std::uint64_t nextSubscriber_ = 0;
  Slot<ReadResult> readPending_;
  Slot<void> writePending_;
  Slot<void> notifyPending_;
  Slot<void> servicesPending_;
  Slot<void> charsPending_;
};

}  // namespace moxell
