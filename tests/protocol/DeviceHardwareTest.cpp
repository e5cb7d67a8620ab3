/*
 * Checks the properties of the DeviceHardware revisions and the ways a revision is found from
 * text. A table holds the expected values per revision and also fixes the order of allCases. The
 * lookups go from strict to lenient: fromRawValue wants the exact text, fromModelNumber parses a
 * decimal number with some tolerance, and fromDeviceInfo adds a hardware version that can refine
 * the result. The remaining tests cover which models a revision carries, the default revision per
 * model and the scaling of motion readings.
 */
#include "protocol/DeviceHardware.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace moxell {
namespace {

struct HardwareRow {
  DeviceHardware hardware;
  std::string_view raw;
  // The number that fromModelNumber looks up. The codes skip 3, so they must not be used as
  // positions in the table.
  std::int64_t code;
  DeviceModel model;
  bool hasAccel;
  bool hasGyro;
  float accelCountsPerG;
  // In this table the size is 6 bytes per motion sensor present: 0 without sensors, 6 with the
  // accelerometer alone and 12 with the gyroscope as well.
  std::int64_t imuFooterBytes;
  // A set, so the order in which a row lists its rates does not affect the comparison.
  std::set<std::int64_t> srates;
};

// The row order matters, because the test compares it with the order of allCases. The table is
// const and not constexpr because its rows hold a std::set, which allocates.
const HardwareRow kHardware[] = {
    {DeviceHardware::pikoV2, "PIKO_V2", 0, DeviceModel::piko, true, false, 256, 6, {250, 500}},
    {DeviceHardware::terzo, "TERZO", 1, DeviceModel::terzo, true, false, 256, 6, {250, 500}},
    {DeviceHardware::grando, "GRANDO", 2, DeviceModel::grando, true, false, 256, 6, {250, 500}},
    {DeviceHardware::zenta, "ZENTA", 4, DeviceModel::zenta, false, false, 0, 0, {250, 500}},
    {DeviceHardware::zentaV2, "ZENTA_V2", 5, DeviceModel::zenta, false, false, 0, 0, {250, 500}},
    {DeviceHardware::vario, "VARIO", 6, DeviceModel::vario, true, true, 16384, 12,
     {250, 500, 1000, 2000}},
    {DeviceHardware::zentaV3, "ZENTA_V3", 7, DeviceModel::zenta, true, true, 16384, 12,
     {250, 500, 1000}},
};

TEST(DeviceHardwareTest, TableOfEachRevision) {
  std::vector<DeviceHardware> order;
  for (const HardwareRow& row : kHardware) {
    SCOPED_TRACE(row.raw);
    // Collects the revisions in row order for the comparison with allCases after the loop. A
    // revision added to the class but not to the table is caught there.
    order.push_back(row.hardware);
    EXPECT_EQ(row.hardware.rawValue(), row.raw);
    EXPECT_EQ(DeviceHardware::fromRawValue(row.raw), row.hardware);
    EXPECT_EQ(row.hardware.code(), row.code);
    EXPECT_EQ(row.hardware.model(), row.model);
    EXPECT_EQ(row.hardware.hasAccel(), row.hasAccel);
    EXPECT_EQ(row.hardware.hasGyro(), row.hasGyro);
    EXPECT_EQ(row.hardware.accelCountsPerG(), row.accelCountsPerG);
    EXPECT_EQ(row.hardware.imuFooterBytes(), row.imuFooterBytes);
    EXPECT_EQ(row.hardware.supportedSrates(), row.srates);
  }
  const auto all = DeviceHardware::allCases();
  EXPECT_EQ(std::vector<DeviceHardware>(all.begin(), all.end()), order);
  // The size reaches 7 only if no two revisions compare equal, so this exercises hash and equality
  // together. The number has to grow with the table.
  EXPECT_EQ(std::unordered_set<DeviceHardware>(all.begin(), all.end()).size(), 7u);
}

TEST(DeviceHardwareTest, FromRawValueIsExact) {
  for (std::string_view text : {"piko_v2", "PIKO", "ZENTA_V4", "VARIO ", ""}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(DeviceHardware::fromRawValue(text), std::nullopt);
  }
}

TEST(DeviceHardwareTest, CarriesOwnModelAndVarioCarriesPiko) {
  struct Case {
    DeviceHardware hardware;
    DeviceModel model;
    bool expected;
  };
  // The relation runs one way: vario carries piko, but pikoV2 does not carry vario. A shared
  // channel count or label list is therefore not enough.
  const Case cases[] = {
      {DeviceHardware::vario, DeviceModel::vario, true},
      {DeviceHardware::vario, DeviceModel::piko, true},
      {DeviceHardware::vario, DeviceModel::terzo, false},
      {DeviceHardware::pikoV2, DeviceModel::piko, true},
      {DeviceHardware::pikoV2, DeviceModel::vario, false},
      {DeviceHardware::zentaV3, DeviceModel::zenta, true},
      {DeviceHardware::zenta, DeviceModel::zenta, true},
      {DeviceHardware::grando, DeviceModel::terzo, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.hardware.rawValue()) + " carries " + std::string(c.model.rawValue()));
    EXPECT_EQ(c.hardware.carries(c.model), c.expected);
  }
}

