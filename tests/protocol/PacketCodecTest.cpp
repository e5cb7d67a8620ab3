/*
 * Checks how PacketCodec encodes a device configuration and turns packets into frames or raw rows,
 * using payloads built byte by byte. PacketBuilder and oneFrame lay a payload out front to back:
 * frame-0 values, differences, motion values, contact bits, counter, offset. The capture helpers
 * decode and decodeRaw store what the codec's callbacks receive, so a test can check return value,
 * output and DecodeState together. The state carries sample numbering from call to call, so two
 * decodes to be compared each start from their own state. The replaced allocation operators feed a
 * counter that the last test reads around a call.
 */
#include "protocol/PacketCodec.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <vector>

// Every allocation of this test program is counted, so that a test can show how many a decoder
// call makes.
namespace {
// Relaxed ordering is enough for this counter: it guards no other data, and the test that uses it
// reads it on the thread that makes the call.
std::atomic<long> allocationCount{0};
}  // namespace

// The replaced operators pair malloc with free; once inlined, g++ cannot see that pairing.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// malloc(0) may return null, which would look like a failure here, so a request for zero bytes
// becomes one for a single byte.
void* operator new(std::size_t size) {
  allocationCount.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The array form goes through the single-object form, so an array allocation is counted once.
void* operator new[](std::size_t size) { return operator new(size); }
// Memory from the replaced operator new comes from malloc, so each matching delete form must end
// in free. The sized forms ignore the size because free doesn't need it.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace moxell {
namespace {

// ---- Packet building ---------------------------------------------------------------------

class PacketBuilder {
 public:
  // Appends the low 24 bits, least significant byte first. The conversion to unsigned gives
  // negative values their two's complement pattern: -2 becomes FE FF FF.
  PacketBuilder& s24(std::int32_t v) {
    const auto u = static_cast<std::uint32_t>(v);
    return u8(u & 0xFF).u8((u >> 8) & 0xFF).u8((u >> 16) & 0xFF);
  }
  // Goes through uint16_t rather than straight to 32 bits, so that u >> 8 is at most 0xFF: -4
  // becomes FC FF.
  PacketBuilder& s16(std::int16_t v) {
    const auto u = static_cast<std::uint16_t>(v);
    return u8(u & 0xFF).u8(u >> 8);
  }
  PacketBuilder& u32(std::uint32_t v) {
    return u8(v & 0xFF).u8((v >> 8) & 0xFF).u8((v >> 16) & 0xFF).u8(v >> 24);
  }
  // Keeps only the low eight bits of v. Returning the builder lets a payload be written as one
  // chain, in the order of its bytes.
  PacketBuilder& u8(std::uint32_t v) {
    bytes_.push_back(static_cast<std::uint8_t>(v));
    return *this;
  }
  PacketBuilder& zeros(std::size_t count) {
    bytes_.insert(bytes_.end(), count, 0);
    return *this;
  }
  // 12-bit differences packed most significant bit first; a final half byte is zero.
  PacketBuilder& differences(const std::vector<int>& values) {
    // True while the last byte still has its low four bits free. It starts false on each call, so
    // the values of one payload belong in a single call: a second call would begin on a new byte
    // even after an odd number of values.
    bool half = false;
    for (int v : values) {
      // Masks to the 12-bit two's complement pattern: -1 becomes 0xFFF and -2048 becomes 0x800.
      const auto u = static_cast<std::uint32_t>(v) & 0xFFF;
      if (!half) {
        // The first value of a pair takes one and a half bytes. For {-1, 1}, 0xFFF gives FF F0;
        // the second value, 0x001, then puts its top four bits (0) into F0 and adds 01, so the
        // result is FF F0 01.
        u8(u >> 4).u8((u & 0xF) << 4);
      } else {
        // The low half of this byte was left zero by the previous value, so an OR is enough to put
        // the top four bits there.
        bytes_.back() |= static_cast<std::uint8_t>(u >> 8);
        u8(u & 0xFF);
      }
      half = !half;
    }
    return *this;
  }
  // Sample counter and difference offset: the last five bytes of every payload.
  PacketBuilder& trailer(std::uint32_t counter, std::uint32_t offset) {
    // The offset is the position in the payload where the differences begin, normally three bytes
    // per active channel: 24 for eight channels, 96 for 32.
    return u32(counter).u8(offset);
  }
  Bytes bytes() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }

 private:
  Bytes bytes_;
};

// ---- Configurations ------------------------------------------------------------------------

DeviceConfig withActive(DeviceModel model, std::size_t activeCount,
                        ImpedanceMode mode = ImpedanceMode::off) {
  // The first activeCount channels are made active and the rest keep gain 8 while inactive.
  // activeCount must not exceed the model's channel count, because active[i] is not range-checked.
  const auto n = static_cast<std::size_t>(model.channelCount());
  std::vector<bool> active(n, false);
  for (std::size_t i = 0; i < activeCount; ++i) active[i] = true;
  return DeviceConfig(model, model.channels(), std::vector<std::int64_t>(n, 8),
                      std::vector<bool>(n, false), active, 250, mode);
}

DeviceConfig withGains(DeviceModel model, std::vector<std::int64_t> gains,
                       ImpedanceMode mode = ImpedanceMode::off, std::int64_t srate = 250) {
  // Gain 0 marks a channel inactive, so one list sets both gains and activity. It needs an entry
  // for each channel of the model.
  const auto n = static_cast<std::size_t>(model.channelCount());
  std::vector<bool> active(n);
  // Has to run before gains is moved into the configuration below.
  for (std::size_t i = 0; i < n; ++i) active[i] = gains[i] != 0;
  return DeviceConfig(model, model.channels(), std::move(gains), std::vector<bool>(n, false),
                      active, srate, mode);
}

// ---- Capturing decoder calls ---------------------------------------------------------------

struct Decoded {
  bool result = false;
  std::vector<EegFrame> frames;
  // One entry per call of the contact callback, so the size also tells whether the callback ran at
  // all.
  std::vector<std::vector<bool>> contacts;
};

// rows[i] and dummy[i] describe the same row; both are appended in the one callback.
struct DecodedRaw {
  bool result = false;
  std::vector<std::vector<float>> rows;
  std::vector<bool> dummy;
};

Decoded decode(const Bytes& packet, const DeviceConfig& config, DecodeState& state,
               std::optional<DeviceHardware> hardware, bool digitalInput = false) {
  // The contact flags arrive as a span, which owns nothing, so they are copied into a vector that
  // can be examined after the call.
  Decoded d;
  d.result = PacketCodec::decode(
      packet, config, state,
      [&](std::span<const bool> flags) { d.contacts.emplace_back(flags.begin(), flags.end()); },
      hardware, digitalInput, [&](EegFrame&& f) { d.frames.push_back(std::move(f)); });
  return d;
}

DecodedRaw decodeRaw(const Bytes& packet, const DeviceConfig& config, DecodeState& state,
                     std::optional<DeviceHardware> hardware) {
  DecodedRaw d;
  d.result = PacketCodec::decodeRaw(packet, config, state, nullptr, hardware,
                                    [&](std::span<const float> row, bool isDummy) {
                                      // Copied for the same reason as the contact flags: the span
                                      // doesn't keep its floats alive.
                                      d.rows.emplace_back(row.begin(), row.end());
                                      d.dummy.push_back(isDummy);
                                    });
  return d;
}

// Anchoring is on, so the first packet sets the numbering itself and brings no dummy frames,
// whatever its counter. Tests that want dummies or an overlap build a state with anchoring off
// instead.
DecodeState freshState() { return DecodeState(0, -1.0f, true, 0, 0); }

// A one-frame payload of `config` on `hardware`: frame-0 values, zero motion, zero contacts.
Bytes oneFrame(const DeviceConfig& config, DeviceHardware hardware,
               const std::vector<std::int32_t>& values, std::uint32_t counter = 0) {
  // values needs one entry per active channel. The zero bytes cover the motion values and one
  // contact bit per model channel, rounded up to whole bytes: zenta has 0 + (4 + 7) / 8 = 1, which
  // makes 12 + 1 + 5 = 18 bytes in all.
  PacketBuilder b;
  for (std::int32_t v : values) b.s24(v);
  b.zeros(static_cast<std::size_t>(hardware.imuFooterBytes() + (config.channelCount() + 7) / 8));
  return b.trailer(counter, static_cast<std::uint32_t>(3 * values.size())).bytes();
}

std::vector<float> samplesOf(const DeviceConfig& config, DeviceHardware hardware,
                             const std::vector<std::int32_t>& values) {
  // Gives the scaled samples for known counts, so that tests of the differences can state their
  // expectation in counts and leave the scaling to the codec.
  DecodeState state = freshState();
  const Decoded d = decode(oneFrame(config, hardware, values), config, state, hardware);
  // EXPECT rather than ASSERT, since ASSERT can't be used in a function that returns a value. The
  // empty vector returned below on failure avoids reading a frame that isn't there.
  EXPECT_TRUE(d.result);
  EXPECT_EQ(d.frames.size(), 1u);
  return d.frames.empty() ? std::vector<float>{} : d.frames[0].samples();
}

// ---- encodeConfig ---------------------------------------------------------------------------

TEST(PacketCodecTest, EncodeConfig) {
  // The encoded form is a mode byte, a gain byte per model channel, a bias bitmap of one bit per
  // channel and a rate byte. For grando that makes 1 + 32 + 4 + 1 = 38 bytes.
  std::vector<std::int64_t> gains24(32, 24);
  const DeviceConfig grando1000(DeviceModel::grando, DeviceModel::grando.channels(), gains24,
                                std::vector<bool>(32, false), std::vector<bool>(32, true), 1000,
                                ImpedanceMode::off);
  std::vector<bool> terzoBias(16, false);
  std::vector<bool> terzoActive(16, true);
  // Channel 9 tests two rules at once: an inactive channel is sent with gain 0, yet its bias bit
  // stays. The gain is at index 1 + 9 = 10, and the bias bit is bit 1 of the second bitmap byte,
  // hence 0x02.
  terzoBias[9] = true;
  terzoActive[9] = false;
  const DeviceConfig terzoChannel9(DeviceModel::terzo, DeviceModel::terzo.channels(),
                                   std::vector<std::int64_t>(16, 12), terzoBias, terzoActive, 500,
                                   ImpedanceMode::off);
  Bytes grandoExpected{0x00};
  grandoExpected.insert(grandoExpected.end(), 32, 0x18);
  grandoExpected.insert(grandoExpected.end(), {0, 0, 0, 0, 0x04});
  Bytes terzoExpected{0x00};
  terzoExpected.insert(terzoExpected.end(), 16, 0x0C);
  terzoExpected[10] = 0;
  terzoExpected.insert(terzoExpected.end(), {0x00, 0x02, 0x05});

  const std::vector<std::int64_t> piko8(8, 8);
  struct Case {
    const char* trace;
    DeviceConfig config;
    Bytes expected;
  };
  // The cases pair modes with rates because an impedance mode may not keep the configured rate.
  // hz31_2 keeps 1000 (last byte 0x04) but turns 2000 into 250 (0x06), while drDiv4 keeps 2000
  // (0x03).
  const Case cases[] = {
      {"piko default", DeviceModel::piko.defaultConfig(),
       {0x00, 8, 8, 8, 8, 8, 8, 8, 8, 0x01, 0x06}},
      {"zenta default", DeviceModel::zenta.defaultConfig(), {0x00, 8, 8, 8, 8, 0x0F, 0x06}},
      {"grando at 1000, gain 24, no bias", grando1000, grandoExpected},
      {"terzo channel 9 inactive with bias", terzoChannel9, terzoExpected},
      {"hz31_2 at 2000 falls back to 250", withGains(DeviceModel::piko, piko8, ImpedanceMode::hz31_2, 2000),
       {0x02, 8, 8, 8, 8, 8, 8, 8, 8, 0x00, 0x06}},
      {"hz31_2 at 1000", withGains(DeviceModel::piko, piko8, ImpedanceMode::hz31_2, 1000),
       {0x02, 8, 8, 8, 8, 8, 8, 8, 8, 0x00, 0x04}},
      {"hz7_8 at 500 falls back to 250", withGains(DeviceModel::piko, piko8, ImpedanceMode::hz7_8, 500),
       {0x01, 8, 8, 8, 8, 8, 8, 8, 8, 0x00, 0x06}},
      {"drDiv4 at 2000", withGains(DeviceModel::piko, piko8, ImpedanceMode::drDiv4, 2000),
       {0x03, 8, 8, 8, 8, 8, 8, 8, 8, 0x00, 0x03}},
      {"vario at 500, inactive channel keeps no gain",
       withGains(DeviceModel::vario, {1, 2, 4, 0, 6, 8, 12, 24}, ImpedanceMode::off, 500),
       {0x00, 1, 2, 4, 0, 6, 8, 12, 24, 0x00, 0x05}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    EXPECT_EQ(PacketCodec::encodeConfig(c.config), c.expected);
  }
  // 1 mode byte + 16 gains + 2 bias bytes + 1 rate byte = 20.
  EXPECT_EQ(PacketCodec::encodeConfig(DeviceModel::terzo.defaultConfig()).size(), 20u);
}

TEST(PacketCodecTest, ConvertInt24ToInt32) {
  struct Case {
    // Both are 64 bits wide so that a case can pass an input with bits above the 24th.
    std::int64_t in, out;
  };
  // Bit 23 decides. When it is set, the low 24 bits are read as a negative number and higher bits
  // have no effect: 0x1800000 gives the same -8388608 as 0x800000. When it is clear, the input
  // comes back unchanged, even 0x1000000.
  constexpr Case cases[] = {
      {0x800000, -8388608}, {0xFFFFFF, -1},       {0x7FFFFF, 8388607},
      {0x1000000, 0x1000000}, {0, 0},             {0x1800000, -8388608},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PacketCodec::convertInt24ToInt32(c.in), c.out);
  }
}

// ---- Frame count and the length limit -------------------------------------------------------

TEST(PacketCodecTest, FrameCountFollowsPayloadLength) {
  struct Case {
    const char* trace;
    DeviceConfig config;
    DeviceHardware hardware;
    std::size_t length;
    bool result;
    std::size_t frames;
  };
  // The shortest piko payload is 24 value bytes + 6 motion + 1 contact + 5 trailer = 36, and each
  // further frame adds 8 x 12 bits = 12 bytes, so 47 still holds one frame and 48 holds two.
  const DeviceConfig piko = DeviceModel::piko.defaultConfig();
  // An odd channel count makes a further frame 36 bits, or 4.5 bytes. Four difference bytes are
  // therefore too few for one, five hold one with four bits over, and nine hold exactly two.
  const DeviceConfig three = withActive(DeviceModel::piko, 3);
  // In impedance mode a further frame is eight full 24-bit values, so it needs 24 bytes instead of
  // 12.
  const DeviceConfig pikoImpedance = withActive(DeviceModel::piko, 8, ImpedanceMode::hz7_8);
  const Case cases[] = {
      {"piko one byte short", piko, DeviceHardware::pikoV2, 35, false, 0},
      {"piko shortest", piko, DeviceHardware::pikoV2, 36, true, 1},
      {"piko spare bytes short of a frame", piko, DeviceHardware::pikoV2, 47, true, 1},
      {"piko two frames", piko, DeviceHardware::pikoV2, 48, true, 2},
      {"piko ten frames", piko, DeviceHardware::pikoV2, 144, true, 10},
      {"zenta without motion sensors", DeviceModel::zenta.defaultConfig(),
       DeviceHardware::zentaV2, 18, true, 1},
      {"zenta one byte short", DeviceModel::zenta.defaultConfig(), DeviceHardware::zentaV2, 17,
       false, 0},
      {"vario with gyroscope", DeviceModel::vario.defaultConfig(), DeviceHardware::vario, 42, true,
       1},
      {"vario one byte short", DeviceModel::vario.defaultConfig(), DeviceHardware::vario, 41,
       false, 0},
      {"three channels, 4 difference bytes", three, DeviceHardware::pikoV2, 21 + 4, true, 1},
      {"three channels, 5 difference bytes", three, DeviceHardware::pikoV2, 21 + 5, true, 2},
      {"three channels, 9 difference bytes", three, DeviceHardware::pikoV2, 21 + 9, true, 3},
      {"impedance, 23 spare bytes", pikoImpedance, DeviceHardware::pikoV2, 36 + 23, true, 1},
      {"impedance, a second frame", pikoImpedance, DeviceHardware::pikoV2, 36 + 24, true, 2},
      {"empty", piko, DeviceHardware::pikoV2, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    Bytes packet(c.length, 0);
    // Points the offset at the end of frame 0, so that a false result comes from the length and
    // not from a bad offset. The empty packet has no last byte to set.
    if (!packet.empty()) packet.back() = static_cast<std::uint8_t>(3 * c.config.activeCount());
    // The nonzero lastSample and the set anchor would show it if a rejected packet changed the
    // state.
    DecodeState state(7, 50.0f, true, 0, 0);
    const Decoded d = decode(packet, c.config, state, c.hardware);
    EXPECT_EQ(d.result, c.result);
    EXPECT_EQ(d.frames.size(), c.frames);
    // A rejected packet must leave no trace: no contact report, the anchor still pending, and
    // numbering and counts as they were. The next good packet can then still anchor the numbering.
    if (!c.result) {
      EXPECT_TRUE(d.contacts.empty());
      EXPECT_TRUE(state.anchorOnNextPacket());
      EXPECT_EQ(state.lastSample(), 7);
      EXPECT_EQ(state.counterJumps(), 0);
      EXPECT_EQ(state.stalePackets(), 0);
    }
  }
}

TEST(PacketCodecTest, NoActiveChannelGivesFalse) {
  const DeviceConfig none = withGains(DeviceModel::piko, std::vector<std::int64_t>(8, 0));
  DecodeState state = freshState();
  // 200 bytes is far above the shortest piko payload, so the length can't be the cause of the
  // rejection. With no active channel a frame takes no bytes, and the length couldn't give a frame
  // count.
  const Decoded d = decode(Bytes(200, 0), none, state, DeviceHardware::pikoV2);
  EXPECT_FALSE(d.result);
  EXPECT_TRUE(d.frames.empty());
  EXPECT_TRUE(state.anchorOnNextPacket());
}

// ---- Values ---------------------------------------------------------------------------------

TEST(PacketCodecTest, ScalesToMicrovoltsInFloat) {
  // The full count 8388607 maps to 4500000 / gain: 562500 at gain 8 and 187500 at gain 24. The
  // negative limit is one count larger, hence -187500.03.
  const DeviceConfig config = withGains(DeviceModel::piko, {8, 8, 24, 1, 8, 8, 8, 8});
  const std::vector<float> samples =
      samplesOf(config, DeviceHardware::pikoV2, {8388607, 1, -8388608, 0, -1, 0, 0, 0});
  ASSERT_EQ(samples.size(), 8u);
  EXPECT_EQ(samples[0], 562500.0f);
  EXPECT_EQ(samples[1], 0.067055233f);
  EXPECT_EQ(samples[2], -187500.03f);
  EXPECT_EQ(samples[3], 0.0f);
  EXPECT_EQ(samples[4], -0.067055233f);

  // Each value takes the gain of its model channel, not of its place among the active ones.
  const DeviceConfig gapped = withGains(DeviceModel::piko, {24, 0, 8, 0, 0, 0, 0, 0});
  // The second value belongs to channel 2 and so takes gain 8, not the 0 stored for channel 1.
  EXPECT_EQ(samplesOf(gapped, DeviceHardware::pikoV2, {-8388608, 8388607}),
            (std::vector<float>{-187500.03f, 562500.0f}));
}

TEST(PacketCodecTest, DifferencesAreTwelveBitsTimesFour) {
  // FF F0 01 hold 4095 and 1: differences -1 and +1, applied as -4 and +4.
  const DeviceConfig config = withActive(DeviceModel::piko, 2);
  PacketBuilder b;
  // After two 3-byte values the differences start at offset 6. The seven zero bytes are the
  // accelerometer and the contact byte.
  b.s24(100).s24(200).u8(0xFF).u8(0xF0).u8(0x01).zeros(6 + 1).trailer(1, 6);
  DecodeState state = freshState();
  const Decoded d = decode(b.bytes(), config, state, DeviceHardware::pikoV2);
  ASSERT_TRUE(d.result);
  ASSERT_EQ(d.frames.size(), 2u);
  EXPECT_EQ(d.frames[0].samples(), samplesOf(config, DeviceHardware::pikoV2, {100, 200}));
  // 100 - 4 = 96 and 200 + 4 = 204.
  EXPECT_EQ(d.frames[1].samples(), samplesOf(config, DeviceHardware::pikoV2, {96, 204}));
}

TEST(PacketCodecTest, DifferenceStreamCarriesOverFrames) {
  // Three channels: frame 1 ends in the middle of a byte, frame 2 starts there.
  const DeviceConfig config = withActive(DeviceModel::piko, 3);
  PacketBuilder b;
  b.s24(1000).s24(-2000).s24(3000).differences({1, 2, 3, -1, -2, -3, 2047, -2048, 0});
  // Nine differences take 108 bits, or 13.5 bytes, rounded up to 14. Frame 1 uses the first 4.5 of
  // them.
  ASSERT_EQ(b.size(), 9u + 14u);
  b.zeros(6 + 1).trailer(3, 9);
  DecodeState state = freshState();
  const Decoded d = decode(b.bytes(), config, state, DeviceHardware::pikoV2);
  ASSERT_TRUE(d.result);
  ASSERT_EQ(d.frames.size(), 4u);
  // Each difference is multiplied by four before it is added: 1, 2 and 3 give +4, +8 and +12.
  EXPECT_EQ(d.frames[1].samples(), samplesOf(config, DeviceHardware::pikoV2, {1004, -1992, 3012}));
  // Differences apply to the previous frame, not to frame 0. Frame 2 takes back the steps of frame
  // 1 and so lands on the starting values again.
  EXPECT_EQ(d.frames[2].samples(), d.frames[0].samples());
  // The limits of a 12-bit difference are 2047 x 4 = 8188 upwards and 2048 x 4 = 8192 downwards.
  EXPECT_EQ(d.frames[3].samples(),
            samplesOf(config, DeviceHardware::pikoV2, {1000 + 8188, -2000 - 8192, 3000}));
}

TEST(PacketCodecTest, DifferencesAccumulateBeyondTwentyFourBits) {
  const DeviceConfig config = withActive(DeviceModel::zenta, 1);
  PacketBuilder b;
  // Starts at the largest 24-bit value and adds 8188 eight times, reaching 8454111. Eight 12-bit
  // values fill 12 bytes, so there are nine frames.
  b.s24(8388607).differences(std::vector<int>(8, 2047)).zeros(1).trailer(8, 3);
  DecodeState state = freshState();
  const Decoded d = decode(b.bytes(), config, state, DeviceHardware::zentaV2);
  ASSERT_TRUE(d.result);
  ASSERT_EQ(d.frames.size(), 9u);
  for (std::size_t f = 1; f < d.frames.size(); ++f) {
    SCOPED_TRACE(f);
    // A running value cut back to 24 bits would turn negative at frame 1 and break this rise.
    EXPECT_GT(d.frames[f].samples()[0], d.frames[f - 1].samples()[0]);
  }
}

TEST(PacketCodecTest, ImpedanceModeHandsOutRawCountsAndFullContact) {
  const DeviceConfig config = withActive(DeviceModel::piko, 8, ImpedanceMode::hz31_2);
  PacketBuilder b;
  // Sixteen values make two frames of eight, each value stored in full rather than as a
  // difference.
  const std::vector<std::int32_t> values{1, -1, 8388607, -8388608, 12345, 0, 7, -7,
                                         100, 200, 300, 400, 500, 600, 700, 800};
  for (std::int32_t v : values) b.s24(v);
  // The contact byte is zero and so is the offset. Neither counts in impedance mode: the packet
  // still decodes, and all eight contacts are reported as true.
  b.zeros(6).u8(0x00).trailer(1000, 0);
  DecodeState state = freshState();
  const Decoded d = decode(b.bytes(), config, state, DeviceHardware::pikoV2);
  ASSERT_TRUE(d.result);
  ASSERT_EQ(d.frames.size(), 2u);
  for (std::size_t f = 0; f < 2; ++f) {
    SCOPED_TRACE(f);
    std::vector<float> expected;
    // The expected values are the plain counts with no gain applied. Every 24-bit count has an
    // exact float, so comparing for equality is sound.
    for (std::size_t j = 0; j < 8; ++j) expected.push_back(static_cast<float>(values[f * 8 + j]));
    EXPECT_EQ(d.frames[f].samples(), expected);
  }
  EXPECT_EQ(d.contacts, (std::vector<std::vector<bool>>{std::vector<bool>(8, true)}));
}

TEST(PacketCodecTest, ContactBitsInModelChannelOrder) {
  // Contact flags cover every model channel, active or not.
  const DeviceConfig config = withActive(DeviceModel::terzo, 2);
  PacketBuilder b;
  // Two contact bytes serve the 16 model channels, the first for channels 0 to 7 and the second
  // for 8 to 15, although only two channels carry values.
  b.s24(0).s24(0).zeros(6).u8(0b10100101).u8(0b10000001).trailer(0, 6);
  DecodeState state = freshState();
  const Decoded d = decode(b.bytes(), config, state, DeviceHardware::terzo);
  ASSERT_TRUE(d.result);
  const std::vector<bool> expected{true, false, true, false, false, true, false, true,
                                   true, false, false, false, false, false, false, true};
  EXPECT_EQ(d.contacts, (std::vector<std::vector<bool>>{expected}));
}

TEST(PacketCodecTest, MotionValuesRepeatInEveryFrame) {
  // vario: gyroscope first in the packet, then the accelerometer.
  const DeviceConfig config = withActive(DeviceModel::vario, 1);
  PacketBuilder b;
  // One difference takes 12 bits but fills two bytes, which is enough for a second frame of a
  // single channel.
  b.s24(5).differences({0}).zeros(0);
  // The packet carries one set of motion values for all its frames, least significant byte first.
  b.s16(1).s16(-2).s16(3).s16(-4).s16(5).s16(-32768).u8(0).trailer(1, 3);
  DecodeState state = freshState();
  const Decoded d = decode(b.bytes(), config, state, DeviceHardware::vario);
  ASSERT_TRUE(d.result);
  ASSERT_EQ(d.frames.size(), 2u);
  for (const EegFrame& f : d.frames) {
    EXPECT_EQ(f.gyro(), (EegFrame::Triple{1, -2, 3}));
    EXPECT_EQ(f.accel(), (EegFrame::Triple{-4, 5, -32768}));
  }

  const DeviceConfig piko = withActive(DeviceModel::piko, 1);
  PacketBuilder p;
  p.s24(5).s16(7).s16(8).s16(-9).u8(0).trailer(0, 3);
  DecodeState pikoState = freshState();
  const Decoded accelOnly = decode(p.bytes(), piko, pikoState, DeviceHardware::pikoV2);
  ASSERT_EQ(accelOnly.frames.size(), 1u);
  EXPECT_EQ(accelOnly.frames[0].accel(), (EegFrame::Triple{7, 8, -9}));
  // A sensor the device doesn't have is reported as nullopt, which keeps it apart from a sensor
  // that reads zero.
  EXPECT_EQ(accelOnly.frames[0].gyro(), std::nullopt);

  DecodeState zentaState = freshState();
  const DeviceConfig zenta = DeviceModel::zenta.defaultConfig();
  const Decoded none = decode(oneFrame(zenta, DeviceHardware::zentaV2, {1, 2, 3, 4}), zenta,
                              zentaState, DeviceHardware::zentaV2);
  ASSERT_EQ(none.frames.size(), 1u);
  EXPECT_EQ(none.frames[0].accel(), std::nullopt);
  EXPECT_EQ(none.frames[0].gyro(), std::nullopt);
}

TEST(PacketCodecTest, SpareBytesSeparateContactFromMotion) {
  // piko, 8 channels, 11 spare bytes: contact is found from the front (offset 30), the
  // accelerometer from the end (offsets 35 to 40).
  const DeviceConfig config = DeviceModel::piko.defaultConfig();
  // 47 bytes is one short of a second frame. The two offsets are 24 value bytes + 6 motion bytes =
  // 30 from the front, and 47 - 5 trailer - 1 contact - 6 = 35 from the end.
  Bytes packet(47, 0);
  packet[30] = 0x81;
  packet[35] = 0x02;  // accelerometer x = 2
  packet[39] = 0xFF;  // accelerometer z = -1
  packet[40] = 0xFF;
  packet[46] = 24;
  DecodeState state = freshState();
  const Decoded d = decode(packet, config, state, DeviceHardware::pikoV2);
  ASSERT_TRUE(d.result);
  ASSERT_EQ(d.frames.size(), 1u);
  EXPECT_EQ(d.frames[0].accel(), (EegFrame::Triple{2, 0, -1}));
  EXPECT_EQ(d.contacts, (std::vector<std::vector<bool>>{
                            {true, false, false, false, false, false, false, true}}));

  // vario, 11 spare bytes: the gyroscope is found from the end too (offsets 35 to 40, right
  // before the accelerometer at 41 to 46), not right after frame 0 (24 to 29).
  const DeviceConfig vario = DeviceModel::vario.defaultConfig();
  // 42 bytes for one vario frame plus 11 spare. The accelerometer starts at 53 - 5 - 1 - 6 = 41
  // and the gyroscope six bytes before it.
  Bytes varioPacket(53, 0);
  varioPacket[35] = 0x03;  // gyroscope x = 3
  varioPacket[39] = 0xFF;  // gyroscope z = -1
  varioPacket[40] = 0xFF;
  varioPacket[43] = 0x04;  // accelerometer y = 4
  varioPacket[52] = 24;
  DecodeState varioState = freshState();
  const Decoded v = decode(varioPacket, vario, varioState, DeviceHardware::vario);
  ASSERT_TRUE(v.result);
  ASSERT_EQ(v.frames.size(), 1u);
  EXPECT_EQ(v.frames[0].gyro(), (EegFrame::Triple{3, 0, -1}));
  EXPECT_EQ(v.frames[0].accel(), (EegFrame::Triple{0, 4, 0}));
}

TEST(PacketCodecTest, AbsentRevisionMeansLegacyDefault) {
  const DeviceConfig zenta = DeviceModel::zenta.defaultConfig();
  // 18 bytes, the shortest payload when no motion values are expected.
  const Bytes packet = oneFrame(zenta, DeviceHardware::zentaV2, {1, 2, 3, 4});
  DecodeState a = freshState();
  EXPECT_TRUE(decode(packet, zenta, a, std::nullopt).result);
  DecodeState b = freshState();
  EXPECT_FALSE(decode(packet, zenta, b, DeviceHardware::zentaV3).result);  // needs 12 more bytes
}

// ---- Offset byte and partial results --------------------------------------------------------

TEST(PacketCodecTest, OffsetPastThePayloadFailsAfterFrameZero) {
  const DeviceConfig config = DeviceModel::piko.defaultConfig();
  // 24 value bytes + 12 difference bytes + 6 motion + 1 contact + 5 trailer = 48, with the counter
  // at 43 to 46 and the offset at 47.
  Bytes twoFrames(48, 0);
  twoFrames[43] = 1;  // counter 1: frames 0 and 1
  // Offset 48 equals the payload length, so the differences would begin just past the last byte.
  twoFrames[47] = 48;
  DecodeState state = freshState();
  const Decoded d = decode(twoFrames, config, state, DeviceHardware::pikoV2);
  EXPECT_FALSE(d.result);
  ASSERT_EQ(d.frames.size(), 1u);
  EXPECT_EQ(d.frames[0].sampleIndex(), 0);
  EXPECT_EQ(d.contacts.size(), 1u);
  // A false result does not mean that nothing happened: frame 0 and the contacts were handed out,
  // and the numbering moved past index 0 only. Both frames would have brought lastSample to 2.
  EXPECT_EQ(state.lastSample(), 1);

  Bytes oneFramePacket(36, 0);
  oneFramePacket[35] = 255;  // never used with one frame
  DecodeState other = freshState();
  EXPECT_TRUE(decode(oneFramePacket, config, other, DeviceHardware::pikoV2).result);

  Bytes intoFrameZero(48, 0);
  intoFrameZero[47] = 0;  // implausible but inside the payload: decodes
  DecodeState third = freshState();
  EXPECT_EQ(decode(intoFrameZero, config, third, DeviceHardware::pikoV2).frames.size(), 2u);
}

// ---- Digital input --------------------------------------------------------------------------

TEST(PacketCodecTest, DigitalInputBitsGoToRealFramesOnly) {
  // zenta, 12 frames, D = 10; bitmap bits 10 to 15 are set but lie past D.
  const DeviceConfig config = DeviceModel::zenta.defaultConfig();
  PacketBuilder b;
  // 44 differences are 11 further frames of four channels and take 66 bytes, so the payload is 12
  // + 66 + 1 + 5 = 84 bytes.
  b.zeros(12).differences(std::vector<int>(44, 0)).u8(0x0F);
  const std::uint32_t counter = 3 + 11;  // first index 3; lastSample 0: three dummy frames
  b.trailer(counter, 12);
  ASSERT_EQ(b.size(), 84u);
  // The tail follows the payload: bitmap bytes first, then the count D as the very last byte. Ten
  // bits need two bitmap bytes. Bits count from the lowest, so 0b01101001 sets frames 0, 3, 5 and
  // 6.
  b.u8(0b01101001).u8(0xFE).u8(10);
  // With anchoring off, the gap from 0 to first index 3 is filled with dummies. They take no bits
  // from the bitmap, so bit 0 belongs to the fourth frame handed out.
  DecodeState state(0, 42.0f, false, 0, 0);
  const Decoded d = decode(b.bytes(), config, state, DeviceHardware::zentaV2, true);
  ASSERT_TRUE(d.result);
  ASSERT_EQ(d.frames.size(), 15u);
  const std::vector<bool> expected{false, false, false,                                // dummies
                                   true, false, false, true, false, true, true, false,  // m 0-7
                                   false, true,                                         // m 8-9
                                   false, false};                                       // m 10-11
  std::vector<bool> bits;
  for (const EegFrame& f : d.frames) bits.push_back(f.digitalInput());
  EXPECT_EQ(bits, expected);
  EXPECT_EQ(d.contacts, (std::vector<std::vector<bool>>{{true, true, true, true}}));
}

TEST(PacketCodecTest, DigitalInputTailLongerThanThePacketGivesFalse) {
  const DeviceConfig config = DeviceModel::zenta.defaultConfig();
  struct Case {
    const char* trace;
    Bytes packet;
  };
  // The tail is the bitmap bytes plus the count byte: 3 bytes for D = 16 and 33 for D = 255. What
  // remains must still be a full payload of at least 18 bytes; 18 zero bytes have D = 0 and leave
  // 17.
  const Case cases[] = {
      {"empty", {}},
      {"D 16 in a packet of 2", {0x00, 16}},
      {"D 16 leaves an empty payload", {0x00, 0x00, 16}},
      {"D 255 in a packet of 20", Bytes(20, 0xFF)},
      {"D 0 leaves a payload one byte short", Bytes(18, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    DecodeState state = freshState();
    const Decoded d = decode(c.packet, config, state, DeviceHardware::zentaV2, true);
    EXPECT_FALSE(d.result);
    EXPECT_TRUE(d.frames.empty());
    EXPECT_TRUE(d.contacts.empty());
    // The anchor stays pending, as for any packet rejected for its length.
    EXPECT_TRUE(state.anchorOnNextPacket());
  }
  // D = 0: the tail is the single count byte.
  Bytes packet = oneFrame(config, DeviceHardware::zentaV2, {1, 2, 3, 4});
  packet.push_back(0);
  DecodeState state = freshState();
  const Decoded d = decode(packet, config, state, DeviceHardware::zentaV2, true);
  EXPECT_TRUE(d.result);
  ASSERT_EQ(d.frames.size(), 1u);
  EXPECT_FALSE(d.frames[0].digitalInput());
}

TEST(PacketCodecTest, OverlappingPacketHandsOutItsNewFramesWithTheirOwnValues) {
  // zenta, ten frames whose values rise by 4 per frame, counter 25 (first index 16), digital
  // input with D = 10 and only bit 4 set. After lastSample 20 the first four frames' numbers
  // were handed out already: what comes out must be exactly frames 4 to 9 of the same packet
  // decoded without an overlap, their values built on the hidden frames' differences and their
  // digital-input bits counted from the packet's first frame.
  const DeviceConfig config = DeviceModel::zenta.defaultConfig();
  PacketBuilder b;
  // 36 differences of 1 are nine further frames, each 4 above the one before on every channel.
  b.s24(1000).s24(-2000).s24(3000).s24(-4000).differences(std::vector<int>(36, 1)).u8(0x0F);
  b.trailer(25, 12);
  // Kept without the tail for decodeRaw, whose wrapper takes no digital-input setting and would be
  // given three bytes too many.
  Bytes payload = b.bytes();
  Bytes packet = payload;
  // Bit 4 belongs to frame 4, the first one that survives the overlap. Counting bits from the
  // first frame handed out would move it to frame 8.
  packet.push_back(0b00010000);
  packet.push_back(0x00);
  packet.push_back(10);

  // lastSample equals the first index, 25 - 9 = 16, so this state sees neither a gap nor an
  // overlap and serves as the reference.
  DecodeState whole(16, 33.0f, false, 0, 0);
  const Decoded reference = decode(packet, config, whole, DeviceHardware::zentaV2, true);
  ASSERT_TRUE(reference.result);
  ASSERT_EQ(reference.frames.size(), 10u);
  ASSERT_TRUE(reference.frames[4].digitalInput());

  // Numbers 16 to 19 are already used, so 20 - 16 = 4 frames are held back. The battery matches
  // the reference, so that whole frames can be compared.
  DecodeState overlapping(20, 33.0f, false, 0, 0);
  const Decoded d = decode(packet, config, overlapping, DeviceHardware::zentaV2, true);
  ASSERT_TRUE(d.result);
  EXPECT_EQ(d.frames, std::vector<EegFrame>(reference.frames.begin() + 4, reference.frames.end()));
  EXPECT_EQ(d.contacts, reference.contacts);
  // One past the counter, as after a packet without an overlap.
  EXPECT_EQ(overlapping.lastSample(), 26);
  // An overlap counts as one jump even though it adds no dummy frames.
  EXPECT_EQ(overlapping.counterJumps(), 1);

  DecodeState wholeRows(16, 33.0f, false, 0, 0);
  const DecodedRaw referenceRows = decodeRaw(payload, config, wholeRows, DeviceHardware::zentaV2);
  ASSERT_EQ(referenceRows.rows.size(), 10u);
  DecodeState overlappingRows(20, 33.0f, false, 0, 0);
  const DecodedRaw rows = decodeRaw(payload, config, overlappingRows, DeviceHardware::zentaV2);
  ASSERT_TRUE(rows.result);
  EXPECT_EQ(rows.rows, std::vector<std::vector<float>>(referenceRows.rows.begin() + 4,
                                                       referenceRows.rows.end()));
  EXPECT_EQ(rows.dummy, std::vector<bool>(6, false));
  EXPECT_EQ(overlappingRows.lastSample(), 26);
  EXPECT_EQ(overlappingRows.counterJumps(), 1);
}

// ---- decodeRaw ------------------------------------------------------------------------------

TEST(PacketCodecTest, RawRowsMatchFrames) {
  // vario with channels 0, 2 and 5 active, three frames, two dummies before them.
  const DeviceConfig config = withGains(DeviceModel::vario, {8, 0, 24, 0, 0, 1, 0, 0});
  PacketBuilder b;
  // Six differences for three channels are two further frames in 9 bytes.
  b.s24(100).s24(-200).s24(300).differences({1, -1, 5, 2, 2, 2}).zeros(0);
  // Counter 6 with three frames gives first index 4. Starting from lastSample 2, indices 2 and 3
  // become the two dummies.
  b.s16(10).s16(11).s16(12).s16(20).s16(21).s16(22).u8(0xFF).trailer(4 + 2, 9);
  const Bytes packet = b.bytes();
  DecodeState frameState(2, 77.5f, false, 0, 0);
  // A separate state with the same start, because the first decode advances the one it is given.
  DecodeState rowState(2, 77.5f, false, 0, 0);
  const Decoded d = decode(packet, config, frameState, DeviceHardware::vario);
  const DecodedRaw r = decodeRaw(packet, config, rowState, DeviceHardware::vario);
  ASSERT_TRUE(d.result);
  ASSERT_TRUE(r.result);
  ASSERT_EQ(d.frames.size(), 5u);
  ASSERT_EQ(r.rows.size(), 5u);
  EXPECT_EQ(r.dummy, (std::vector<bool>{true, true, false, false, false}));
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const EegFrame& f = d.frames[i];
    const std::vector<float>& row = r.rows[i];
    // A dummy has a value for each of the eight model channels, a real frame only for the three
    // active ones, so row lengths differ within one call.
    const std::size_t values = f.isDummy() ? 8 : 3;
    // The nine floats after the values are accelerometer (3), gyroscope (3), sample index, dummy
    // flag and battery.
    ASSERT_EQ(row.size(), values + 9);
    EXPECT_EQ(f.samples(), std::vector<float>(row.begin(), row.begin() + values));
    const EegFrame::Triple zero{0, 0, 0};
    EXPECT_EQ(f.accel(), (f.isDummy() ? zero : EegFrame::Triple{20, 21, 22}));
    EXPECT_EQ(f.gyro(), (f.isDummy() ? zero : EegFrame::Triple{10, 11, 12}));
    // The raw row puts the accelerometer before the gyroscope.
    EXPECT_EQ(std::vector<float>(row.begin() + values, row.begin() + values + 6),
              (f.isDummy() ? std::vector<float>(6, 0)
                           : std::vector<float>{20, 21, 22, 10, 11, 12}));
    EXPECT_EQ(f.sampleIndex(), static_cast<std::int64_t>(i) + 2);
    // Counted from the end because the number of values in front varies between dummy and real
    // rows.
    EXPECT_EQ(std::vector<float>(row.end() - 3, row.end()),
              (std::vector<float>{static_cast<float>(i + 2), f.isDummy() ? 1.0f : 0.0f, 77.5f}));
    EXPECT_EQ(f.batteryPct(), 77.5f);
  }
  EXPECT_EQ(std::vector<float>(d.frames[0].samples()), std::vector<float>(8, 0.0f));
  EXPECT_EQ(frameState.lastSample(), rowState.lastSample());
}

TEST(PacketCodecTest, StalePacketIsUsedButHandsOutNothing) {
  const DeviceConfig config = DeviceModel::zenta.defaultConfig();
  // One frame with counter 9 has index 9, far behind 100, and anchoring is off, so the packet is
  // stale.
  DecodeState state(100, 50.0f, false, 0, 0);
  const Decoded d =
      decode(oneFrame(config, DeviceHardware::zentaV2, {1, 2, 3, 4}, 9), config, state, std::nullopt);
  // True means the packet was well formed. A caller that needs to know whether anything came out
  // has to look at the callbacks or at stalePackets, since stale packets skip the contact callback
  // too.
  EXPECT_TRUE(d.result);
  EXPECT_TRUE(d.frames.empty());
  EXPECT_TRUE(d.contacts.empty());
  EXPECT_EQ(state.stalePackets(), 1);
}

// ---- Allocations ----------------------------------------------------------------------------

TEST(PacketCodecTest, DecodingAllocatesOnlyTheFramesOwnSamples) {
  // grando, 32 active channels, accelerometer, 10 frames; lastSample 5 behind the packet's first
  // index, so five dummy frames come first.
  const DeviceConfig config = DeviceModel::grando.defaultConfig();
  PacketBuilder b;
  for (int j = 0; j < 32; ++j) b.s24(j * 1000 - 16000);
  std::vector<int> differences;
  // The values run over the whole 12-bit range, so the decoder meets negative differences as well:
  // i = 56 gives 2072, which is read as -2024.
  for (int i = 0; i < 9 * 32; ++i) differences.push_back((i * 37) % 4096);
  b.differences(differences).s16(1).s16(2).s16(3).zeros(4).trailer(5 + 9, 96);
  const Bytes packet = b.bytes();
  // 96 value bytes + 432 difference bytes + 6 motion + 4 contact + 5 trailer.
  ASSERT_EQ(packet.size(), 543u);

  struct Case {
    const char* trace;
    bool raw;
    long expected;
  };
  const Case cases[] = {
      {"decode: one samples vector per frame, dummy or real", false, 15},
      {"decodeRaw: nothing", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    // Each case starts from a new state; otherwise the second would find the packet stale and hand
    // out nothing.
    DecodeState state(0, 80.0f, false, 0, 0);
    long frames = 0;
    long contacts = 0;
    // The callbacks only count. Storing frames or rows would add allocations of their own between
    // the two readings.
    auto contact = [&](std::span<const bool>) { ++contacts; };
    auto frame = [&](EegFrame&&) { ++frames; };
    auto row = [&](std::span<const float>, bool) { ++frames; };
    const long before = allocationCount.load();
    const bool result =
        c.raw ? PacketCodec::decodeRaw(packet, config, state, contact, DeviceHardware::grando, row)
              : PacketCodec::decode(packet, config, state, contact, DeviceHardware::grando, false,
                                    frame);
    // Taken before the checks below, so that whatever they allocate is not counted.
    const long allocations = allocationCount.load() - before;
    EXPECT_TRUE(result);
    // Five dummies for indices 0 to 4, then the ten real frames.
    EXPECT_EQ(frames, 15);
    EXPECT_EQ(contacts, 1);
    EXPECT_EQ(allocations, c.expected);
  }
}

}  // namespace
}  // namespace moxell
