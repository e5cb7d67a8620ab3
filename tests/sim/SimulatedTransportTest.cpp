// SimulatedTransport on the simulated runtime: scanning, the Bluetooth state, connecting and
// its faults.

#include "sim/SimulatedTransport.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/support/Error.h"
#include "platform/async/BlockOn.h"
#include "platform/async/SimulatedRuntime.h"
#include "platform/async/TaskHandle.h"
#include "protocol/GattUuids.h"

namespace moxell::sim {
namespace {

using async::SimulatedRuntime;
// The runtime's clock counts nanoseconds, so delays and expected times in these tests are
// multiples of this and pass in simulated time.
constexpr std::uint64_t kSecond = 1'000'000'000;

// One scan result as comparable text: identifier, name, model, RSSI.
std::string describe(const DiscoveredDevice& d) {
  // For the fixture's headset the text is its identifier followed by "MX PIKO 0001 PIKO -60", so
  // one string comparison checks all four fields.
  return d.id().value() + " " + d.name() + " " + std::string(d.model().rawValue()) + " " +
         std::to_string(d.rssi());
}

// Takes the stream by value so that the coroutine frame owns it; a reference to the caller's
// temporary would dangle once the task suspends. It returns after count results without asking for
// another, so an open-ended scan can still finish.
async::Task<std::vector<std::string>> firstScanResults(async::AsyncStream<DiscoveredDevice> stream,
                                                       std::size_t count) {
  std::vector<std::string> seen;
  while (seen.size() < count) {
    std::optional<DiscoveredDevice> device = co_await stream.next();
    // A stream that ends early gives a shorter list, which then fails the caller's comparison.
    if (!device) break;
    seen.push_back(describe(*device));
  }
  co_return seen;
}

async::Task<std::vector<bool>> firstStates(async::AsyncStream<bool> stream, std::size_t count) {
  std::vector<bool> seen;
  while (seen.size() < count) {
    std::optional<bool> on = co_await stream.next();
    // Tests for the end of the stream, not for the value: a reported "off" is an optional holding
    // false and is kept.
    if (!on) break;
    seen.push_back(*on);
  }
  co_return seen;
}

// Waits for the task and turns its outcome into text. Only Error is caught, so an exception of an
// unrelated type still escapes and fails the test.
template <class T>
std::string failureOf(async::TaskHandle<T>& handle) {
  try {
    handle.wait();
  } catch (const Error& e) {
    return e.description();
  }
  return "no error";
}

class SimulatedTransportTest : public ::testing::Test {
 protected:
  // Declaration order matters: the transport is built on sim, and pikoId reads piko, so each
  // member must follow the one it uses. Destruction runs in reverse, so sim outlives the others.
  SimulatedRuntime sim{3};
  std::shared_ptr<SimulatedTransport> transport = SimulatedTransport::create(sim);
  std::shared_ptr<HeadsetModel> piko = transport->addHeadset(HeadsetModel::create(DeviceModel::piko));
  DeviceId pikoId{piko->identifier()};
};

TEST_F(SimulatedTransportTest, ScanGivesHostedHeadsetsThenAddedOnesAndSkipsUnrecognisedNames) {
  HeadsetSettings unnamed = HeadsetSettings::defaults(DeviceModel::terzo, 2);
  unnamed.advertisedName = "Other headset";
  auto scan = async::spawn(sim, firstScanResults(transport->scan(), 2));
  // Lets the scan take the hosted headset and wait for its second result before more headsets are
  // added.
  sim.runUntilIdle();
  // Added ahead of zenta on purpose: if it were advertised, it would take the second of the two
  // slots and the comparison would fail.
  transport->addHeadset(HeadsetModel::create(unnamed));
  auto zenta = transport->addHeadset(HeadsetModel::create(DeviceHardware::zentaV3, 3));
  EXPECT_EQ(scan.wait(), (std::vector<std::string>{piko->identifier() + " MX PIKO 0001 PIKO -60",
                                                   zenta->identifier() + " MX ZENTA 0003 ZENTA -60"}));
}

TEST_F(SimulatedTransportTest, NothingIsAdvertisedWhileBluetoothIsOffAndAllAgainWhenItComesOn) {
  transport->setBluetoothOn(false);
  auto scan = async::spawn(sim, firstScanResults(transport->scan(), 1));
  transport->advertise();
  // Runs all work that is ready, so the check that the scan is still waiting means something.
  sim.runUntilIdle();
  EXPECT_FALSE(scan.isDone());
  transport->setBluetoothOn(true);
  EXPECT_EQ(scan.wait(), std::vector<std::string>{piko->identifier() + " MX PIKO 0001 PIKO -60"});
}

TEST_F(SimulatedTransportTest, BluetoothStateGivesTheCurrentStateThenEveryChange) {
  auto states = async::spawn(sim, firstStates(transport->bluetoothState(), 3));
  sim.runUntilIdle();
  transport->setBluetoothOn(false);
  transport->setBluetoothOn(true);
  EXPECT_EQ(states.wait(), (std::vector<bool>{true, false, true}));
}

TEST_F(SimulatedTransportTest, ConnectGivesAConnectedConnectionToTheHeadsetAfterTheSetup) {
  transport->setConnectDelayNs(kSecond);
  transport->setConnectionSetup([](SimulatedConnection& c) { c.setMtuAnswer(185); });
  std::shared_ptr<GattConnection> connection = async::blockOn(sim, transport->connect(pikoId));
  // The connect delay is the only simulated time that passes, hence the exact comparison.
  EXPECT_EQ(sim.nowNs(), SimulatedRuntime::kStartNs + kSecond);
  EXPECT_EQ(connection->id(), pikoId);
  EXPECT_TRUE(connection->connected()->value());
  for (std::string_view required : {GattUuids::streamControlCharacteristic,
                                    GattUuids::channelsConfigCharacteristic,
                                    GattUuids::streamDataCharacteristic}) {
    EXPECT_TRUE(connection->has(required)) << required;
  }
  // Asking for 512 gives 185, the answer set by the setup callback, which shows that the callback
  // ran on this very connection.
  EXPECT_EQ(async::blockOn(sim, connection->requestMtu(512)), 185);
  EXPECT_EQ(transport->lastConnection(pikoId), connection);
  EXPECT_TRUE(piko->linkAttached());
}

TEST_F(SimulatedTransportTest, ConnectRefusesWhileOffAndForUnknownHeadsetsAndFailsOnPowerOff) {
  auto unknown = async::spawn(sim, transport->connect(DeviceId("not hosted")));
  EXPECT_EQ(failureOf(unknown), "notConnected");

  transport->setConnectDelayNs(kSecond);
  auto connecting = async::spawn(sim, transport->connect(pikoId));
  // Brings the attempt into its one-second delay without completing it, so the power-off hits a
  // connect in progress.
  sim.runUntilIdle();
  transport->setBluetoothOn(false);
  EXPECT_EQ(failureOf(connecting), "disconnected(reason: \"bluetooth powered off\")");
  EXPECT_TRUE(transport->connections(pikoId).empty());

  // Bluetooth is still off here, so a new attempt is refused with a different error from the
  // interrupted one.
  auto off = async::spawn(sim, transport->connect(pikoId));
  EXPECT_EQ(failureOf(off), "bluetoothOff");
}

TEST_F(SimulatedTransportTest, ConnectFaultsFailNeverAnswerOrDropPerOccurrence) {
  using Fault = SimulatedTransport::Fault;
  // Occurrences count across connects to this headset: the plain match takes the first, at(2) and
  // at(3) the next two, and the fourth goes through.
  const FaultMatch connects = FaultMatch::on(OperationKind::connect, piko->identifier());
  transport->addConnectFault(Fault::fail(connects, MoxellError::timeout("connect"), 15 * kSecond));
  transport->addConnectFault(Fault::noAnswer(connects.at(2)));
  transport->addConnectFault(Fault::dropLink(connects.at(3), LinkDrop::beforeDelivery, "connect failed"));

  auto first = async::spawn(sim, transport->connect(pikoId));
  EXPECT_EQ(failureOf(first), "timeout(operation: \"connect\")");
  EXPECT_EQ(sim.nowNs(), SimulatedRuntime::kStartNs + 15 * kSecond);
  auto second = async::spawn(sim, transport->connect(pikoId));
  // Advances the clock by hand, because waiting on a connect that never answers could not finish.
  sim.advanceBy(60 * kSecond);
  EXPECT_FALSE(second.isDone());
  auto third = async::spawn(sim, transport->connect(pikoId));
  EXPECT_EQ(failureOf(third), "disconnected(reason: \"connect failed\")");
  EXPECT_TRUE(transport->connections(pikoId).empty());
  auto fourth = async::spawn(sim, transport->connect(pikoId));
  EXPECT_EQ(failureOf(fourth), "no error");
}

TEST_F(SimulatedTransportTest, ANewConnectionUnlessToldOtherwiseAndPowerOffDropTheLinksStillUp) {
  auto first = async::blockOn(sim, transport->connect(pikoId));
  auto second = async::blockOn(sim, transport->connect(pikoId));
  EXPECT_FALSE(first->connected()->value());
  EXPECT_TRUE(second->connected()->value());
  // A dropped connection stays in the list, so the count covers both.
  EXPECT_EQ(transport->connections(pikoId).size(), 2u);

  transport->setDropsEarlierLink(false);
  auto overlapping = async::blockOn(sim, transport->connect(pikoId));
  EXPECT_TRUE(second->connected()->value());
  EXPECT_TRUE(overlapping->connected()->value());
  // Closes the older of the two overlapping links.
  async::blockOn(sim, second->disconnect());
  EXPECT_TRUE(piko->linkAttached());  // the newer connection's link stays attached

  auto terzo = transport->addHeadset(HeadsetModel::create(DeviceModel::terzo));
  auto third = async::blockOn(sim, transport->connect(DeviceId(terzo->identifier())));
  // The two links still up belong to different headsets, so this checks that power-off reaches
  // beyond one headset.
  transport->setBluetoothOn(false);
  EXPECT_FALSE(overlapping->connected()->value());
  EXPECT_FALSE(third->connected()->value());
  auto read = async::spawn(sim, third->read(std::string(GattUuids::batteryLevelCharacteristic)));
  // An operation on an existing connection reports the lost link, whereas a new connect while off
  // reports "bluetoothOff".
  EXPECT_EQ(failureOf(read), "notConnected");
}

}  // namespace
}  // namespace moxell::sim
