// The packet pump: notifications stamped with the host clock as the pump takes them, in order,
// and the ends of the packet stream.

#include "core/session/PacketPump.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/async/AsyncStream.h"
#include "platform/async/BlockOn.h"
#include "platform/async/SimulatedRuntime.h"
#include "platform/async/Task.h"

namespace moxell {
namespace {

using async::SimulatedRuntime;

constexpr std::uint64_t kMs = 1'000'000;
const Bytes kN1 = {0x01, 0xA0};
const Bytes kN2 = {0x02, 0xB0, 0xB1};
const Bytes kN3 = {0x03};

async::Task<std::vector<ReceivedPacket>> drain(async::AsyncStream<ReceivedPacket>& packets) {
  std::vector<ReceivedPacket> got;
  while (std::optional<ReceivedPacket> p = co_await packets.next()) got.push_back(*p);
  co_return got;
}

class PacketPumpTest : public ::testing::Test {
 protected:
  PacketPumpTest() {
    auto [stream, feeder] = async::AsyncStream<Bytes>::makeStream();
    feeder.onTermination([this](async::StreamTermination t) { subscriptionEnd = t; });
    notifications = std::move(feeder);
    pump.emplace(startPacketPump(std::move(stream), [this] {
      ++clockReads;
      return sim.nowNs();
    }));
  }

  // Feeds one notification `atMs` milliseconds after the start and lets the pump take it.
  void notifyAt(std::uint64_t atMs, const Bytes& bytes) {
    sim.advanceBy(SimulatedRuntime::kStartNs + atMs * kMs - sim.nowNs());
    EXPECT_TRUE(notifications.yield(bytes));
    sim.runUntilIdle();
  }

  std::vector<ReceivedPacket> drainAt(std::uint64_t atMs) {
    sim.advanceBy(SimulatedRuntime::kStartNs + atMs * kMs - sim.nowNs());
    return async::blockOn(sim, drain(pump->packets));
  }

  // Declared in the order of use: the handler and the clock below write into members declared
  // before the feeding end and the pump, which are destroyed first.
  SimulatedRuntime sim{5};
  std::optional<async::StreamTermination> subscriptionEnd;
  int clockReads = 0;
  async::StreamFeeder<Bytes> notifications;
  std::optional<PacketPump> pump;
};

TEST_F(PacketPumpTest, PacketsKeepTheirOrderAndTheHostTimeThePumpTookThemAt) {
  notifyAt(1, kN1);
  notifyAt(2, kN2);
  notifyAt(3, kN3);
  notifications.finish();
  // The consumer comes late; the stamps are those of arrival.
  EXPECT_EQ(drainAt(10), (std::vector<ReceivedPacket>{
                             ReceivedPacket(kN1, SimulatedRuntime::kStartNs + 1 * kMs),
                             ReceivedPacket(kN2, SimulatedRuntime::kStartNs + 2 * kMs),
                             ReceivedPacket(kN3, SimulatedRuntime::kStartNs + 3 * kMs)}));
  EXPECT_EQ(clockReads, 3);
  EXPECT_TRUE(pump->task.isDone());
  EXPECT_EQ(subscriptionEnd, async::StreamTermination::finished);
}

TEST_F(PacketPumpTest, CancellingThePumpEndsThePacketStreamAndTheSubscription) {
  notifyAt(1, kN1);
  pump->task.cancel();
  sim.runUntilIdle();
  EXPECT_TRUE(pump->task.isDone());
  EXPECT_EQ(subscriptionEnd, async::StreamTermination::cancelled);
  EXPECT_FALSE(notifications.yield(kN2));
  EXPECT_EQ(drainAt(2), (std::vector<ReceivedPacket>{
                            ReceivedPacket(kN1, SimulatedRuntime::kStartNs + 1 * kMs)}));
}

}  // namespace
}  // namespace moxell
