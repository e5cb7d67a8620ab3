/*
 * Feeds hand-built notifications to a session on a simulated link and checks what its packet loop
 * makes of them: chunks, loss counters, contact and battery values, and the mark that ties sample
 * indexes to host time. The stream tests configure the session and open a stream through the
 * fixture, then build packets from the same `config`, so packet layout and session agree. Where
 * decoded values matter, the expected rows come from running PacketCodec on its own, so what is
 * tested is the loop's handling around the decoder.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/session/DeviceSessionInternals.h"
#include "tests/core/session/StreamFixture.h"
#include "tests/core/session/ValueRecorder.h"

namespace moxell {
namespace {

TEST(ReadWireSampleCounterTest, ReadsTheFourBytesBeforeTheOffsetByteOfThePayload) {
  Bytes twenty(20);
  for (std::size_t i = 0; i < twenty.size(); ++i) twenty[i] = static_cast<std::uint8_t>(i);
  Bytes tailOfTen = twenty;
  tailOfTen.back() = 10;  // 10 digital-input bits: a 2-byte bitmap and the count byte
  const Bytes five{0x78, 0x56, 0x34, 0x12, 0xAA};
  const Bytes tailLongerThanPacket{0x01, 0x02, 0xFF};

  // The counter is little-endian. Without a digital-input tail the last byte is index 19, so bytes
  // 15 to 18 (0F 10 11 12) give 0x1211100F.
  EXPECT_EQ(DeviceSessionInternals::readWireSampleCounter(twenty, false), 0x1211100F);
  // The 3-byte tail is taken off first. That leaves indexes 0 to 16, and bytes 12 to 15 (0C 0D 0E
  // 0F) hold the counter.
  EXPECT_EQ(DeviceSessionInternals::readWireSampleCounter(tailOfTen, true), 0x0F0E0D0C);
  EXPECT_EQ(DeviceSessionInternals::readWireSampleCounter(five, false), 0x12345678);
  EXPECT_EQ(DeviceSessionInternals::readWireSampleCounter(Bytes(4, 0xFF), false), -1);
  EXPECT_EQ(DeviceSessionInternals::readWireSampleCounter(Bytes{}, true), -1);
  // The count byte 0xFF claims 255 bits, a 32-byte bitmap, which cannot fit in a packet of three
  // bytes.
  EXPECT_EQ(DeviceSessionInternals::readWireSampleCounter(tailLongerThanPacket, true), -1);
  // The largest counter must come back as 4294967295, distinct from the -1 that means there is no
  // counter.
  EXPECT_EQ(DeviceSessionInternals::readWireSampleCounter(Bytes(9, 0xFF), false), 0xFFFFFFFF);
}

class SessionPacketLoopTest : public StreamFixture {
 protected:
  void SetUp() override { bringUpWithoutTimeSync(hardware); }

  // Configures `active` and opens a normal stream on it.
  std::shared_ptr<StreamOutcome> openWith(std::vector<bool> active, bool digitalInput = false) {
    const DeviceConfig d = session->currentConfig();
    // Only the active channels change. The result is kept in `config` because the tests build
    // their packets and expected rows from it.
    config = DeviceConfig(d.model(), d.channels(), d.gain(), d.bias(), std::move(active),
                          d.srate(), d.impedanceMode());
    // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
    EXPECT_TRUE(run(session->configure(config)).has_value());
    return open(OutputMode::normal, digitalInput);
  }
  std::shared_ptr<StreamOutcome> openAllActive() {
    return openWith(std::vector<bool>(session->currentConfig().active().size(), true));
  }

  // The rows PacketCodec hands out for `packets` decoded in order from a fresh stream's state.
  std::vector<EegFrame> decodedAlone(const std::vector<Bytes>& packets, bool digitalInput = false) {
    // One state serves the whole list, so what one packet leaves in it carries over to the next.
    // The battery level is the session's at the time of this call.
    DecodeState state(0, session->battery()->value(), true, 0, 0);
    std::vector<EegFrame> frames;
    for (const Bytes& p : packets) {
      PacketCodec::decode(p, config, state, nullptr, hardware, digitalInput,
                          [&](EegFrame&& f) { frames.push_back(std::move(f)); });
    }
    return frames;
  }

  const DeviceHardware hardware = DeviceHardware::zentaV3;
  // openWith() replaces this default, so a stream has to be opened before packets are built from
  // it.
  DeviceConfig config = DeviceModel::zenta.defaultConfig();
};

TEST_F(SessionPacketLoopTest, APacketBecomesOneChunkOfItsDecodedRows) {
  const auto outcome = openWith({true, false, true, true}, /*digitalInput=*/true);
  // Three frames ending at counter 9 are samples 7, 8 and 9. Contact bits go by hardware channel:
  // bits 0 and 2 are set, so active channels 0, 2 and 3 read true, true, false.
  const Bytes packet = streamPacket(config, hardware, 9, /*frames=*/3, /*first=*/-50000,
                                    /*step=*/7, /*contactBits=*/0b0101, /*digitalBits=*/0b101);
  const std::uint64_t arrival = runtime.nowNs();

  send(packet);

  ASSERT_EQ(outcome->chunks.size(), 1u);
  const EegChunk& chunk = outcome->chunks[0];
  const std::vector<EegFrame> rows = decodedAlone({packet}, true);
  const EegChunk expected =
      EegChunk::of(session->id(), {config.channels()[0], config.channels()[2], config.channels()[3]},
                   config.deviceSrate(), hardware, rows, arrival, {true, true, false}, 9, static_cast<std::int64_t>(packet.size()), true);
  EXPECT_EQ(chunk.channels(), expected.channels());
  EXPECT_EQ(chunk.samples(), expected.samples());
  EXPECT_EQ(chunk.accel(), expected.accel());
  EXPECT_EQ(chunk.gyro(), expected.gyro());
  EXPECT_EQ(chunk.firstSampleIndex(), 7);
  EXPECT_EQ(chunk.wireLastSampleIndex(), 9);
  EXPECT_EQ(chunk.packetBytes(), static_cast<std::int64_t>(packet.size()));
  EXPECT_EQ(chunk.hostTimeNs(), arrival);
  EXPECT_EQ(chunk.isDummy(), (std::vector<bool>{false, false, false}));
  EXPECT_EQ(chunk.digitalInput(), (std::vector<bool>{true, false, true}));
  EXPECT_EQ(chunk.contact(), expected.contact());
  EXPECT_EQ(session->contact()->value(), expected.contact());
  EXPECT_EQ(chunk.batteryPct(), 80.0f);
  // The mark: the sample after the packet's last, at the packet's arrival.
  EXPECT_EQ(session->sampleIndexAt(arrival), 10);
  // The index runs on from the mark at the device rate, so one second later it is higher by
  // exactly that rate.
  EXPECT_EQ(session->sampleIndexAt(arrival + 1'000'000'000), 10 + config.deviceSrate());
}

TEST_F(SessionPacketLoopTest, LostSamplesComeAsDummyRowsFirst) {
  const auto outcome = openAllActive();
  send(streamPacket(config, hardware, 0));

  // Two frames ending at counter 5 are samples 4 and 5. After sample 0 that leaves 1, 2 and 3
  // missing, so the chunk starts at index 1 with three dummies.
  send(streamPacket(config, hardware, 5, /*frames=*/2));

  ASSERT_EQ(outcome->chunks.size(), 2u);
  const EegChunk& filled = outcome->chunks[1];
  EXPECT_EQ(filled.isDummy(), (std::vector<bool>{true, true, true, false, false}));
  EXPECT_EQ(filled.firstSampleIndex(), 1);
  EXPECT_EQ(session->missedSamples()->value(), 3);
  EXPECT_EQ(session->sampleCounterJumps()->value(), 0);
}

TEST_F(SessionPacketLoopTest, StaleShortAndJumpingPacketsAreCountedWhereTheyBelong) {
  const auto outcome = openAllActive();
  ValueRecorder<std::vector<bool>> contact(session->contact());
  send(streamPacket(config, hardware, 100));
  runtime.runUntilIdle();
  const std::size_t contactsAfterFirst = contact.values().size();
  // This is one sample period at 250 Hz. If either of the next two packets moved the mark, the
  // index read below would be 101, not 102.
  runtime.advanceBy(4'000'000);

  send(streamPacket(config, hardware, 100));  // a repeat: stale
  send(Bytes{0x01, 0x02, 0x03, 0x04});        // too short for a counter
  const std::uint64_t beforeJump = runtime.nowNs();
  EXPECT_EQ(session->sampleIndexAt(beforeJump), 101 + 1);  // the mark stayed: 4 ms at 250 Hz

  // Counter 2101 leaves 2000 samples missing, 8 s at 250 Hz. The loop takes up the new numbering
  // without dummy rows, so this counts as a jump and adds nothing to the missed samples.
  send(streamPacket(config, hardware, 100 + 8 * 250 + 1));  // a gap too long to fill

  EXPECT_EQ(outcome->chunks.size(), 2u);
  EXPECT_EQ(session->stalePackets()->value(), 1);
  EXPECT_EQ(session->undecodablePackets()->value(), 1);
  EXPECT_EQ(session->sampleCounterJumps()->value(), 1);
  EXPECT_EQ(session->missedSamples()->value(), 0);
  // Three packets were sent since the count was taken, yet contact is published just once more,
  // matching the single new chunk.
  EXPECT_EQ(contact.values().size(), contactsAfterFirst + 1);
  EXPECT_EQ(outcome->chunks[1].firstSampleIndex(), 2101);
  EXPECT_EQ(session->sampleIndexAt(runtime.nowNs()), 2102);
}

TEST_F(SessionPacketLoopTest, ACounterAtItsLastValueMarksSampleZeroNext) {
  openAllActive();

  send(streamPacket(config, hardware, 0xFFFFFFFF));

  // The index after 0xFFFFFFFF wraps to 0, so a second later it equals the rate, not 2^32 plus the
  // rate.
  EXPECT_EQ(session->sampleIndexAt(runtime.nowNs() + 1'000'000'000), config.deviceSrate());
}

TEST_F(SessionPacketLoopTest, BatteryLevelsReachTheRowsDecodedAfterThem) {
  headset->setBatteryLevel(64);
  runtime.runUntilIdle();
  const auto outcome = openAllActive();
  send(streamPacket(config, hardware, 0));

  headset->setBatteryLevel(63);
  // The new level has to reach the session before the next packet is sent, or that packet's rows
  // could still carry 64.
  runtime.runUntilIdle();
  send(streamPacket(config, hardware, 1));

  ASSERT_EQ(outcome->chunks.size(), 2u);
  EXPECT_EQ(outcome->chunks[0].batteryPct(), 64.0f);
  EXPECT_EQ(outcome->chunks[1].batteryPct(), 63.0f);
}

TEST_F(SessionPacketLoopTest, TheCaptureCallbackTakesEffectAtTheNextPacket) {
  openWith({true, true, false, true}, /*digitalInput=*/true);
  // The callback shares ownership of the vector, so it stays valid for as long as the callback is
  // held anywhere.
  auto lines = std::make_shared<std::vector<std::string>>();
  const Bytes first = streamPacket(config, hardware, 0, 1, 0, 0, 0, 0b1);
  const Bytes second = streamPacket(config, hardware, 1, 1, 0, 0, 0, 0b0);
  send(first);

  DeviceSession::setRawPacketCapture(std::make_shared<const RawPacketCallback>(
      [lines](std::string_view line) { lines->emplace_back(line); }));
  send(second);
  // The capture is process-wide, not tied to this session, so it must be cleared here or it would
  // stay on for later tests.
  DeviceSession::setRawPacketCapture(nullptr);
  send(first);

  // One line, for `second` alone: the packets sent before the callback was set and after it was
  // cleared leave no trace.
  EXPECT_EQ(*lines, (std::vector<std::string>{formatRawPacketLine(
                        DeviceModel::zenta, hardware, config, OutputMode::normal, second, true)}));
  EXPECT_EQ(DeviceSession::rawPacketCapture(), nullptr);
}

}  // namespace
}  // namespace moxell
