/*
 * Runs a simulated headset's stream on simulated time and checks the packets by decoding them
 * again. The fixture attaches a link, writes the configuration and then the start command. Packets
 * go out by the stream timer as time advances, or by hand through sendStreamPackets(), and the
 * link keeps each with its arrival time. decodeAll() turns them into rows, which are compared with
 * rows computed directly from the stream format. Frame counts, first sample numbers and faults are
 * set before the start. The last test receives its packets through a connection instead of a bare
 * link.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/async/BlockOn.h"
#include "platform/async/SimulatedRuntime.h"
#include "protocol/DecodeState.h"
#include "protocol/DeviceConfig.h"
#include "protocol/GattUuids.h"
#include "protocol/PacketCodec.h"
#include "sim/HeadsetModel.h"
#include "sim/SimulatedConnection.h"

namespace moxell::sim {
namespace {

namespace U = GattUuids;

// A link that keeps every stream-data notification with the simulated time it arrived.
class PacketLink final : public HeadsetLink {
 public:
  void onNotification(const std::string& characteristic, Bytes value) override {
    std::lock_guard lock(mutex);
    if (characteristic == U::streamDataCharacteristic) packets.push_back({std::move(value), async::nowNs()});
  }
  // Keeps the reason, so a test can tell a dropped link from a stream that has merely gone quiet.
  void onHeadsetDisconnect(const std::string& reason) override {
    std::lock_guard lock(mutex);
    dropReasons.push_back(reason);
  }

  struct Arrival {
    Bytes bytes;
    std::uint64_t atNs;
  };
  std::mutex mutex;
  std::vector<Arrival> packets;
  std::vector<std::string> dropReasons;
};

// One decoded real or dummy frame, reduced to what the tests compare.
struct Row {
  // The sample number, from 0 to 2^32 - 1, in a type wide enough to add to it without wrapping.
  std::int64_t index;
  bool dummy;
  std::vector<float> samples;
  bool digitalInput;
  // Compares the floats exactly, with no tolerance, so a decoded sample must equal the computed
  // one.
  friend bool operator==(const Row&, const Row&) = default;
  // GoogleTest finds this function through the argument type and uses it to print readable rows
  // when a comparison fails.
  friend void PrintTo(const Row& r, std::ostream* os) {
    *os << (r.dummy ? "dummy " : "") << r.index << (r.digitalInput ? " di" : "") << " [";
    for (float v : r.samples) *os << v << ' ';
    *os << ']';
  }
};

class HeadsetStreamTest : public ::testing::Test {
 protected:
  // A fresh headset with a fresh link attached, stream-data notifications on.
  void use(DeviceHardware hardware) {
    // Replaces both headset and link, so a test that calls this in a loop begins each round with
    // no packets, faults or statistics from the last.
    headset = HeadsetModel::create(hardware);
    link = std::make_shared<PacketLink>();
    headset->attach(link);
    ASSERT_TRUE(headset->setNotify(U::streamDataCharacteristic, true));
  }

  // Writes what the session writes at a stream start, then the start command.
  void start(const DeviceConfig& config, bool testSignal = false, bool digitalInput = false) {
    ASSERT_TRUE(headset->write(U::channelsConfigCharacteristic, PacketCodec::encodeConfig(config)));
    if (headset->has(U::outputModeCharacteristic)) {
      ASSERT_TRUE(headset->write(U::outputModeCharacteristic, Bytes{static_cast<std::uint8_t>(testSignal)}));
    }
    // A revision without stream options cannot be told about the digital input, so there the flag
    // has no effect.
    if (headset->has(U::streamOptionsCharacteristic)) {
      ASSERT_TRUE(headset->write(U::streamOptionsCharacteristic, Bytes{static_cast<std::uint8_t>(digitalInput)}));
    }
    // Comes last because the stream takes its format from the values written above.
    ASSERT_TRUE(headset->write(U::streamControlCharacteristic, Bytes{0x01}));
  }

  // Decodes every packet the link received, in order; `malformed` counts the refused ones.
  std::vector<Row> decodeAll(const DeviceConfig& config, DeviceHardware hardware, bool digitalInput,
                             DecodeState& state, std::int64_t* malformed = nullptr) {
    std::vector<Row> rows;
    // Takes the link's lock, which is not recursive, so a test has to call this before it locks
    // the link itself.
    std::lock_guard lock(link->mutex);
    for (const PacketLink::Arrival& packet : link->packets) {
      auto sink = [&](EegFrame&& f) {
        std::vector<float> samples = f.samples();
        // Brings a dummy to one value per active channel, so it has the same shape as a real row.
        if (f.isDummy()) samples.resize(static_cast<std::size_t>(config.activeCount()));
        rows.push_back(Row{f.sampleIndex(), f.isDummy(), std::move(samples), f.digitalInput()});
      };
      // The state is carried from packet to packet; the decoder finds gaps, stale packets and
      // jumps by comparing a counter with what came before.
      const bool used = PacketCodec::decode(packet.bytes, config, state, nullptr, hardware, digitalInput, sink);
      // A test that passes no counter expects no refused packet, so one fails it at once.
      if (malformed != nullptr) {
        *malformed += used ? 0 : 1;
      } else {
        EXPECT_TRUE(used);
      }
    }
    return rows;
  }

  // The rows a correct decoder gives for samples first .. first + count - 1 of the format.
  static std::vector<Row> expectedRows(const StreamFormat& format, std::uint32_t first, std::int64_t count,
                                       std::int64_t step = 1) {
    std::vector<Row> rows;
    for (std::int64_t i = 0; i < count; ++i) {
      // Adds in 64 bits and then cuts to 32, so the numbers wrap as the headset's counter does:
      // 0xFFFFFFEE + 18 gives 0.
      const auto number = static_cast<std::uint32_t>(first + i * step);
      std::vector<float> samples;
      for (std::int64_t channel : format.activeChannels) samples.push_back(format.microvolts(number, channel));
      rows.push_back(Row{number, false, std::move(samples),
                         format.digitalInput && StreamFormat::digitalInputBit(number)});
    }
    return rows;
  }

  // Declared first, so simulated time exists before the link and the headset and outlasts them.
  async::SimulatedRuntime sim{7};
  std::shared_ptr<PacketLink> link = std::make_shared<PacketLink>();
  std::shared_ptr<HeadsetModel> headset;
};

// Keeps the model's default channels, gains, bias and active flags, and replaces the rate and the
// impedance mode.
DeviceConfig withRate(DeviceModel model, std::int64_t srate, ImpedanceMode mode = ImpedanceMode::off) {
  const DeviceConfig d = model.defaultConfig();
  return DeviceConfig(model, d.channels(), d.gain(), d.bias(), d.active(), srate, mode);
}

TEST_F(HeadsetStreamTest, EveryRevisionStreamsItsConfiguredRateAndDecodesToTheSentWaveform) {
  for (DeviceHardware hardware : DeviceHardware::allCases()) {
    for (bool testSignal : {false, true}) {
      SCOPED_TRACE(std::string(hardware.rawValue()) + (testSignal ? " test signal" : " electrodes"));
      const std::int64_t rate = *hardware.supportedSrates().rbegin();
      const DeviceConfig config = withRate(hardware.model(), rate);
      use(hardware);
      const bool digital = headset->has(U::streamOptionsCharacteristic);
      start(config, testSignal, digital);
      sim.advanceBy(1'000'000'000);

      const StreamFormat format = *headset->streamFormat();
      EXPECT_EQ(format.testSignal, testSignal);
      EXPECT_EQ(format.digitalInput, digital);
      // One second holds `rate` samples; the packet with the last of them is due at 1 s at most.
      const std::int64_t k = format.framesPerPacket;
      // A new state for each run, so the first packet has nothing to be compared with and a jump
      // belongs to this stream.
      DecodeState state(0, 50, true, 0, 0);
      const std::vector<Row> rows = decodeAll(config, hardware, digital, state);
      // The division drops a packet that is not yet full. At 250 Hz with 18 frames per packet, for
      // example, 13 packets would be complete after a second, giving 234 rows.
      EXPECT_EQ(static_cast<std::int64_t>(rows.size()), (rate / k) * k);
      EXPECT_EQ(rows, expectedRows(format, 0, static_cast<std::int64_t>(rows.size())));
      EXPECT_EQ(state.counterJumps(), 0);
    }
  }
}

TEST_F(HeadsetStreamTest, APacketArrivesWhenItsLastSampleHasBeenTakenOnTheHeadsetClock) {
  use(DeviceHardware::pikoV2);
  headset->setClock(0, 200);  // 200 ppm fast: the headset's second is shorter than the host's
  headset->setFramesPerPacket(5);
  start(withRate(DeviceModel::piko, 250));
  sim.advanceBy(2'000'000'000);
  const HeadsetClock clock = *headset->streamClock();
  std::lock_guard lock(link->mutex);
  // Two seconds at 250 Hz give about 100 packets of 5. The lower bound keeps the loop from passing
  // on an empty list.
  ASSERT_GE(link->packets.size(), 90u);
  for (std::size_t p = 0; p < link->packets.size(); ++p) {
    // Packet p holds samples 5p to 5p + 4 and cannot leave before the last of them is taken, so
    // packet 0 waits for sample 4.
    const double lastTakenUs = clock.sampleHostUs(static_cast<std::int64_t>(p * 5 + 4));
    // The time is converted to nanoseconds and rounded up, since rounding down would put the
    // packet before its own sample.
    EXPECT_EQ(link->packets[p].atNs, static_cast<std::uint64_t>(std::ceil(lastTakenUs * 1000))) << p;
  }
}

TEST_F(HeadsetStreamTest, StopDetachAndARefusedStartSendNothingMoreAndARestartCountsAfresh) {
  use(DeviceHardware::zentaV2);
  const DeviceConfig config = withRate(DeviceModel::zenta, 250);
  start(config);
  sim.advanceBy(100'000'000);
  auto packetCount = [&] {
    std::lock_guard lock(link->mutex);
    return link->packets.size();
  };
  const std::size_t afterFirst = packetCount();
  // 100 ms at 250 Hz is 25 samples, and with one frame per packet that makes 25 packets.
  EXPECT_EQ(afterFirst, 25u);
  ASSERT_TRUE(headset->write(U::streamControlCharacteristic, Bytes{0x00}));
  // A whole second passes after the stop, so a timer that was still running would have added
  // packets.
  sim.advanceBy(1'000'000'000);
  EXPECT_EQ(packetCount(), afterFirst);

  headset->setFirstSampleNumber(500);
  start(config);
  sim.advanceBy(100'000'000);
  {
    std::lock_guard lock(link->mutex);
    // The packet at this index is the first of the second stream. Its counter is stored low byte
    // first: 500 is 0x1F4, so the bytes are F4 01 00 00.
    const Bytes& first = link->packets.at(afterFirst).bytes;
    // The counter of the new stream's first packet (one frame): the new first sample number.
    EXPECT_EQ((Bytes{first.end() - 5, first.end() - 1}), (Bytes{0xF4, 0x01, 0, 0}));
  }

  // No stop command is sent this time; losing the link has to end the stream by itself.
  headset->detach(link.get());
  EXPECT_FALSE(headset->isStreaming());
  const std::size_t afterDetach = packetCount();
  sim.advanceBy(1'000'000'000);
  EXPECT_EQ(packetCount(), afterDetach);

  headset->attach(link);
  // Detaching has switched notifications off. Without turning them on again, the silence after the
  // refused start would prove nothing.
  ASSERT_TRUE(headset->setNotify(U::streamDataCharacteristic, true));
  headset->setStreamStartFails(true);
  start(config);
  sim.advanceBy(1'000'000'000);
  EXPECT_EQ(packetCount(), afterDetach);
  EXPECT_EQ(headset->streamStatus(), Bytes{HeadsetModel::statusStartFailed});
}

// The packets start on a multiple of their frame count below 2^32, so that none straddles the
// wrap: the decoder numbers a packet whose counter is below its frame count - 1 from 0.
TEST_F(HeadsetStreamTest, TheCounterWrapsAt2To32WithoutAJumpAndTheWaveformGoesOn) {
  use(DeviceHardware::zentaV3);
  // This is 2^32 - 18. Three packets of six frames end exactly on 2^32 - 1 and the fourth starts
  // at 0, so row 18 has index 0.
  headset->setFirstSampleNumber(0xFFFFFFEEu);
  headset->setFramesPerPacket(6);
  headset->setStreamTimer(false);
  const DeviceConfig config = withRate(DeviceModel::zenta, 1000);
  start(config);
  // Six packets give 36 rows, 18 on each side of the wrap.
  EXPECT_EQ(headset->sendStreamPackets(6), 6);
  DecodeState state(0, 50, true, 0, 0);
  const std::vector<Row> rows = decodeAll(config, DeviceHardware::zentaV3, false, state);
  EXPECT_EQ(rows, expectedRows(*headset->streamFormat(), 0xFFFFFFEEu, 36));
  EXPECT_EQ(rows.at(18).index, 0);
  EXPECT_EQ(state.counterJumps(), 0);
}

TEST_F(HeadsetStreamTest, AnImpedanceModeSendsRawCountsOneFrameEvery25SamplesPerActiveChannel) {
  use(DeviceHardware::pikoV2);
  const DeviceConfig config = withRate(DeviceModel::piko, 500, ImpedanceMode::hz7_8);
  start(config);
  sim.advanceBy(8'000'000'000);
  // hz7_8 samples at 250 Hz whatever was asked; a frame every 25 x 8 = 200 samples, 0.8 s.
  const StreamFormat format = *headset->streamFormat();
  EXPECT_EQ(format.deviceSrate, 250);
  DecodeState state(0, 50, true, 0, 0);
  // Eight seconds at 250 Hz are 2000 samples, or 10 frames. A frame has the number of the last
  // sample in its stretch, so the rows are 199, 399 and so on up to 1999.
  EXPECT_EQ(decodeAll(config, DeviceHardware::pikoV2, false, state), expectedRows(format, 199, 10, 200));
  const HeadsetClock clock = *headset->streamClock();
  {
    std::lock_guard lock(link->mutex);
    // The last frame arrives when sample 1999 has been taken, by the same rule as in an ordinary
    // stream.
    EXPECT_EQ(link->packets.back().atNs, static_cast<std::uint64_t>(std::ceil(clock.sampleHostUs(1999) * 1000)));
  }

  // Several frames per packet: raw values frame after frame, 25 x 4 samples apart.
  use(DeviceHardware::zentaV3);
  headset->setFramesPerPacket(3);
  const DeviceConfig zenta = withRate(DeviceModel::zenta, 500, ImpedanceMode::drDiv4);
  start(zenta);
  // 1.8 s at 500 Hz are 900 samples, which give 9 frames numbered 99 to 899 and fill three packets
  // exactly.
  sim.advanceBy(1'800'000'000);
  DecodeState zentaState(0, 50, true, 0, 0);
  EXPECT_EQ(decodeAll(zenta, DeviceHardware::zentaV3, false, zentaState),
            expectedRows(*headset->streamFormat(), 99, 9, 100));
}

TEST_F(HeadsetStreamTest, PacketsHoldAsManyFramesAsFitTheExchangedMtuAndTheChosenContactAndMotion) {
  use(DeviceHardware::pikoV2);
  // Has to come before the start, because the number of frames per packet is worked out from the
  // MTU. A notification has 3 bytes of ATT header, which leaves 244 for the value.
  headset->exchangeMtu(247);
  // The pattern is not symmetrical, so flags read in reverse order would show. The motion values
  // include a negative number and one too large for a signed byte, which tests sign and width.
  headset->setContact({true, false, true, true, true, true, true, false});
  headset->setMotion({-5, 6, 250}, {1, 2, 3});
  headset->setStreamTimer(false);
  const DeviceConfig config = withRate(DeviceModel::piko, 250);
  start(config);
  headset->sendStreamPackets(1);
  // 24 bytes of frame 0, 12 per further frame, 6 of accelerometer, 1 of contact, 5: 240 <= 244.
  EXPECT_EQ(headset->streamFormat()->framesPerPacket, 18);
  std::vector<bool> contact;
  std::optional<EegFrame::Triple> accel;
  DecodeState state(0, 50, true, 0, 0);
  std::lock_guard lock(link->mutex);
  ASSERT_EQ(link->packets.size(), 1u);
  EXPECT_EQ(link->packets[0].bytes.size(), 240u);
  auto contactSink = [&](std::span<const bool> flags) { contact.assign(flags.begin(), flags.end()); };
  // Every frame overwrites the value, so the check below sees the reading that came with the last
  // one.
  auto frameSink = [&](EegFrame&& f) { accel = f.accel(); };
  EXPECT_TRUE(PacketCodec::decode(link->packets[0].bytes, config, state, contactSink, DeviceHardware::pikoV2,
                                  false, frameSink));
  EXPECT_EQ(contact, (std::vector<bool>{true, false, true, true, true, true, true, false}));
  EXPECT_EQ(accel, (EegFrame::Triple{-5, 6, 250}));
}

TEST_F(HeadsetStreamTest, TheDigitalInputTailCarriesOneBitPerFrameOverSeveralBytes) {
  use(DeviceHardware::vario);
  // Ten frames need ten bits, so the bitmap runs into a second byte.
  headset->setFramesPerPacket(10);
  headset->setStreamTimer(false);
  const DeviceConfig config = withRate(DeviceModel::vario, 500);
  start(config, false, true);
  headset->sendStreamPackets(4);
  DecodeState state(0, 50, true, 0, 0);
  EXPECT_EQ(decodeAll(config, DeviceHardware::vario, true, state), expectedRows(*headset->streamFormat(), 0, 40));
  std::lock_guard lock(link->mutex);
  // Frame m's bit is bit m of the two bitmap bytes, then D = 10. Samples 16 to 31 have the bit
  // set: none of 0-9, and 16-19 (frames 6 to 9) of 10-19.
  const Bytes& first = link->packets.at(0).bytes;
  EXPECT_EQ((Bytes{first.end() - 3, first.end()}), (Bytes{0x00, 0x00, 10}));
  const Bytes& second = link->packets.at(1).bytes;
  // Frames 6 and 7 set the top two bits of the first byte, 0xC0. Frames 8 and 9 set the lowest two
  // bits of the second, 0x03.
  EXPECT_EQ((Bytes{second.end() - 3, second.end()}), (Bytes{0xC0, 0x03, 10}));
}

// What each packet fault looks like to the decoder, 20 packets of 5 frames at 250 Hz.
TEST_F(HeadsetStreamTest, EachPacketFaultShowsToTheDecoderAsItsKind) {
  struct Case {
    const char* name;
    StreamFault fault;
    std::int64_t notifications;
    std::int64_t dummies;
    std::int64_t stale;
    // Gaps too long to fill are counted here: a jump of 5000 adds one and no dummies, while a jump
    // of 100 is filled with 100 dummies and adds none.
    std::int64_t jumps;
    std::int64_t malformed;
    std::int64_t lastIndex;
  };
  // Without a fault the samples run from 0 to 99. Packets count from 0, so losing 5 and 6 removes
  // samples 25 to 34 and costs ten dummies. In the reorder case packet 6 comes first, its gap is
  // filled with five dummies, and packet 5 is then stale. After the restart the last 15 packets
  // hold samples 0 to 74. A drop at packet 5 leaves packets 0 to 4, which end at 24.
  const Case cases[] = {
      {"lose two", StreamFault::lose(5, 2), 18, 10, 0, 0, 0, 99},
      {"repeat", StreamFault::repeat(5), 21, 0, 1, 0, 0, 99},
      {"reorder", StreamFault::reorder(5), 20, 5, 1, 0, 0, 99},
      {"garble", StreamFault::garble(5), 20, 5, 0, 0, 1, 99},
      {"jump beyond the filled gap", StreamFault::counterJump(5, 5000), 20, 0, 0, 1, 0, 5099},
      {"jump within it", StreamFault::counterJump(5, 100), 20, 100, 0, 0, 0, 199},
      {"restart from 0", StreamFault::counterRestart(5, 0), 20, 5, 1, 1, 0, 74},
      {"link dropped", StreamFault::dropLink(5, "supervision timeout"), 5, 0, 0, 0, 0, 24},
  };
  const DeviceConfig config = withRate(DeviceModel::piko, 250);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use(DeviceHardware::pikoV2);
    headset->setFramesPerPacket(5);
    headset->setStreamTimer(false);
    // Added before the start, so that packet 5 is counted from the beginning of the stream.
    headset->addStreamFault(c.fault);
    start(config);
    headset->sendStreamPackets(20);
    EXPECT_EQ(headset->streamStats().notifications, c.notifications);
    DecodeState state(0, 50, true, 0, 0);
    std::int64_t malformed = 0;
    const std::vector<Row> rows = decodeAll(config, DeviceHardware::pikoV2, false, state, &malformed);
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const Row& r) { return r.dummy; }), c.dummies);
    EXPECT_EQ(state.stalePackets(), c.stale);
    EXPECT_EQ(state.counterJumps(), c.jumps);
    EXPECT_EQ(malformed, c.malformed);
    // This has to be an ASSERT, because back() on an empty vector is undefined.
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().index, c.lastIndex);
    // Every real row carries the waveform of its own sample number.
    for (const Row& r : rows) {
      if (!r.dummy) {
        // The expected row is looked up by the row's own index, so the check also holds after a
        // jump or restart: the waveform follows the sample number, not the packet's position.
        EXPECT_EQ(r, expectedRows(*headset->streamFormat(), static_cast<std::uint32_t>(r.index), 1)[0]);
      }
    }
    std::lock_guard lock(link->mutex);
    // The reason must reach the link unchanged and once; the other faults must not drop the link
    // at all.
    EXPECT_EQ(link->dropReasons, c.fault.kind == StreamFault::Kind::dropLink
                                     ? std::vector<std::string>{"supervision timeout"}
                                     : std::vector<std::string>{});
  }
}

// Random losses, garbles, repeats and reorders over many seeds: the decoder accounts for every
// sample exactly once, real or dummy, and every real one is the waveform bit for bit.
TEST_F(HeadsetStreamTest, UnderRandomFaultsEverySampleIsAccountedForOnceAndRealOnesAreExact) {
  const DeviceConfig config = withRate(DeviceModel::grando, 500);
  // The seed drives the faults and also moves the starting number, so each round places its losses
  // differently around the wrap.
  for (std::uint64_t seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE(seed);
    use(DeviceHardware::grando);
    headset->setFramesPerPacket(3);
    // A multiple of the frame count below 2^32 (see the wrap test above), a different one per seed.
    const auto first = static_cast<std::uint32_t>(4294967296 - 3 * (40 + seed % 50));
    headset->setFirstSampleNumber(first);
    headset->setStreamTimer(false);
    // Recording is needed for the byte comparison at the end of the loop.
    headset->setRecordsSentPackets(true);
    headset->setRandomStreamFaults({.seed = seed, .loss = 0.05, .garble = 0.03, .repeat = 0.03, .reorder = 0.03});
    start(config);
    headset->sendStreamPackets(100);
    // One clean packet last, after which a packet held back for reordering has gone out too.
    headset->clearStreamFaults();
    headset->sendStreamPackets(1);
    DecodeState state(0, 50, true, 0, 0);
    std::int64_t malformed = 0;
    const std::vector<Row> rows = decodeAll(config, DeviceHardware::grando, false, state, &malformed);
    const StreamStats stats = headset->streamStats();
    EXPECT_EQ(malformed, stats.garbled);
    // A lost packet takes one notification away and a repeated one adds one; garbled and reordered
    // packets still arrive once each. With 5 lost and 3 repeated, 99 would arrive.
    EXPECT_EQ(stats.notifications, 101 - stats.lost + stats.repeated);
    // From the first packet that arrives in order (the anchor) to the last sample.
    ASSERT_FALSE(rows.empty());
    // 303 samples end at first + 302, and the cast wraps the sum as the counter does. The clean
    // last packet guarantees that the rows reach this point.
    EXPECT_EQ(rows.back().index, static_cast<std::uint32_t>(first + 302));
    const StreamFormat format = *headset->streamFormat();
    std::int64_t next = rows.front().index;
    for (const Row& r : rows) {
      // Each index must be exactly one more than the last, which rules out gaps and samples
      // delivered twice.
      ASSERT_EQ(r.index, next);
      next = (next + 1) % 4294967296;
      if (!r.dummy) {
        ASSERT_EQ(r, expectedRows(format, static_cast<std::uint32_t>(r.index), 1)[0]);
      }
    }
    // The random losses leave gaps short enough to fill with dummies, also across the wrap, so
    // none may count as a jump.
    EXPECT_EQ(state.counterJumps(), 0);
    const std::vector<Bytes> sent = headset->sentPackets();
    std::lock_guard lock(link->mutex);
    // Equal sizes mean that the record has repeats twice and lost packets not at all: it shows
    // what went out, in the order it went.
    ASSERT_EQ(sent.size(), link->packets.size());
    for (std::size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(sent[i], link->packets[i].bytes);
  }
}

TEST_F(HeadsetStreamTest, OverAJitteryLinkPacketsArriveLateButNeverOutOfOrder) {
  use(DeviceHardware::vario);
  // At 2000 Hz a new packet is due every 500 microseconds, far less than the spread of the delays.
  // Packets would overtake each other unless the link kept them in order.
  headset->setLinkJitter(HeadsetModel::LinkJitterSettings{1000, 5000, 4});
  start(withRate(DeviceModel::vario, 2000));
  sim.advanceBy(1'000'000'000);
  const HeadsetClock clock = *headset->streamClock();
  std::lock_guard lock(link->mutex);
  // Packets from the last few milliseconds are still under way when time stops, so the bound lies
  // below 2000.
  ASSERT_GT(link->packets.size(), 1900u);
  std::uint64_t previous = 0;
  std::uint64_t latestUs = 0;
  for (std::size_t p = 0; p < link->packets.size(); ++p) {
    // Each packet has one frame here, so its position is also its sample number.
    const double takenUs = clock.sampleHostUs(static_cast<std::int64_t>(p));
    EXPECT_GE(static_cast<double>(link->packets[p].atNs) / 1000, takenUs + 1000) << p;
    // Equal times are allowed, since a packet held up behind a late one may arrive together with
    // it.
    EXPECT_GE(link->packets[p].atNs, previous) << p;
    previous = link->packets[p].atNs;
    latestUs = std::max(latestUs, static_cast<std::uint64_t>(static_cast<double>(previous) / 1000 - takenUs));
  }
  // At least one packet has to be more than 5 ms late, or the test would also pass with no jitter
  // at work.
  EXPECT_GT(latestUs, 5000u);
}

// A headset that drops the link mid-stream, seen through a connection: the packets before the
// drop reach the subscriber, the link goes down with the reason, and nothing follows.
async::Task<std::vector<Bytes>> streamUntilTheLinkDrops(std::shared_ptr<SimulatedConnection> c) {
  co_await c->setNotify(std::string(U::streamDataCharacteristic), true);
  // Subscribes before the start command, so the first packet is not missed.
  async::AsyncStream<Bytes> packets = c->observe(U::streamDataCharacteristic);
  Bytes start{0x01};
  co_await c->write(std::string(U::streamControlCharacteristic), start);
  std::vector<Bytes> received;
  // Stops at seven because no eighth packet comes, and the stream stays open when the link is
  // lost, so one more wait would not end.
  while (received.size() < 7) {
    std::optional<Bytes> packet = co_await packets.next();
    if (!packet) break;
    received.push_back(std::move(*packet));
  }
  co_return received;
}

TEST(HeadsetStreamOverConnection, AHeadsetThatDropsTheLinkMidStreamTakesTheConnectionDown) {
  async::SimulatedRuntime sim(2);
  const auto headset = HeadsetModel::create(DeviceHardware::terzo);
  // Packets count from 0, so 0 to 6 are sent and the link drops in place of packet 7.
  headset->addStreamFault(StreamFault::dropLink(7, "supervision timeout"));
  auto connection = SimulatedConnection::create(headset, sim);
  EXPECT_EQ(async::blockOn(sim, streamUntilTheLinkDrops(connection)).size(), 7u);
  // The seven packets are in before the drop is due. The extra second lets it happen and shows
  // that no further packet is sent.
  sim.advanceBy(1'000'000'000);
  EXPECT_FALSE(connection->connected()->value());
  EXPECT_FALSE(headset->isStreaming());
  EXPECT_EQ(headset->streamStats().notifications, 7);
}

}  // namespace
}  // namespace moxell::sim
