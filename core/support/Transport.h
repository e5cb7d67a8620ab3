#pragma once

// Transport: the radio as the core sees it: scanning, adapter state, connecting.
//
// The host hands a transport to the client; the kit ships one on the platform's Bluetooth stack,
// and any other implementation (a simulated radio, a custom stack) may take its place. Held by
// std::shared_ptr. Every member may be called from any thread or task, concurrently.
//
// - scan(): synchronous, never waits for the radio. Every call gives the caller its own stream;
//   each advertisement whose name yields a DeviceModel arrives as a DiscoveredDevice. The consumer
//   ending its iteration (dropping the stream, or its task being cancelled) ends that
//   subscription.
// - bluetoothState(): synchronous. A new stream: whether the adapter is on, the current state
//   first and then every change.
// - connect(id): a connection whose services are discovered, whose connected() value is true and
//   which has the stream-control, channels-config and stream-data characteristics. Fails by
//   throwing moxell::Error holding a MoxellError (bluetoothOff, missingPermission, notConnected,
//   timeout, ...); platform errors never leave the transport.

#include <memory>

#include "core/support/DeviceId.h"
#include "core/support/DiscoveredDevice.h"
#include "platform/async/AsyncStream.h"
#include "platform/async/Task.h"

namespace moxell {

class GattConnection;

class Transport {
 public:
  virtual ~Transport() = default;

  virtual async::AsyncStream<DiscoveredDevice> scan() = 0;
  virtual async::AsyncStream<bool> bluetoothState() = 0;
  virtual async::Task<std::shared_ptr<GattConnection>> connect(DeviceId id) = 0;

 protected:
  Transport() = default;
  Transport(const Transport&) = default;
  Transport& operator=(const Transport&) = default;
};

}  // namespace moxell
