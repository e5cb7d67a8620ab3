#pragma once

// The packet pump: the task that stamps a running stream's stream-data notifications with the
// host clock as soon as the session sees them, and hands them on to the stream task.
//
//   PacketPump pump = startPacketPump(connection->observe(GattUuids::streamDataCharacteristic),
//                                     session->hostClockNs());
//   while (std::optional<ReceivedPacket> p = co_await pump.packets.next()) { ... }
//   pump.task.cancel();   // on every exit of the stream task
//
// Stamping in a task of its own means a packet's host time is taken when the notification
// arrives, not when a busy stream task gets round to it: notifications that waited are stamped
// one right after another. Nothing is dropped or decoded; the packet stream buffers without
// limit, so a slow stream task makes it grow.

#include <cstdint>
#include <functional>

#include "core/session/ReceivedPacket.h"
#include "platform/async/AsyncStream.h"
#include "platform/async/Task.h"
#include "platform/async/TaskHandle.h"
#include "protocol/Bytes.h"

namespace moxell {

// The pump task's body. For every element of `notifications`, in order: reads `hostClockNs`
// once and yields ReceivedPacket(element, reading) to `packets` (a refused yield, after the
// consumer has stopped listening, is not looked at). When `notifications` ends, and also when the
// task is cancelled (which ends the wait for the next notification at once, dropping what is
// still buffered there), it finishes `packets` and ends; ending the iteration ends the
// connection's subscription. Never fails. Precondition: `hostClockNs` is set.
async::Task<void> pumpPackets(async::AsyncStream<Bytes> notifications,
                              async::StreamFeeder<ReceivedPacket> packets,
                              std::function<std::uint64_t()> hostClockNs);

// A started pump: the stream its consumer reads, and the pump task's handle. The stream ends
// when the pump ends; the owner cancels `task` to end it (the notification stream is not ended by
// a link loss, so without a cancel the pump waits for ever).
struct PacketPump {
  async::AsyncStream<ReceivedPacket> packets;
  async::TaskHandle<void> task;
};

// Creates the packet stream and spawns pumpPackets on it on Runtime::current() (the pump holds
// the clock function, nothing of the session). Synchronous; any thread inside or outside a task.
PacketPump startPacketPump(async::AsyncStream<Bytes> notifications,
                           std::function<std::uint64_t()> hostClockNs);

}  // namespace moxell
