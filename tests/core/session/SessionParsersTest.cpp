/*
 * Checks the functions that turn raw characteristic values into typed results: device texts,
 * battery level, power flags, half-precision floats, the battery gauge, charging settings and
 * status bytes. They are called directly with byte arrays, with no session or shared state. Values
 * that are too short are the recurring edge case: they give an absent result, -1 or false,
 * depending on the function. The gauge builds on the half-float decoding, so its expected figures
 * follow from that test.
 */
#include "core/session/SessionParsers.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/Bytes.h"

namespace moxell {
namespace {

using SessionParsers::PowerStateFlags;

// Characters up to U+0020, including NUL, are trimmed at both ends, while the space inside "V1 2"
// stays. A byte that is not valid UTF-8 becomes U+FFFD, the three bytes EF BF BD.
TEST(SessionParsersTest, DeviceInfoTextIsRepairedTrimmedAndAbsentWhenNothingIsLeft) {
  const Bytes leadingNulTrailingLineFeed = {0x00, 'V', '1', ' ', '2', 0x0A};
  EXPECT_EQ(SessionParsers::deviceInfoText(leadingNulTrailingLineFeed), "V1 2");
  const Bytes onlySpaces = {' ', ' ', ' '};
  EXPECT_EQ(SessionParsers::deviceInfoText(onlySpaces), std::nullopt);
  EXPECT_EQ(SessionParsers::deviceInfoText(Bytes{}), std::nullopt);
  const Bytes notUtf8 = {'A', 0xFF, 'B'};
  // The literal is split because B is a hex digit and would otherwise be read as part of the \xBD
  // escape.
  EXPECT_EQ(SessionParsers::deviceInfoText(notUtf8), "A\xEF\xBF\xBD" "B");
  // U+00A0 is above U+0020 and stays.
  const Bytes noBreakSpaceEdges = {0xC2, 0xA0, 'X', 0xC2, 0xA0};
  EXPECT_EQ(SessionParsers::deviceInfoText(noBreakSpaceEdges), "\xC2\xA0X\xC2\xA0");
}

TEST(SessionParsersTest, BatteryLevelIsTheFirstByteUnclampedOrMinusOne) {
  EXPECT_EQ(SessionParsers::batteryLevel(Bytes{}), -1.0f);
  EXPECT_EQ(SessionParsers::batteryLevel(Bytes{200, 7}), 200.0f);
  EXPECT_EQ(SessionParsers::batteryLevel(Bytes{0xFF}), 255.0f);
}

// Bytes 1 and 2 form a little-endian word with two-bit fields starting at bits 1, 5 and 7. 0x22
// puts 1 in the first two fields and 0x44 puts 2 there; 0x01 in the last byte makes the level
// field 2, which means low. Zero is not uniform: it leaves two flags absent but makes the middle
// one false.
TEST(SessionParsersTest, PowerStateFlagsFollowTheThreeTwoBitFields) {
  EXPECT_EQ(SessionParsers::powerStateFlags(Bytes{0x00, 0x22, 0x01}),
            (PowerStateFlags{true, true, true}));
  EXPECT_EQ(SessionParsers::powerStateFlags(Bytes{0x00, 0x00, 0x00}),
            (PowerStateFlags{std::nullopt, false, std::nullopt}));
  EXPECT_EQ(SessionParsers::powerStateFlags(Bytes{0x00, 0x44, 0x01}),
            (PowerStateFlags{false, std::nullopt, true}));
  // Level field 1 (bit 7 only) is "not low"; the flags byte 0 is never read.
  EXPECT_EQ(SessionParsers::powerStateFlags(Bytes{0xFF, 0x80, 0x00}),
            (PowerStateFlags{std::nullopt, false, false}));
  EXPECT_EQ(SessionParsers::powerStateFlags(Bytes{0x00, 0x22}), std::nullopt);
}

// IEEE 754 reserves exponent 31 for infinity and NaN; here it scales like the others. 0x7C00 is
// 2^(31-15) = 65536, and 0x7FFF is 65536 * 2047/1024 = 131008.
TEST(SessionParsersTest, HalfFloatTreatsExponent31AsOrdinaryAndSubnormalsExactly) {
  EXPECT_EQ(SessionParsers::decodeHalfFloat(0x3C00), 1.0f);
  EXPECT_EQ(SessionParsers::decodeHalfFloat(0xC000), -2.0f);
  EXPECT_EQ(SessionParsers::decodeHalfFloat(0x7C00), 65536.0f);
  EXPECT_EQ(SessionParsers::decodeHalfFloat(0x7FFF), 131008.0f);
  EXPECT_EQ(SessionParsers::decodeHalfFloat(0xFC00), -65536.0f);
  EXPECT_EQ(SessionParsers::decodeHalfFloat(0x0001), 0x1p-24f);
  EXPECT_EQ(SessionParsers::decodeHalfFloat(0x03FF), 1023.0f * 0x1p-24f);
  const float negativeZero = SessionParsers::decodeHalfFloat(0x8000);
  // Compared as bits because -0.0f == 0.0f would hide a lost sign.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(negativeZero), 0x80000000u);
  // The loop variable is wider than 16 bits; a 16-bit one would wrap to 0 after 0xFFFF and never
  // end.
  for (std::uint32_t h = 0; h <= 0xFFFF; ++h) {
    const float v = SessionParsers::decodeHalfFloat(static_cast<std::uint16_t>(h));
    ASSERT_TRUE(std::isfinite(v)) << "code " << h;
  }
}

// Energy bytes 1-2 and 3-4 are little-endian half floats: 0x3C00 is 1.0 and 0xC000 is -2.0. The
// charge is the fourth level byte, 0x57 = 87, and the health figure the second health byte, 0x64 =
// 100. When either is missing or short, just that figure is absent; short energy data voids the
// whole gauge.
TEST(SessionParsersTest, BatteryGaugeNeedsFiveEnergyBytesAndTakesOptionalFigures) {
  const Bytes energy = {0x00, 0x00, 0x3C, 0x00, 0xC0};
  const Bytes levelWithCharge = {0x00, 0x00, 0x00, 0x57};
  const Bytes levelWithoutCharge = {0x00, 0x00, 0x00};
  const Bytes health = {0x00, 0x64};
  const Bytes healthTooShort = {0x00};

  EXPECT_EQ(SessionParsers::batteryGauge(energy, levelWithCharge, health),
            internal::makeBatteryGauge(1.0f, -2.0f, 100.0f, 87.0f));
  EXPECT_EQ(SessionParsers::batteryGauge(energy, levelWithoutCharge, healthTooShort),
            internal::makeBatteryGauge(1.0f, -2.0f, std::nullopt, std::nullopt));
  EXPECT_EQ(SessionParsers::batteryGauge(energy, std::nullopt, std::nullopt),
            internal::makeBatteryGauge(1.0f, -2.0f, std::nullopt, std::nullopt));
  const Bytes fourEnergyBytes = {0x00, 0x00, 0x3C, 0x00};
  EXPECT_EQ(SessionParsers::batteryGauge(fourEnergyBytes, levelWithCharge, health), std::nullopt);
  const Bytes voltageAtExponent31 = {0x00, 0x00, 0x7C, 0x01, 0x00};
  EXPECT_EQ(SessionParsers::batteryGauge(voltageAtExponent31, std::nullopt, std::nullopt),
            internal::makeBatteryGauge(65536.0f, 0x1p-24f, std::nullopt, std::nullopt));
}

// An empty value on either side gives no settings at all, not a half-filled result with a default.
TEST(SessionParsersTest, ChargingSettingsNeedBothValuesAndLiftZeroMinutesToOne) {
  EXPECT_EQ(SessionParsers::chargingSettings(Bytes{0x02}, Bytes{0x00}), ChargingSettings(true, 1));
  EXPECT_EQ(SessionParsers::chargingSettings(Bytes{0x00}, Bytes{0xFF}),
            ChargingSettings(false, 255));
  EXPECT_EQ(SessionParsers::chargingSettings(Bytes{}, Bytes{0x1E}), std::nullopt);
  EXPECT_EQ(SessionParsers::chargingSettings(Bytes{0x01}, Bytes{}), std::nullopt);
}

TEST(SessionParsersTest, StatusIsLooksAtTheFirstByteOnly) {
  EXPECT_TRUE(SessionParsers::statusIs(Bytes{2, 3}, 2));
  EXPECT_FALSE(SessionParsers::statusIs(Bytes{3, 2}, 2));
  EXPECT_FALSE(SessionParsers::statusIs(Bytes{}, 2));
}

}  // namespace
}  // namespace moxell
