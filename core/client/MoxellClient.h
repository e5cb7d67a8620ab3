#pragma once

// MoxellClient: the kit's entry object. It holds every session it brought up, keyed by DeviceId.
//
//   auto client = MoxellClient::create(transport, store);
//   async::AsyncStream<DiscoveredDevice> found = client->scan();
//   Result<std::shared_ptr<DeviceSession>> session = co_await client->connect(device);
//   co_await client->disconnect(device.id());
//
// The client passes scanning through to the transport, mirrors the adapter's on/off state into
// bluetoothState(), turns a discovered device into a brought-up DeviceSession, and disconnects
// sessions one by one or all at once. It keeps no other state: no device list, no retry, no
// reconnect.
//
// Registration: a session is registered only after a successful bring-up. It stays registered
// through a link loss (in the disconnected state) until disconnect(id), disconnectAll() or a
// new successful connect() of the same id, which replaces it. sessions() holds at most one
// session per id.
//
// Overlapping calls: a connect() for an id whose bring-up is still running joins that bring-up
// and gets its result (no second connection is opened). disconnect(id) removes the entry only if
// it still holds the session it disconnected, and disconnectAll() removes exactly the sessions it
// disconnected, so a session registered meanwhile by a connect() stays registered.
//
// Threads: every member may be called from any thread or task. The client's tasks (the
// Bluetooth-state follower and the bring-ups) run on the current runtime of the caller of
// create() and connect(). Host code (the transport and the store, and the destruction of
// sessions and connections) never runs under a lock of the client.
//
// Lifetime: create() gives the only owner; the Bluetooth-state task holds the client weakly and
// is cancelled when the client is destroyed. A bring-up keeps the client alive until it ends.
// Destroying the client releases its sessions without disconnecting them.

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/session/DeviceSession.h"
#include "core/support/ConfigStore.h"
#include "core/support/CurrentValue.h"
#include "core/support/DeviceId.h"
#include "core/support/DiscoveredDevice.h"
#include "core/support/Error.h"
#include "core/support/Transport.h"
#include "platform/async/AsyncStream.h"
#include "platform/async/Task.h"
#include "platform/async/TaskHandle.h"

namespace moxell {

class MoxellClient : public std::enable_shared_from_this<MoxellClient> {
 public:
  using Sessions = std::unordered_map<DeviceId, std::shared_ptr<DeviceSession>>;

  // A client on `transport` whose sessions all use `store`. Starts the Bluetooth-state task on
  // the current runtime: it copies every value of transport->bluetoothState() into
  // bluetoothState() (equal values are published again) and ends with that stream or at the
  // first value after the client is gone.
  static std::shared_ptr<MoxellClient> create(std::shared_ptr<Transport> transport,
                                              std::shared_ptr<ConfigStore> store);

  ~MoxellClient();
  MoxellClient(const MoxellClient&) = delete;
  MoxellClient& operator=(const MoxellClient&) = delete;

  // The registered sessions (the same object for the client's life).
  const std::shared_ptr<CurrentValue<Sessions>>& sessions() const { return sessions_; }
  // Whether the adapter is on; false until the transport's first value.
  const std::shared_ptr<CurrentValue<bool>>& bluetoothState() const { return bluetoothState_; }

  // transport->scan(), unchanged.
  async::AsyncStream<DiscoveredDevice> scan();

  // The registered session of device.id() unless it is disconnected (nothing is sent then; an
  // error state counts as registered). Otherwise connects, brings a new session up and
  // registers it. Failure: the transport's error unchanged (sessions untouched), or the
  // bring-up's error after the new session has been disconnected (it is not registered).
  async::Task<Result<std::shared_ptr<DeviceSession>>> connect(DiscoveredDevice device);

  // Disconnects the session registered under `id` (if any) and unregisters it. Publishes the
  // dictionary once, also when nothing was removed. Never fails.
  async::Task<void> disconnect(DeviceId id);

  // Disconnects every session registered at the call, one after the other, then unregisters
  // them in one publication. Never fails.
  async::Task<void> disconnectAll();

 private:
  struct PassKey {};

 public:
  // Use create().
  MoxellClient(PassKey, std::shared_ptr<Transport> transport, std::shared_ptr<ConfigStore> store);

 private:
  using ConnectResult = Result<std::shared_ptr<DeviceSession>>;

  struct BringUp {
    std::uint64_t token;
    async::TaskHandle<ConnectResult> task;
  };

  // Steps 2 to 6 of connect(), in a task of its own that every overlapping connect() joins.
  async::Task<ConnectResult> bringUp(DiscoveredDevice device, std::uint64_t token);
  // Removes the running bring-up entry of `id` if it is still the one of `token`.
  void endBringUp(const DeviceId& id, std::uint64_t token);

  static async::Task<void> followBluetoothState(std::shared_ptr<Transport> transport,
                                                std::weak_ptr<MoxellClient> client);

  const std::shared_ptr<Transport> transport_;
  const std::shared_ptr<ConfigStore> store_;
  const std::shared_ptr<CurrentValue<Sessions>> sessions_;
  const std::shared_ptr<CurrentValue<bool>> bluetoothState_;
  async::TaskHandle<void> btTask_;  // set once by create()

  std::mutex mutex_;  // guards bringUps_ and nextToken_
  std::unordered_map<DeviceId, BringUp> bringUps_;
  std::uint64_t nextToken_ = 0;
};

}  // namespace moxell
