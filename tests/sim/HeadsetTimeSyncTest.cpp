// Time-sync reads of a simulated headset: its drifting, wrapping clock, the stream's newest
// sample, and the timing of the read over a jittery link.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/support/TimedRead.h"
#include "platform/async/BlockOn.h"
#include "platform/async/Cancellation.h"
#include "platform/async/SimulatedRuntime.h"
#include "protocol/DeviceConfig.h"
#include "protocol/GattUuids.h"
#include "protocol/PacketCodec.h"
#include "protocol/TimeSyncBlock.h"
#include "sim/HeadsetModel.h"
#include "sim/SimulatedConnection.h"

namespace moxell::sim {
namespace {

namespace U = GattUuids;
constexpr std::uint64_t kMs = 1'000'000;
constexpr double k2To32 = 4294967296.0;

async::Task<std::vector<TimedRead>> readTimedEvery(std::shared_ptr<SimulatedConnection> c, int count,
                                                   std::uint64_t pauseNs) {
  std::vector<TimedRead> reads;
  for (int i = 0; i < count; ++i) {
    reads.push_back(co_await c->readTimed(std::string(U::timeSyncCharacteristic)));
    co_await async::sleepNs(pauseNs);
  }
  co_return reads;
}

async::Task<void> startStream(std::shared_ptr<SimulatedConnection> c) {
  Bytes start{0x01};
  co_await c->write(std::string(U::streamControlCharacteristic), start);
}

class HeadsetTimeSyncTest : public ::testing::Test {
 protected:
  TimeSyncReply readNow() { return *TimeSyncBlock::parse(*headset->read(U::timeSyncCharacteristic)); }

