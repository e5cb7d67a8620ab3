/*
 * Pins the text of the ChannelUnit constants through a table that one test walks, and checks the
 * value of adcPrecisionBits.
 */
#include "protocol/ChannelUnit.h"

#include <gtest/gtest.h>

#include <string_view>

#include "protocol/AdcPrecisionBits.h"

namespace moxell {
namespace {

struct UnitText {
  const char* name;
  std::string_view value;
  std::string_view expected;
};

// A constant's name and its text can differ, as with kiloohms and "kOhm", so the expected literal
// is written out in every row.
constexpr UnitText kUnits[] = {
    {"microvolts", ChannelUnit::microvolts, "microvolts"},
    {"kiloohms", ChannelUnit::kiloohms, "kOhm"},
    {"metersPerSecondSquared", ChannelUnit::metersPerSecondSquared, "m/s2"},
    {"degreesPerSecond", ChannelUnit::degreesPerSecond, "deg/s"},
    {"value", ChannelUnit::value, "value"},
    {"percent", ChannelUnit::percent, "pct"},
};

TEST(ChannelUnitTest, TextsAreTheStreamDescriptionsUnitNames) {
  for (const UnitText& u : kUnits) {
    SCOPED_TRACE(u.name);
    EXPECT_EQ(u.value, u.expected);
  }
}

TEST(ChannelUnitTest, ConverterResolutionIsTwentyFourBits) { EXPECT_EQ(adcPrecisionBits, 24); }

}  // namespace
}  // namespace moxell
