// The transport's adapter state and scanning, on the simulated radio.

#include "ble/CoreBluetoothTransport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/ble/RadioFixture.h"

namespace moxell {
namespace {

using bluetooth::ManagerState;
using testing::Collected;

constexpr std::uint64_t kSecondNs = 1'000'000'000;

std::vector<std::string> namesOf(const std::vector<DiscoveredDevice>& devices) {
  std::vector<std::string> names;
  for (const DiscoveredDevice& d : devices) names.push_back(d.name());
  return names;
}

class CoreBluetoothTransportTest : public testing::RadioFixture {
 protected:
  // One headset advertising every 100 ms as "MX PIKO 0001".
  std::string piko = host(sim::HeadsetModel::create(DeviceModel::piko));
};

TEST_F(CoreBluetoothTransportTest, EveryStateReportIsPublishedAndOnlyPoweredOnIsOn) {
  Collected<bool> states(runtime, transport()->bluetoothState());
  runtime.runUntilIdle();
  radio->setState(ManagerState::poweredOn);
  runtime.runUntilIdle();
  radio->setState(ManagerState::resetting);
  runtime.runUntilIdle();
  radio->setState(ManagerState::unauthorized);
  runtime.runUntilIdle();
  // The value at subscription (false until the first report), the manager's first report, then one
  // value per report, equal ones included.
  EXPECT_EQ(states.items(), (std::vector<bool>{false, true, true, false, false}));
}

TEST_F(CoreBluetoothTransportTest, DiscoveredHeadsetCarriesItsIdNameModelAndSignalStrength) {
  Collected<DiscoveredDevice> scan(runtime, transport()->scan());
  runtime.advanceBy(kSecondNs / 2);
  ASSERT_FALSE(scan.items().empty());
  const DiscoveredDevice& d = scan.items().front();
  EXPECT_EQ(d.id(), DeviceId(piko));
  EXPECT_EQ(d.name(), "MX PIKO 0001");
  EXPECT_EQ(d.model(), DeviceModel::piko);
  EXPECT_EQ(d.rssi(), -60);
  // Every advertisement is delivered, repeats included.
  EXPECT_GE(scan.items().size(), 4u);
}

TEST_F(CoreBluetoothTransportTest, ScanMadeWhileOffStartsAtThePoweredOnReport) {
  radio->setState(ManagerState::poweredOff);
  Collected<DiscoveredDevice> scan(runtime, transport()->scan());
  runtime.advanceBy(kSecondNs);
  EXPECT_TRUE(scan.items().empty());
  EXPECT_FALSE(central->isScanning());

  radio->setState(ManagerState::poweredOn);
  runtime.advanceBy(kSecondNs / 2);
  EXPECT_TRUE(central->isScanning());
  EXPECT_FALSE(scan.items().empty());
}

TEST_F(CoreBluetoothTransportTest, ScanningRunsWhileAnyStreamLives) {
  Collected<DiscoveredDevice> first(runtime, transport()->scan());
  Collected<DiscoveredDevice> second(runtime, transport()->scan());
  runtime.advanceBy(kSecondNs / 2);
  EXPECT_EQ(namesOf(first.items()), namesOf(second.items()));
  EXPECT_FALSE(first.items().empty());

  first.stop();
  runtime.advanceBy(kSecondNs / 2);
  EXPECT_TRUE(central->isScanning());
  EXPECT_GT(second.items().size(), first.items().size());

  second.stop();
  runtime.runUntilIdle();
  EXPECT_FALSE(central->isScanning());
}

TEST_F(CoreBluetoothTransportTest, StreamMadeAsTheLastOneEndsKeepsTheScanRunning) {
  Collected<DiscoveredDevice> first(runtime, transport()->scan());
  runtime.advanceBy(kSecondNs / 2);
  // The end queues a stop and the new stream a start before either block runs.
  first.stop();
  Collected<DiscoveredDevice> next(runtime, transport()->scan());
  runtime.advanceBy(kSecondNs / 2);
  EXPECT_TRUE(central->isScanning());
  EXPECT_FALSE(next.items().empty());
}

TEST_F(CoreBluetoothTransportTest, PoweredOnReportWhileScanningLeavesTheScanAlone) {
  Collected<DiscoveredDevice> scan(runtime, transport()->scan());
  runtime.advanceBy(kSecondNs / 2);
  const std::size_t before = scan.items().size();
  radio->setState(ManagerState::poweredOn);
  runtime.advanceBy(kSecondNs / 2);
  EXPECT_TRUE(central->isScanning());
  EXPECT_GT(scan.items().size(), before);
}

// Names: the advertised local name first, else the peripheral's own name; a name that yields no
// model, or no name at all, is no headset.
class ScanNamesTest : public testing::RadioFixture {};

TEST_F(ScanNamesTest, LocalNameWinsOverThePeripheralNameAndEitherNamesTheModel) {
  sim::SimulatedCentral::Advertising localAndOwn;
  localAndOwn.localName = "MX PIKO 0007";
  localAndOwn.peripheralName = "MX ZENTA 0001";
  radio->host(sim::HeadsetModel::create(DeviceModel::piko, 7), localAndOwn);
  sim::SimulatedCentral::Advertising ownOnly;
  ownOnly.peripheralName = "MX ZENTA 0002";
  radio->host(sim::HeadsetModel::create(DeviceModel::zenta, 2), ownOnly);
  sim::SimulatedCentral::Advertising noName;
  radio->host(sim::HeadsetModel::create(DeviceModel::terzo, 3), noName);
  sim::SimulatedCentral::Advertising noModel;
  noModel.localName = "Heart Rate Strap";
  radio->host(sim::HeadsetModel::create(DeviceModel::grando, 4), noModel);

  Collected<DiscoveredDevice> scan(runtime, transport()->scan());
  runtime.advanceBy(50'000'000);  // each headset's first advertisement, none repeated yet
  ASSERT_EQ(scan.items().size(), 2u);
  EXPECT_EQ(scan.items()[0].name(), "MX PIKO 0007");
  EXPECT_EQ(scan.items()[0].model(), DeviceModel::piko);
  EXPECT_EQ(scan.items()[1].name(), "MX ZENTA 0002");
  EXPECT_EQ(scan.items()[1].model(), DeviceModel::zenta);
}

}  // namespace
}  // namespace moxell
