/*
 * Moves notifications from one stream to another through a spawned task, pairing each with a clock
 * reading on the way; the caller keeps the reading end and the task the feeding end.
 */
#include "core/session/PacketPump.h"

#include <optional>
#include <utility>

#include "platform/Precondition.h"

namespace moxell {

async::Task<void> pumpPackets(async::AsyncStream<Bytes> notifications,
                              async::StreamFeeder<ReceivedPacket> packets,
                              std::function<std::uint64_t()> hostClockNs) {
  MOXELL_PRECONDITION(static_cast<bool>(hostClockNs), "the packet pump needs a host clock");
  while (std::optional<Bytes> notification = co_await notifications.next()) {
    packets.yield(ReceivedPacket(std::move(*notification), hostClockNs()));
  }
  packets.finish();
}

PacketPump startPacketPump(async::AsyncStream<Bytes> notifications,
                           std::function<std::uint64_t()> hostClockNs) {
  auto [packets, feeder] = async::AsyncStream<ReceivedPacket>::makeStream();
  // The coroutine takes its arguments by value, so its frame owns them after this function has
  // returned.
  async::TaskHandle<void> task = async::spawn(
      pumpPackets(std::move(notifications), std::move(feeder), std::move(hostClockNs)));
  return PacketPump{std::move(packets), std::move(task)};
}

}  // namespace moxell
