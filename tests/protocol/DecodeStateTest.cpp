#include "protocol/DecodeState.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "protocol/PacketCodec.h"

namespace moxell {
namespace {

// The sample numbering is observed through the decoder, on zenta packets (no motion sensors,
// four active channels) of `frames` frames whose values are all zero.
Bytes zentaPacket(std::uint32_t counter, std::size_t frames = 10) {
  const std::size_t differenceBytes = (3 * (frames - 1) * 4 + 1) / 2;
  Bytes packet(12 + differenceBytes + 1, 0);
  for (int i = 0; i < 4; ++i) packet.push_back(static_cast<std::uint8_t>(counter >> (8 * i)));
  packet.push_back(12);
  return packet;
}

// An impedance-mode packet: frames x 4 raw values, contact byte, counter, unused byte.
Bytes zentaImpedancePacket(std::uint32_t counter, std::size_t frames) {
  Bytes packet(12 * frames + 1, 0);
  for (int i = 0; i < 4; ++i) packet.push_back(static_cast<std::uint8_t>(counter >> (8 * i)));
  packet.push_back(0);
  return packet;
}

struct Step {
  std::uint32_t counter;
  std::int64_t dummyFirst, dummyCount;  // dummy frames handed out, indices from dummyFirst
  std::int64_t realFirst, realCount;    // real frames handed out, indices from realFirst
  std::int64_t lastSample, counterJumps, stalePackets, staleRun;
};

void runSteps(DecodeState& state, const std::vector<Step>& steps) {
  const DeviceConfig config = DeviceModel::zenta.defaultConfig();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE("step " + std::to_string(i) + ", counter " + std::to_string(s.counter));
    std::vector<std::int64_t> dummies;
    std::vector<std::int64_t> reals;
    const bool result = PacketCodec::decode(
        zentaPacket(s.counter), config, state, nullptr, DeviceHardware::zentaV2, false,
        [&](EegFrame&& f) { (f.isDummy() ? dummies : reals).push_back(f.sampleIndex()); });
    EXPECT_TRUE(result);
    std::vector<std::int64_t> expectedDummies;
    std::vector<std::int64_t> expectedReals;
    for (std::int64_t k = 0; k < s.dummyCount; ++k) {
      expectedDummies.push_back(static_cast<std::uint32_t>(s.dummyFirst + k));
    }
    for (std::int64_t k = 0; k < s.realCount; ++k) {
      expectedReals.push_back(static_cast<std::uint32_t>(s.realFirst + k));
    }
    EXPECT_EQ(dummies, expectedDummies);
    EXPECT_EQ(reals, expectedReals);
    EXPECT_EQ(state.lastSample(), s.lastSample);
    EXPECT_EQ(state.counterJumps(), s.counterJumps);
    EXPECT_EQ(state.stalePackets(), s.stalePackets);
    EXPECT_EQ(state.staleRun(), s.staleRun);
  }
}

TEST(DecodeStateTest, ConstructorStoresTheFiveFields) {
  const DecodeState state(12, 87.5f, true, 3, 4);
  EXPECT_EQ(state.lastSample(), 12);
  EXPECT_EQ(state.batteryPct(), 87.5f);
  EXPECT_TRUE(state.anchorOnNextPacket());
  EXPECT_EQ(state.counterJumps(), 3);
  EXPECT_EQ(state.stalePackets(), 4);
  EXPECT_EQ(state.staleRun(), 0);
  EXPECT_EQ(state.staleRunFirst(), 0);
  EXPECT_EQ(state.staleRunNext(), 0);
}

TEST(DecodeStateTest, LossRepeatAndRestartOfTheCounter) {
  DecodeState state(0, -1.0f, true, 0, 0);
  runSteps(state, {
                      {9, 0, 0, 0, 10, 10, 0, 0, 0},     // anchor on the first packet
                      {19, 0, 0, 10, 10, 20, 0, 0, 0},   // continuous
                      {39, 20, 10, 30, 10, 40, 0, 0, 0},  // one packet lost: ten dummies
                  });
  runSteps(state, {{39, 0, 0, 0, 0, 40, 0, 1, 1}});  // repeated: stale
  EXPECT_EQ(state.staleRunFirst(), 30);
  EXPECT_EQ(state.staleRunNext(), 40);
  runSteps(state, {{49, 0, 0, 40, 10, 50, 0, 1, 0}});
  runSteps(state, {{9, 0, 0, 0, 0, 50, 0, 2, 1}});  // the counter starts again: stale
  EXPECT_EQ(state.staleRunFirst(), 0);
  EXPECT_EQ(state.staleRunNext(), 10);
  // The run continues and lies far behind: re-synchronise to the run's start, fill the dropped
  // packet with dummies.
  runSteps(state, {{19, 0, 10, 10, 10, 20, 1, 2, 0}, {29, 0, 0, 20, 10, 30, 1, 2, 0}});
}

TEST(DecodeStateTest, BrokenStaleRunIsDroppedEveryTime) {
  DecodeState state(50, -1.0f, false, 0, 0);
  runSteps(state, {
                      {9, 0, 0, 0, 0, 50, 0, 1, 1},
                      {9, 0, 0, 0, 0, 50, 0, 2, 1},
                      {9, 0, 0, 0, 0, 50, 0, 3, 1},
                      {9, 0, 0, 0, 0, 50, 0, 4, 1},
                  });
}

TEST(DecodeStateTest, StaleRunCloseBehindNeverResynchronises) {
  // Two continuing stale packets (first indices 10 and 20), but for the second lastSample - first
  // = 40 - 20 = 20 is not greater than 2k = 20.
  DecodeState state(40, -1.0f, false, 0, 0);
  runSteps(state, {{19, 0, 0, 0, 0, 40, 0, 1, 1}, {29, 0, 0, 0, 0, 40, 0, 2, 2}});
}

TEST(DecodeStateTest, OverlappingPacketHandsOutOnlyItsNewSamples) {
  // Counter 25 after lastSample 20: first index 16, gap -4. Samples 16 to 19 were handed out
  // already: the packet hands out 20 to 25, each under its own number, with one counter jump;
  // the packets that continue the counter are neither counted again nor numbered off it.
  DecodeState state(20, -1.0f, false, 0, 0);
  runSteps(state, {
                      {25, 0, 0, 20, 6, 26, 1, 0, 0},
                      {35, 0, 0, 26, 10, 36, 1, 0, 0},
                      {45, 0, 0, 36, 10, 46, 1, 0, 0},
                  });
}

TEST(DecodeStateTest, GapRules) {
  struct Case {
    const char* trace;
    std::int64_t lastSample;
    bool anchor;
    Step step;
  };
  const Case cases[] = {
      {"gap of 9970 is counted, not filled", 20, false, {9999, 0, 0, 9990, 10, 10000, 1, 0, 0}},
      {"gap of 1999 at 250 Hz is filled", 0, false, {2008, 0, 1999, 1999, 10, 2009, 0, 0, 0}},
      {"gap of 2000 at 250 Hz is not", 0, false, {2009, 0, 0, 2000, 10, 2010, 1, 0, 0}},
      {"counter below k - 1 gives first index 0", 0, true, {3, 0, 0, 0, 10, 10, 0, 0, 0}},
      // Counter 8 gives first index 0, a gap of 1 after -1: the dummy frame gets 4294967295.
      {"lastSample -1 hands out 4294967295, then 0", -1, false,
       {8, 4294967295, 1, 0, 10, 10, 0, 0, 0}},
      {"numbering crosses the signed 32-bit limit", 2147483647, false,
       {0x80000008u, 0, 0, 2147483647, 10, -2147483647 + 8, 0, 0, 0}},
      {"counter of 2^31 + 9 gives a negative first index", 0, true,
       {0x80000009u, 0, 0, 2147483648, 10, -2147483648 + 10, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    DecodeState state(c.lastSample, -1.0f, c.anchor, 0, 0);
    runSteps(state, {c.step});
  }
}

TEST(DecodeStateTest, WrittenLastSampleCountsByItsLow32Bits) {
  // lastSample is writable, so it can hold any 64-bit value; the rules read it modulo 2^32 (the
  // extremes act as -1 and 0), and a packet that changes nothing leaves the written value as it is.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kLow = -2147483648;
  struct Case {
    const char* trace;
    std::int64_t lastSample;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"the maximum hands out 4294967295, then advances to 0", kMax,
       {{8, 4294967295, 1, 0, 10, 10, 0, 0, 0}}},
      {"the minimum continues at 0", kMin, {{9, 0, 0, 0, 10, 10, 0, 0, 0}}},
      {"the minimum plus 2^32 + 20 fills a gap from 20", kMin + 4294967316,
       {{39, 20, 10, 30, 10, 40, 0, 0, 0}}},
      // Counters 2^31 + 9 and 2^31 + 19 lie behind -1: dropped, then re-synchronised to the
      // run's first index -2^31.
      {"a stale run behind the maximum re-synchronises", kMax,
       {{0x80000009u, 0, 0, 0, 0, kMax, 0, 1, 1},
        {0x80000013u, kLow, 10, kLow + 10, 10, kLow + 20, 1, 1, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    DecodeState state(c.lastSample, -1.0f, false, 0, 0);
    runSteps(state, c.steps);
  }
}

TEST(DecodeStateTest, ImpedanceModeIndicesFollowTheCounter) {
  const DeviceConfig config = DeviceModel::zenta.defaultConfig();
  const DeviceConfig impedance(config.model(), config.channels(), config.gain(), config.bias(),
                               config.active(), 250, ImpedanceMode::hz7_8);
  DecodeState state(0, -1.0f, true, 0, 0);
  struct Case {
    std::uint32_t counter;
    std::vector<std::int64_t> indices;
    std::int64_t lastSample;
  };
  const Case cases[] = {
      {1000, {900, 1000}, 1001},
      {50, {0, 50}, 51},
      {50, {0, 50}, 51},  // never stale
      {0xFFFFFFFFu, {0, 0}, 0},  // counter as signed is -1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.counter);
    std::vector<std::int64_t> indices;
    bool dummy = false;
    EXPECT_TRUE(PacketCodec::decode(zentaImpedancePacket(c.counter, 2), impedance, state, nullptr,
                                    DeviceHardware::zentaV2, false, [&](EegFrame&& f) {
                                      indices.push_back(f.sampleIndex());
                                      dummy = dummy || f.isDummy();
                                    }));
    EXPECT_EQ(indices, c.indices);
    EXPECT_FALSE(dummy);
    EXPECT_EQ(state.lastSample(), c.lastSample);
  }
  EXPECT_EQ(state.counterJumps(), 0);
  EXPECT_EQ(state.stalePackets(), 0);
  EXPECT_FALSE(state.anchorOnNextPacket());
}

TEST(DecodeStateTest, EveryRowCarriesTheCurrentBattery) {
  const DeviceConfig config = DeviceModel::zenta.defaultConfig();
  DecodeState state(0, 10.0f, false, 0, 0);
  std::vector<float> battery;
  auto collect = [&](EegFrame&& f) { battery.push_back(f.batteryPct()); };
  PacketCodec::decode(zentaPacket(9), config, state, nullptr, std::nullopt, false, collect);
  state.setBatteryPct(20.0f);
  PacketCodec::decode(zentaPacket(29), config, state, nullptr, std::nullopt, false, collect);
  std::vector<float> expected(10, 10.0f);
  expected.insert(expected.end(), 20, 20.0f);  // ten dummies and ten frames
  EXPECT_EQ(battery, expected);
}

}  // namespace
}  // namespace moxell
