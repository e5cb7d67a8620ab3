/*
 * Checks that BatteryGauge equality compares its figures as numbers, not as bit patterns, and that
 * an absent optional figure differs from a present one.
 */
#include "core/support/BatteryGauge.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

namespace moxell {
namespace {

TEST(BatteryGaugeTest, EqualityComparesFloatsAsNumbers) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const BatteryGauge base = internal::makeBatteryGauge(3900.0f, -12.5f, 97.0f, std::nullopt);
  struct Case {
    const char* name;
    BatteryGauge a;
    BatteryGauge b;
    bool equal;
  };
  // In the last case the voltages differ in their sign bit alone, so a bytewise comparison would
  // call them unequal.
  const Case cases[] = {
      {"same figures", base, internal::makeBatteryGauge(3900.0f, -12.5f, 97.0f, std::nullopt),
       true},
      {"charge level present", base, internal::makeBatteryGauge(3900.0f, -12.5f, 97.0f, 50.0f),
       false},
      {"health absent", base,
       internal::makeBatteryGauge(3900.0f, -12.5f, std::nullopt, std::nullopt), false},
      {"zero and negative zero are the same number",
       internal::makeBatteryGauge(0.0f, 0.0f, std::nullopt, std::nullopt),
       internal::makeBatteryGauge(-0.0f, 0.0f, std::nullopt, std::nullopt), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a == c.b, c.equal);
  }
  // NaN equals nothing, itself included, so even an exact copy compares unequal.
  const BatteryGauge nanVoltage = internal::makeBatteryGauge(nan, 1.0f, std::nullopt, std::nullopt);
  const BatteryGauge copy = nanVoltage;
  EXPECT_FALSE(nanVoltage == copy);
  const BatteryGauge nanHealth = internal::makeBatteryGauge(1.0f, 1.0f, nan, std::nullopt);
  // Comparing an object with itself rules out a shortcut that answers true for equal addresses.
  EXPECT_FALSE(nanHealth == nanHealth);
}

}  // namespace
}  // namespace moxell
