#pragma once

// GattConnection: one connected headset as the core sees it: characteristic operations,
// notifications and link state.
//
// Implemented by reference objects only (a connection has identity and is shared by the client,
// the session and the session's tasks): held by std::shared_ptr. Characteristics are named by
// their UUID text in the form the GattUuids constants give; payloads cross as byte arrays.
// Parameters of the asynchronous operations are taken by value, because a Task runs after the
// call has returned.
//
// What the core relies on:
// - An operation on a characteristic the connection does not have fails with
//   MoxellError::notConnected(). has() is asked before every optional characteristic is used.
// - requestMtu(wanted) answers the usable MTU, possibly another value than the one asked for.
// - read() gives the characteristic's current bytes; a value answering a pending read goes to
//   the read, not to the characteristic's notification subscriber.
// - write() succeeds once the headset has accepted the bytes.
// - setNotify() switches the headset's notifications of one characteristic on or off; observe()
//   only subscribes (synchronously) and never switches anything. One subscriber per
//   characteristic: a newer observe() replaces the older subscription, which receives nothing
//   more. Notifications arrive in the order sent. The consumer ending its iteration ends the
//   subscription.
// - Calls may come concurrently from several tasks of one session.
// - A link loss shows as connected() turning false and every pending operation failing with
//   MoxellError::disconnected(...). After disconnect() connected() is false.
// - Every asynchronous operation ends, with its result or an error, in bounded time.
// - Failures are thrown as moxell::Error holding a MoxellError.
// - link() is handed to the host unchanged; the core reads nothing from it.
//
// has(), observe(), id(), connected() and link() are synchronous and never wait for the radio.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/support/CurrentValue.h"
#include "core/support/DeviceId.h"
#include "core/support/LinkInfo.h"
#include "core/support/TimedRead.h"
#include "platform/async/AsyncStream.h"
#include "platform/async/Task.h"
#include "protocol/Bytes.h"

namespace moxell {

class GattConnection {
 public:
  virtual ~GattConnection() = default;
  GattConnection(const GattConnection&) = delete;
  GattConnection& operator=(const GattConnection&) = delete;

  // The headset's identity.
  virtual DeviceId id() const = 0;
  // Whether the link is up.
  virtual std::shared_ptr<CurrentValue<bool>> connected() const = 0;
  // The link figures (MTU 23 until the MTU request has been answered).
  virtual std::shared_ptr<CurrentValue<LinkInfo>> link() const = 0;

  // Whether the connection has this characteristic.
  virtual bool has(std::string_view characteristic) const = 0;

  virtual async::Task<void> discoverServices() = 0;
  // The usable MTU in bytes.
  virtual async::Task<std::int64_t> requestMtu(std::int64_t wanted) = 0;
  virtual async::Task<Bytes> read(std::string characteristic) = 0;

  // Default: read() stamped with the runtime's clock (async::nowNs()) just before the read is
  // issued and once its value has arrived, in the calling task, so the interval includes the
  // connection's queueing of the read behind other operations. A failing read fails readTimed
  // with the same error, and no stamp is kept.
  virtual async::Task<TimedRead> readTimed(std::string characteristic);

  virtual async::Task<void> write(std::string characteristic, Bytes value) = 0;
  virtual async::Task<void> setNotify(std::string characteristic, bool enable) = 0;

  // Default: does nothing and succeeds at once.
  virtual async::Task<void> requestHighThroughput();

  // A new stream of the characteristic's notifications.
  virtual async::AsyncStream<Bytes> observe(std::string_view characteristic) = 0;

  virtual async::Task<void> disconnect() = 0;

 protected:
  GattConnection() = default;
};

}  // namespace moxell
