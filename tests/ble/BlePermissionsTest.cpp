/*
 * Checks how BlePermissions turns the process-wide Bluetooth authorisation into a yes or no and an
 * optional error, and which Info.plist key it asks for. The tests set the authorisation directly
 * and read it back through BlePermissions.
 */
#include "ble/BlePermissions.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace moxell {
namespace {

using bluetooth::Authorization;

// Restores the process-wide authorisation the test changed.
class BlePermissionsTest : public ::testing::Test {
 protected:
  // Runs after a failed expectation too, so a denied state cannot leak into later tests of the
  // same process.
  void TearDown() override { bluetooth::setApplicationAuthorization(Authorization::notDetermined); }
};

TEST_F(BlePermissionsTest, OnlyRestrictedAndDeniedAreAMissingPermission) {
  struct Case {
    Authorization authorization;
    bool authorized;
  };
  // An undetermined authorisation counts as authorised, since the user has not refused anything
  // yet.
  constexpr Case kCases[] = {
      {Authorization::notDetermined, true},
      {Authorization::restricted, false},
      {Authorization::denied, false},
      {Authorization::allowedAlways, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.authorization));
    bluetooth::setApplicationAuthorization(c.authorization);
    EXPECT_EQ(BlePermissions::authorization(), c.authorization);
    EXPECT_EQ(BlePermissions::isAuthorized(), c.authorized);
    const std::optional<MoxellError> expected =
        c.authorized ? std::nullopt : std::optional(MoxellError::missingPermission());
    EXPECT_EQ(BlePermissions::authorizationError(), expected);
  }
}

TEST_F(BlePermissionsTest, EveryAccessReadsTheCurrentAuthorisation) {
  // Two opposite values in one test: an answer remembered from the first call would fail the
  // second expectation.
  bluetooth::setApplicationAuthorization(Authorization::denied);
  EXPECT_FALSE(BlePermissions::isAuthorized());
  bluetooth::setApplicationAuthorization(Authorization::allowedAlways);
  EXPECT_TRUE(BlePermissions::isAuthorized());
}

TEST_F(BlePermissionsTest, RequiredKeyIsTheAlwaysUsageDescription) {
  EXPECT_EQ(BlePermissions::requiredInfoPlistKeys(),
            (std::vector<std::string>{"NSBluetoothAlwaysUsageDescription"}));
}

}  // namespace
}  // namespace moxell