  async::SimulatedRuntime sim{11};
  std::shared_ptr<HeadsetModel> headset = HeadsetModel::create(DeviceHardware::vario);
};

TEST_F(HeadsetTimeSyncTest, TheClockDriftsByTheChosenPpmAndWrapsAt2To32Microseconds) {
  // At host time 1 s (the simulated start) the headset clock reads 2^32 - 0.5 s.
  headset->setClock(k2To32 - 1.5e6, 20);
  const TimeSyncReply before = readNow();
  EXPECT_EQ(before.tNowUs(), static_cast<std::int64_t>(std::floor(k2To32 - 1.5e6 + 1e6 * (1 + 20e-6))));
  sim.advanceBy(100'000 * kMs);
  const TimeSyncReply after = readNow();
  // 100 host seconds are 100.002 headset seconds, and the wire value has wrapped once.
  EXPECT_EQ(after.tNowUs() + static_cast<std::int64_t>(k2To32) - before.tNowUs(), 100'002'000);
  EXPECT_EQ(after.seq(), before.seq() + 1);
  EXPECT_EQ(after.flags(), 0);
  EXPECT_EQ(after.sampleAgeUs(), TimeSyncBlock::sampleAgeInvalid);
}

TEST_F(HeadsetTimeSyncTest, WhileStreamingTheBlockCarriesTheNewestSampleAndTheStreamGeneration) {
  struct Link final : HeadsetLink {
    void onNotification(const std::string&, Bytes value) override { last = std::move(value); }
    Bytes last;
  };
  auto link = std::make_shared<Link>();
  headset->attach(link);
  ASSERT_TRUE(headset->setNotify(U::streamDataCharacteristic, true));
  headset->setFirstSampleNumber(1000);
  headset->addStreamFault(StreamFault::counterJump(3, 50'000));
  ASSERT_TRUE(headset->write(U::streamControlCharacteristic, Bytes{0x01}));
  // Streaming at once, before the first sample has been taken.
  const TimeSyncReply first = readNow();
  EXPECT_EQ(first.flags(), TimeSyncBlock::flagStreaming);
  EXPECT_EQ(first.sampleAgeUs(), TimeSyncBlock::sampleAgeInvalid);
  // Right when a packet arrives, its last sample is the newest one, taken this very microsecond.
  for (int packet = 0; packet < 5; ++packet) {
    SCOPED_TRACE(packet);
    sim.runUntilIdle();
    link->last.clear();
    while (link->last.empty()) sim.advanceBy(100'000);
    const auto& b = link->last;
    const std::uint32_t counter = b[b.size() - 5] | (b[b.size() - 4] << 8) | (b[b.size() - 3] << 16) |
                                  (static_cast<std::uint32_t>(b[b.size() - 2]) << 24);
    const TimeSyncReply reply = readNow();
    EXPECT_EQ(reply.flags(), TimeSyncBlock::flagStreaming | TimeSyncBlock::flagSampleValid);
    EXPECT_EQ(reply.streamGen(), 1);
    EXPECT_EQ(reply.sampleNumber(), counter);
    EXPECT_LT(reply.sampleAgeUs(), 100);
  }
  ASSERT_TRUE(headset->write(U::streamControlCharacteristic, Bytes{0x00}));
  EXPECT_EQ(readNow().flags(), 0);

  const DeviceConfig d = DeviceModel::vario.defaultConfig();
  const DeviceConfig impedance(DeviceModel::vario, d.channels(), d.gain(), d.bias(), d.active(), 250,
                               ImpedanceMode::drDiv4);
  ASSERT_TRUE(headset->write(U::channelsConfigCharacteristic, PacketCodec::encodeConfig(impedance)));
  ASSERT_TRUE(headset->write(U::streamControlCharacteristic, Bytes{0x01}));
  sim.advanceBy(100 * kMs);
  const TimeSyncReply second = readNow();
  EXPECT_EQ(second.streamGen(), 2);
  EXPECT_EQ(second.flags(), TimeSyncBlock::flagStreaming | TimeSyncBlock::flagImpedance |
                                TimeSyncBlock::flagSampleValid);
}

// The send and receive stamps of a timed read over the connection bracket the instant the
// headset read its clock, with at least the link's fixed delay on each leg and jitter on top.
TEST_F(HeadsetTimeSyncTest, OverAJitteryLinkTheReadsStampsBracketTheHeadsetsStamp) {
  constexpr double kFixedUs = 1000;
  constexpr double kJitterUs = 5000;
  headset->setClock(k2To32 - 20e6, 20);  // wraps 19 s into the run
  headset->setLinkJitter(HeadsetModel::LinkJitterSettings{kFixedUs, kJitterUs, 99});
  auto connection = SimulatedConnection::create(headset, sim);
  async::blockOn(sim, startStream(connection));
  const std::vector<TimedRead> reads = async::blockOn(sim, readTimedEvery(connection, 200, 200 * kMs));
  const HeadsetClock clock = *headset->streamClock();

  double longestRoundTripUs = 0;
  double previousDeviceUs = 0;
  for (const TimedRead& read : reads) {
    const TimeSyncReply reply = *TimeSyncBlock::parse(read.value());
    // Unwrap the 32-bit stamp next to the clock's true value at the send.
    const double sentUs = static_cast<double>(read.sentNs()) / 1000;
    const double receivedUs = static_cast<double>(read.receivedNs()) / 1000;
    double deviceUs = static_cast<double>(reply.tNowUs());
    while (deviceUs < clock.deviceUsAt(sentUs) - 1) deviceUs += k2To32;
    const double stampHostUs = clock.hostUsAt(deviceUs);
    EXPECT_GE(stampHostUs, sentUs + kFixedUs - 1);
    EXPECT_LE(stampHostUs, receivedUs - kFixedUs);
    EXPECT_GT(deviceUs, previousDeviceUs);
    previousDeviceUs = deviceUs;
    longestRoundTripUs = std::max(longestRoundTripUs, receivedUs - sentUs);
  }
  EXPECT_GT(longestRoundTripUs, 2 * kFixedUs + kJitterUs);
  EXPECT_GT(previousDeviceUs, k2To32) << "the run crossed the wrap";
}

}  // namespace
}  // namespace moxell::sim
