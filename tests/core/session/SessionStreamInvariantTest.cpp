// Invariants of the whole stream path over many seeds: simulated headsets of every revision
// stream through a session on the simulated runtime, with packet faults injected, and what the
// consumer receives is checked against what the headset sent.
//
// This is also the stream path's fuzzing: the fuzz targets build with clang, which cannot compile
// this code's std::expected with the installed standard library, so random fault sequences run
// here, seeded, in the ordinary suite.

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/config/InMemoryConfigStore.h"
#include "core/session/DeviceSession.h"
#include "platform/async/BlockOn.h"
#include "platform/async/SimulatedRuntime.h"
#include "protocol/GattUuids.h"
#include "sim/HeadsetModel.h"
#include "sim/SimulatedConnection.h"
#include "sim/StreamFault.h"
#include "tests/core/session/StreamFixture.h"

namespace moxell {
namespace {

constexpr std::array<DeviceHardware, 7> kHardware = {
    DeviceHardware::pikoV2, DeviceHardware::terzo,   DeviceHardware::grando, DeviceHardware::zenta,
    DeviceHardware::zentaV2, DeviceHardware::vario, DeviceHardware::zentaV3};

constexpr std::int64_t kPackets = 120;

// A fault pattern: what is injected into a headset whose stream starts at sample number
// `first`, and whether its indexes stay contiguous.
struct Pattern {
  const char* name;
  void (*inject)(sim::HeadsetModel&, std::uint64_t seed, std::uint32_t first,
                 std::int64_t framesPerPacket);
  // Whether every index of the counter span is accounted for exactly once.
  bool contiguous;
};

struct Counters {
  std::int64_t undecodable = 0;
  std::int64_t jumps = 0;
  std::int64_t stale = 0;
  std::int64_t missed = 0;
  friend bool operator==(const Counters&, const Counters&) = default;
};

std::ostream& operator<<(std::ostream& os, const Counters& c) {
  return os << "undecodable " << c.undecodable << ", jumps " << c.jumps << ", stale " << c.stale
            << ", missed " << c.missed;
}

std::int64_t at(std::uint64_t seed, std::int64_t lo, std::int64_t hi) {
  return lo + static_cast<std::int64_t>(seed * 2654435761u % static_cast<std::uint64_t>(hi - lo + 1));
}

const std::array<Pattern, 7> kPatterns = {{
    {"clean", [](sim::HeadsetModel&, std::uint64_t, std::uint32_t, std::int64_t) {}, true},
    {"lost run", [](sim::HeadsetModel& h, std::uint64_t s, std::uint32_t, std::int64_t) { h.addStreamFault(sim::StreamFault::lose(at(s, 1, 90), at(s, 1, 6))); },
     true},
    {"repeated, reordered and garbled",
     [](sim::HeadsetModel& h, std::uint64_t s, std::uint32_t, std::int64_t) {
       h.addStreamFault(sim::StreamFault::repeat(at(s, 0, 30)));
       h.addStreamFault(sim::StreamFault::reorder(at(s, 40, 70)));
       h.addStreamFault(sim::StreamFault::garble(at(s, 80, 110)));
     },
     true},
    {"random faults",
     [](sim::HeadsetModel& h, std::uint64_t s, std::uint32_t, std::int64_t) {
       h.setRandomStreamFaults({s, 0.05, 0.03, 0.03, 0.03});
     },
     true},
    {"small counter jump",
     [](sim::HeadsetModel& h, std::uint64_t s, std::uint32_t, std::int64_t k) {
       // Whole packets, so that the wrap stays between two packets.
       h.addStreamFault(sim::StreamFault::counterJump(at(s, 5, 100), k * at(s, 1, 10)));
     },
     true},
    {"counter jump past the fill limit",
     [](sim::HeadsetModel& h, std::uint64_t s, std::uint32_t, std::int64_t) {
       // 8 s at the fastest rate, 2000 Hz, or more.
       h.addStreamFault(sim::StreamFault::counterJump(at(s, 5, 100), 16000 + at(s, 0, 1000)));
     },
     false},
    {"counter restart",
     [](sim::HeadsetModel& h, std::uint64_t s, std::uint32_t first, std::int64_t) {
       // Back to the stream's first sample, far more than two packets behind.
       h.addStreamFault(sim::StreamFault::counterRestart(at(s, 20, 100), first));
     },
     false},
}};

// The counters a single fault of the pattern must produce, from what the headset reports it did.
std::optional<Counters> expectedCounters(const Pattern& p, const sim::StreamStats& stats,
                                         std::int64_t framesPerPacket, std::uint64_t seed) {
  const std::string name = p.name;
  if (name == "clean") return Counters{};
  // A jump within the fill limit looks like lost samples.
  if (name == "small counter jump") return Counters{0, 0, 0, framesPerPacket * at(seed, 1, 10)};
  if (name == "lost run") return Counters{0, 0, 0, stats.lost * framesPerPacket};
  if (name == "repeated, reordered and garbled") {
    // The reordered packet arrives after its successor: stale, its samples filled as dummies,
    // like those of the garbled one.
    return Counters{1, 0, 2, 2 * framesPerPacket};
  }
  if (name == "counter jump past the fill limit") return Counters{0, 1, 0, 0};
  // The first packet after the restart is stale, the second re-synchronises the numbering back
  // to the first one's samples, which are filled in.
  if (name == "counter restart") return Counters{0, 1, 1, framesPerPacket};
  return std::nullopt;
}

struct Outcome {
  std::vector<EegChunk> chunks;
  Counters counters;
  sim::StreamStats stats;
  sim::StreamFormat format;
  std::optional<Error> error;
  DeviceState stateAfter = DeviceState::connecting();
};

Outcome streamOnce(DeviceHardware hardware, const Pattern& pattern, std::uint64_t seed) {
  async::SimulatedRuntime runtime(seed);
  auto headset = sim::HeadsetModel::create(sim::HeadsetSettings::defaults(hardware));
  auto connection = sim::SimulatedConnection::create(headset, runtime);
  auto session = DeviceSession::create(connection->id(), headset->advertisedName(),
                                       headset->model(), connection,
                                       std::make_shared<InMemoryConfigStore>(),
                                       DeviceSession::defaultHostClock());
  const Result<void> up = async::blockOn(runtime, session->initialize());
  EXPECT_TRUE(up.has_value());
  // Every other seed starts some packets before the counter's wrap. The wrap falls between two
  // packets: a packet whose frames straddle it is numbered from 0 by the continuity rules.
  const std::int64_t framesPerPacket = 1 + static_cast<std::int64_t>(seed % 6);
  headset->setFramesPerPacket(framesPerPacket);
  const std::uint32_t first =
      seed % 2 == 1
          ? static_cast<std::uint32_t>((std::int64_t{1} << 32) - framesPerPacket * at(seed, 1, 100))
          : 0;
  headset->setFirstSampleNumber(first);
  pattern.inject(*headset, seed, first, framesPerPacket);
  const bool digitalInput = session->supportsDigitalInput() && seed % 3 == 0;
  const OutputMode mode = seed % 4 == 1 ? OutputMode::testSignal : OutputMode::normal;

  auto outcome = std::make_shared<StreamOutcome>();
  async::TaskHandle<void> consumer = async::spawn(
      consume(session->stream(mode, digitalInput), outcome));
  runtime.runUntilIdle();
  const sim::StreamFormat format = *headset->streamFormat();
  const std::uint64_t packetNs =
      static_cast<std::uint64_t>(1e9 * static_cast<double>(format.framesPerPacket) /
                                 static_cast<double>(format.deviceSrate));
  runtime.advanceBy(kPackets * packetNs + packetNs / 2);
  consumer.cancel();
  runtime.runUntilIdle();

  Outcome r;
  r.chunks = std::move(outcome->chunks);
  r.error = outcome->error;
  r.counters = Counters{session->undecodablePackets()->value(),
                        session->sampleCounterJumps()->value(), session->stalePackets()->value(),
                        session->missedSamples()->value()};
  r.stats = headset->streamStats();
  r.format = format;
  r.stateAfter = session->state()->value();
  return r;
}

TEST(SessionStreamInvariantTest, EverySampleIsAccountedForOnceAndDecodesToWhatWasSent) {
  constexpr std::uint64_t kSeeds = 42;  // per pattern, over all revisions
  for (const Pattern& pattern : kPatterns) {
    for (std::uint64_t seed = 0; seed < kSeeds; ++seed) {
      const DeviceHardware hardware = kHardware[seed % kHardware.size()];
      SCOPED_TRACE(std::string(pattern.name) + ", seed " + std::to_string(seed) + ", " +
                   std::string(hardware.rawValue()));
      const Outcome r = streamOnce(hardware, pattern, seed);

      ASSERT_EQ(r.error, std::nullopt);
      EXPECT_EQ(r.stateAfter, DeviceState::ready());
      ASSERT_FALSE(r.chunks.empty());

      std::int64_t rows = 0;
      std::int64_t dummies = 0;
      std::optional<std::int64_t> expectedIndex;
      bool contiguous = true;
      bool valuesMatch = true;
      for (const EegChunk& chunk : r.chunks) {
        const std::size_t c = chunk.channels().size();
        for (std::int64_t i = 0; i < chunk.sampleCount(); ++i) {
          const std::int64_t index = (chunk.firstSampleIndex() + i) & 0xFFFF'FFFF;
          if (expectedIndex && index != *expectedIndex) contiguous = false;
          expectedIndex = (index + 1) & 0xFFFF'FFFF;
          ++rows;
          const bool dummy = chunk.isDummy()[static_cast<std::size_t>(i)];
          dummies += dummy ? 1 : 0;
          for (std::size_t j = 0; j < c; ++j) {
            const float got = chunk.samples()[static_cast<std::size_t>(i) * c + j];
            const float want =
                dummy ? 0.0f
                      : r.format.microvolts(static_cast<std::uint32_t>(index),
                                            r.format.activeChannels[j]);
            // Bit for bit: the same float, not merely a close one.
            if (std::bit_cast<std::uint32_t>(got) != std::bit_cast<std::uint32_t>(want)) {
              valuesMatch = false;
            }
          }
          if (chunk.digitalInput() && !dummy) {
            if ((*chunk.digitalInput())[static_cast<std::size_t>(i)] !=
                sim::StreamFormat::digitalInputBit(static_cast<std::uint32_t>(index))) {
              valuesMatch = false;
            }
          }
        }
      }
      EXPECT_TRUE(valuesMatch);
      EXPECT_EQ(dummies, r.counters.missed);
      EXPECT_EQ(r.counters.undecodable, r.stats.garbled);
      if (pattern.contiguous) {
        EXPECT_TRUE(contiguous);
        EXPECT_EQ(r.counters.jumps, 0);
      }
      if (const std::optional<Counters> want =
              expectedCounters(pattern, r.stats, r.format.framesPerPacket, seed)) {
        EXPECT_EQ(r.counters, *want);
      }
      // Nothing received is lost: every notification that reached the session and was not
      // dropped as stale or refused gave its frames.
      EXPECT_EQ(rows - dummies,
                (r.stats.notifications - r.counters.stale - r.counters.undecodable) *
                    r.format.framesPerPacket);
    }
  }
}


// Arbitrary notification sequences: packets of the stream's own format with random counters,
// and random corruptions of them (bytes flipped, cut short, lengthened, random bytes), in any
// order. None may stop the stream or the program, and what comes out stays well formed.
TEST(SessionStreamInvariantTest, RandomNotificationsNeverStopTheStream) {
  constexpr std::uint64_t kSeeds = 140;
  constexpr int kNotifications = 60;
  for (std::uint64_t seed = 0; seed < kSeeds; ++seed) {
    const DeviceHardware hardware = kHardware[seed % kHardware.size()];
    SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::string(hardware.rawValue()));
    std::mt19937_64 random(seed);
    const auto below = [&random](std::uint64_t n) { return random() % n; };

    async::SimulatedRuntime runtime(seed);
    sim::HeadsetSettings settings = sim::HeadsetSettings::defaults(hardware);
    settings.absent.insert(std::string(GattUuids::timeSyncCharacteristic));
    auto headset = sim::HeadsetModel::create(std::move(settings));
    headset->setStreamTimer(false);
    auto connection = sim::SimulatedConnection::create(headset, runtime);
    auto session = DeviceSession::create(connection->id(), headset->advertisedName(),
                                         headset->model(), connection,
                                         std::make_shared<InMemoryConfigStore>(),
                                         DeviceSession::defaultHostClock());
    ASSERT_TRUE(async::blockOn(runtime, session->initialize()).has_value());
    const DeviceConfig config = session->currentConfig();
    const bool digitalInput = session->supportsDigitalInput() && below(2) == 0;
    auto outcome = std::make_shared<StreamOutcome>();
    async::TaskHandle<void> consumer =
        async::spawn(consume(session->stream(OutputMode::normal, digitalInput), outcome));
    runtime.runUntilIdle();
    ASSERT_EQ(session->state()->value(), DeviceState::streaming());

    std::uint32_t counter = static_cast<std::uint32_t>(random());
    for (int n = 0; n < kNotifications; ++n) {
      const int frames = 1 + static_cast<int>(below(4));
      counter += static_cast<std::uint32_t>(below(3) == 0 ? random() : frames);
      std::optional<std::uint32_t> bits;
      if (digitalInput) bits = static_cast<std::uint32_t>(random());
      Bytes packet = streamPacket(config, hardware, counter, frames,
                                  static_cast<std::int32_t>(below(1u << 24)) - (1 << 23),
                                  static_cast<int>(below(4096)) - 2048, 0, bits);
      switch (below(6)) {
        case 0:
          packet[below(packet.size())] ^= static_cast<std::uint8_t>(1 + below(255));
          break;
        case 1:
          packet.resize(below(packet.size() + 1));
          break;
        case 2:
          packet.resize(packet.size() + 1 + below(40), static_cast<std::uint8_t>(random()));
          break;
        case 3:
          packet.assign(below(300), 0);
          for (std::uint8_t& b : packet) b = static_cast<std::uint8_t>(random());
          break;
        default:
          break;  // as built
      }
      headset->notify(GattUuids::streamDataCharacteristic, packet);
      if (below(4) == 0) runtime.runUntilIdle();
      const std::uint64_t t = runtime.nowNs() + random() % 4'000'000'000;
      (void)session->sampleIndexAt(t);
      (void)session->sampleNearest(t);
      (void)session->sampleHostTimeNs(static_cast<std::int64_t>(random()));
    }
    runtime.runUntilIdle();

    EXPECT_FALSE(outcome->ended);
    EXPECT_EQ(session->state()->value(), DeviceState::streaming());
    std::int64_t dummies = 0;
    for (const EegChunk& chunk : outcome->chunks) {
      const auto rows = static_cast<std::size_t>(chunk.sampleCount());
      ASSERT_GT(rows, 0u);
      EXPECT_EQ(chunk.samples().size(), rows * chunk.channels().size());
      EXPECT_EQ(chunk.isDummy().size(), rows);
      EXPECT_EQ(chunk.contact().size(), chunk.channels().size());
      EXPECT_EQ(chunk.digitalInput().has_value(), digitalInput);
      if (chunk.digitalInput()) {
        EXPECT_EQ(chunk.digitalInput()->size(), rows);
      }
      for (bool d : chunk.isDummy()) dummies += d ? 1 : 0;
    }
    EXPECT_EQ(session->missedSamples()->value(), dummies);
    const auto chunks = static_cast<std::int64_t>(outcome->chunks.size());
    const std::int64_t stale = session->stalePackets()->value();
    const std::int64_t undecodable = session->undecodablePackets()->value();
    EXPECT_LE(chunks + stale, kNotifications);
    EXPECT_GE(chunks + stale + undecodable, kNotifications);

    consumer.cancel();
    runtime.runUntilIdle();
    EXPECT_EQ(session->state()->value(), DeviceState::ready());
    EXPECT_EQ(outcome->error, std::nullopt);
  }
}

}  // namespace
}  // namespace moxell