// Zenta is the model to watch, as it has three revisions and the default is the middle one,
// zentaV2, neither the first nor the newest.
TEST(DeviceHardwareTest, LegacyDefaultOfEachModel) {
  EXPECT_EQ(DeviceHardware::legacyDefault(DeviceModel::zenta), DeviceHardware::zentaV2);
  EXPECT_EQ(DeviceHardware::legacyDefault(DeviceModel::piko), DeviceHardware::pikoV2);
  EXPECT_EQ(DeviceHardware::legacyDefault(DeviceModel::terzo), DeviceHardware::terzo);
  EXPECT_EQ(DeviceHardware::legacyDefault(DeviceModel::grando), DeviceHardware::grando);
  EXPECT_EQ(DeviceHardware::legacyDefault(DeviceModel::vario), DeviceHardware::vario);
}

TEST(DeviceHardwareTest, FromModelNumber) {
  struct Case {
    const char* trace;
    std::optional<std::string_view> text;
    std::optional<DeviceHardware> expected;
  };
  // Control characters and spaces are trimmed at both ends, then one optional sign and decimal
  // digits must fill the rest. The NUL row passes its length of 4 because a plain literal would
  // end at the first byte. The text 4294967302 is 2^32 + 6, so a parser that kept the low 32 bits
  // would wrongly return vario. 2147483647 does fit, and gives nothing because no revision has
  // that code.
  const Case cases[] = {
      {"6", "6", DeviceHardware::vario},
      {"trimmed space and line feed", " 6\n", DeviceHardware::vario},
      {"trimmed NUL and tab", std::string_view("\0\t6\x1f", 4), DeviceHardware::vario},
      {"plus sign", "+6", DeviceHardware::vario},
      {"0", "0", DeviceHardware::pikoV2},
      {"minus zero", "-0", DeviceHardware::pikoV2},
      {"7", "7", DeviceHardware::zentaV3},
      {"leading zeros", "0004", DeviceHardware::zenta},
      {"fullwidth six", "\uFF16", DeviceHardware::vario},
      {"arabic-indic six", "\u0666", DeviceHardware::vario},
      {"3 names no revision", "3", std::nullopt},
      {"8", "8", std::nullopt},
      {"-1", "-1", std::nullopt},
      {"6a", "6a", std::nullopt},
      {"inner space", "1 2", std::nullopt},
      {"empty", "", std::nullopt},
      {"only spaces", "  ", std::nullopt},
      {"lone plus", "+", std::nullopt},
      {"lone minus", "-", std::nullopt},
      {"two signs", "+-6", std::nullopt},
      {"no-break space is not trimmed", "\u00A06", std::nullopt},
      {"superscript six is no decimal digit", "\u2076", std::nullopt},
      {"digit beyond the BMP", "\U0001D7DE", std::nullopt},  // MATHEMATICAL DOUBLE-STRUCK SIX
      {"eleven nines overflow", "99999999999", std::nullopt},
      {"2^32 + 6 overflows, not wraps to 6", "4294967302", std::nullopt},
      {"just past the limit", "2147483648", std::nullopt},
      {"largest int32", "2147483647", std::nullopt},
      {"smallest int32", "-2147483648", std::nullopt},
      {"past smallest int32", "-2147483649", std::nullopt},
      {"absent", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    EXPECT_EQ(DeviceHardware::fromModelNumber(c.text), c.expected);
  }
}

TEST(DeviceHardwareTest, FromDeviceInfoRefinesZentaByHardwareVersion) {
  struct Case {
    std::optional<std::string_view> modelNumber;
    std::optional<std::string_view> hardwareVersion;
    std::optional<DeviceHardware> expected;
  };
  // The version matters for model number 4 alone, where a first component of 2 selects zentaV2 and
  // anything else, including missing or unreadable text, leaves zenta. So " 2.5.1\r\n" is trimmed
  // and read as 2, while "v2.0" and ".2" have no number before the first dot. Numbers 5, 6 and 7
  // keep their revision whatever the version says, and an unknown or absent model number gives
  // nothing.
  const Case cases[] = {
      {"4", "2.1", DeviceHardware::zentaV2},
      {"4", "2", DeviceHardware::zentaV2},
      {"4", " 2.5.1\r\n", DeviceHardware::zentaV2},
      {"4", "+2.0", DeviceHardware::zentaV2},
      {"4", "\uFF12.0", DeviceHardware::zentaV2},
      {"4", "1.9", DeviceHardware::zenta},
      {"4", "3.0", DeviceHardware::zenta},
      {"4", "v2.0", DeviceHardware::zenta},
      {"4", ".2", DeviceHardware::zenta},
      {"4", "", DeviceHardware::zenta},
      {"4", std::nullopt, DeviceHardware::zenta},
      {"5", "1.0", DeviceHardware::zentaV2},
      {"5", std::nullopt, DeviceHardware::zentaV2},
      {"7", "2.0", DeviceHardware::zentaV3},
      {"6", "2.0", DeviceHardware::vario},
      {"3", "2.0", std::nullopt},
      {std::nullopt, "2.0", std::nullopt},
  };
  for (const Case& c : cases) {
    // The placeholder keeps an absent version distinguishable in the trace from an empty one; both
    // occur with model number 4.
    SCOPED_TRACE(std::string(c.modelNumber.value_or("<absent>")) + " / " +
                 std::string(c.hardwareVersion.value_or("<absent>")));
    EXPECT_EQ(DeviceHardware::fromDeviceInfo(c.modelNumber, c.hardwareVersion), c.expected);
  }
}

TEST(DeviceHardwareTest, MotionConversions) {
  // 256 counts are 1 g on terzo, whereas vario needs 16384 for the same result, so the scale has
  // to come from the revision.
  EXPECT_EQ(DeviceHardware::terzo.accelToMetersPerSecondSquared(256.0f), 9.80665f);
  EXPECT_EQ(DeviceHardware::vario.accelToMetersPerSecondSquared(16384.0f), 9.80665f);
  // -8192 / 16384 is -0.5 g. The count scales are powers of two, so the division is exact in float
  // and EXPECT_EQ can be used without a tolerance.
  EXPECT_EQ(DeviceHardware::vario.accelToMetersPerSecondSquared(-8192.0f), -9.80665f / 2.0f);
  // Called without a revision, as one scale serves all of them: 32768 counts are 250 degrees per
  // second, so -16384 gives -125.
  EXPECT_EQ(DeviceHardware::gyroToDegreesPerSecond(32768.0f), 250.0f);
  EXPECT_EQ(DeviceHardware::gyroToDegreesPerSecond(-16384.0f), -125.0f);
  EXPECT_EQ(DeviceHardware::gyroToDegreesPerSecond(0.0f), 0.0f);
}

}  // namespace
}  // namespace moxell
