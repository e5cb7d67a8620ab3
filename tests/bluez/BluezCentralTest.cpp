// The BlueZ central through D-Bus, against the test daemon on a private bus.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/bluetooth/Authorization.h"
#include "protocol/DeviceModel.h"
#include "protocol/GattUuids.h"
#include "tests/bluez/support/BluezFixture.h"

namespace moxell::testing {
namespace {

using bluetooth::RequestId;

const std::string battery(GattUuids::batteryLevelCharacteristic);
const std::string batteryShort = "00002A19";

class BluezCentralTest : public BluezFixture {};

TEST_F(BluezCentralTest, FindsTheFirstAdapterPoweredOnAndAllowed) {
  makeCentral();
  EXPECT_EQ(log->lines(), std::vector<std::string>{"state 5"});
  EXPECT_EQ(central->authorization(), bluetooth::Authorization::allowedAlways);
}

TEST_F(BluezCentralTest, AnAdapterNamedButAbsentIsUnsupported) {
  makeCentral("hci0");
  EXPECT_EQ(log->lines(), std::vector<std::string>{"state 2"});
}

TEST_F(BluezCentralTest, PowerOffAndTheDaemonLeavingAreReported) {
  makeCentral();
  daemon->setPowered(false);
  ASSERT_TRUE(log->waitFor("state 4"));
  daemon->setPowered(true);
  ASSERT_TRUE(log->waitFor("state 5", std::chrono::seconds(5)));
  log->clear();
  daemon->leaveBus();
  ASSERT_TRUE(log->waitFor("state 1"));
  EXPECT_EQ(central->state(), bluetooth::ManagerState::resetting);
}

TEST_F(BluezCentralTest, ScansLowEnergyWithDuplicatesAndSkipsMalformedDevices) {
  daemon->host(sim::HeadsetModel::create(DeviceModel::piko), "AA:00:00:00:00:01", false, /*malformed=*/true);
  daemon->host(sim::HeadsetModel::create(DeviceModel::piko, 2), "AA:00:00:00:00:02");
  makeCentral();
  auto peripheral = discover("MX PIKO 0002");
  ASSERT_NE(peripheral, nullptr);
  EXPECT_EQ(peripheral->identifier().toString(), "424C5545-5A00-4000-8000-AA0000000002");
  EXPECT_EQ(daemon->discoveryFilter(), (std::vector<std::string>{"DuplicateData=true", "Transport=le"}));
  for (const std::string& line : log->linesStartingWith("discover ")) {
    EXPECT_TRUE(line == "discover MX PIKO 0002 -60" || line == "discover MX PIKO 0002 -61") << line;
  }
  EXPECT_FALSE(central->isScanning());
}

}  // namespace
}  // namespace moxell::testing
