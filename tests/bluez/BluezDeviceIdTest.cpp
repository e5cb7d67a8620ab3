/*
 * Checks how a Bluetooth address and its type become a peripheral identifier: the address fills
 * the last twelve digits, and the type changes the group before them.
 */
#include "platform/bluetooth/bluez/BluezDeviceId.h"

#include <gtest/gtest.h>

namespace moxell::bluetooth::bluez {
namespace {

TEST(BluezDeviceIdTest, CarriesTheAddressAndItsType) {
  EXPECT_EQ(bluezDeviceId("AA:BB:CC:DD:EE:0F", "public")->toString(), "424C5545-5A00-4000-8000-AABBCCDDEE0F");
  // Lower case gives the same identifier, and a missing type counts as public.
  EXPECT_EQ(bluezDeviceId("aa:bb:cc:dd:ee:0f", std::nullopt)->toString(), "424C5545-5A00-4000-8000-AABBCCDDEE0F");
  // The same address as a random one is another peripheral.
  EXPECT_EQ(bluezDeviceId("AA:BB:CC:DD:EE:0F", "random")->toString(), "424C5545-5A00-4000-8001-AABBCCDDEE0F");
}

TEST(BluezDeviceIdTest, RefusesOtherAddressFormsAndTypes) {
  // The last entry has 17 characters like a proper address, so length alone cannot decide.
  for (std::string_view address : {"", "AA:BB:CC:DD:EE", "AA-BB-CC-DD-EE-FF", "AA:BB:CC:DD:EE:FG", "AABBCCDDEEFF00000"}) {
    SCOPED_TRACE(address);
    EXPECT_EQ(bluezDeviceId(address, "public"), std::nullopt);
  }
  EXPECT_EQ(bluezDeviceId("AA:BB:CC:DD:EE:FF", "le-random"), std::nullopt);
}

}  // namespace
}  // namespace moxell::bluetooth::bluez
