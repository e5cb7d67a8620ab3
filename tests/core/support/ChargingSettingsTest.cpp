/*
 * Pins the accepted range of idlePowerOffMinutes, both ends included, and equality over both
 * fields; a value outside the range ends the process instead of being clamped.
 */
#include "core/support/ChargingSettings.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace moxell {
namespace {

TEST(ChargingSettingsTest, AcceptsOneTo255Minutes) {
  for (const std::int64_t minutes : {1, 30, 255}) {
    SCOPED_TRACE(minutes);
    const ChargingSettings s{true, minutes};
    EXPECT_EQ(s.idlePowerOffMinutes(), minutes);
    EXPECT_TRUE(s.stayOnWhileCharging());
  }
  EXPECT_EQ((ChargingSettings{true, 30}), (ChargingSettings{true, 30}));
  EXPECT_NE((ChargingSettings{true, 30}), (ChargingSettings{false, 30}));
  EXPECT_NE((ChargingSettings{true, 30}), (ChargingSettings{true, 31}));
}

TEST(ChargingSettingsDeathTest, MinutesOutsideOneTo255StopTheProgram) {
  // Runs the dying statement in a freshly started test program, not in a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // 0 and 256 are the nearest values outside the range.
  for (const std::int64_t minutes : {0, 256, -1}) {
    SCOPED_TRACE(minutes);
    EXPECT_DEATH(ChargingSettings(false, minutes), "idlePowerOffMinutes");
  }
}

}  // namespace
}  // namespace moxell
