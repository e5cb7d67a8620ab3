// The BlueZ central through D-Bus, against the test daemon on a private bus.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include <span>
#include <string>
#include <vector>

#include "platform/bluetooth/Authorization.h"
#include "platform/bluetooth/bluez/BluezDeviceId.h"
#include "protocol/DeviceHardware.h"
#include "protocol/DeviceModel.h"
#include "protocol/GattUuids.h"
#include "tests/bluez/support/BluezFixture.h"

// sdbus-c++ 1.2 leaks its sd_bus object when a connection to a given address fails (the one
// connection attempt of ABusThatCannotBeReachedIsUnsupportedNotAHang); that library leak is not
// the kit's.
extern "C" const char* __lsan_default_suppressions() { return "leak:sd_bus_new\n"; }

namespace moxell::testing {
namespace {

using bluetooth::RequestId;
using PeripheralIdList = std::vector<bluetooth::PeripheralId>;

// Key of this characteristic in the `characteristics` map and its name in daemon faults and
// headset notifications; log lines print the same characteristic as 00002A19.
const std::string battery(GattUuids::batteryLevelCharacteristic);
const std::string batteryShort = "00002A19";

class BluezCentralTest : public BluezFixture {
 protected:
  // Whether `condition` holds within a generous time (the daemon and the central run on their
  // own threads): polled, never a measured time.
  bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 500 && !condition(); ++i) log->waitFor("never", std::chrono::milliseconds(20));
    return condition();
  }
};

TEST_F(BluezCentralTest, FindsTheFirstAdapterPoweredOnAndAllowed) {
  makeCentral();
  // Comparing the whole log, not just its last line, also shows that no other state was reported
  // on the way to 5.
  EXPECT_EQ(log->lines(), std::vector<std::string>{"state 5"});
  EXPECT_EQ(central->authorization(), bluetooth::Authorization::allowedAlways);
}

TEST_F(BluezCentralTest, AnAdapterNamedButAbsentIsUnsupported) {
  makeCentral("hci0");
  // Naming an adapter rules out falling back on another: the same daemon gives state 5 when no
  // name is passed.
  EXPECT_EQ(log->lines(), std::vector<std::string>{"state 2"});
}

TEST_F(BluezCentralTest, PowerOffAndTheDaemonLeavingAreReported) {
  makeCentral();
  daemon->setPowered(false);
  ASSERT_TRUE(log->waitFor("state 4"));
  daemon->setPowered(true);
  ASSERT_TRUE(log->waitFor("state 5", std::chrono::seconds(5)));
  // Drops the power changes, so that what follows concerns only the daemon going away.
  log->clear();
  daemon->leaveBus();
  ASSERT_TRUE(log->waitFor("state 1"));
  EXPECT_EQ(central->state(), bluetooth::ManagerState::resetting);
}

// A daemon that owns the bus name again but cannot answer for its tree yet (still starting):
// the tree is read again after a while, not left unread with the state resetting for ever.
TEST_F(BluezCentralTest, ATreeReadFailingAfterTheDaemonReturnsIsTriedAgain) {
  makeCentral();
  log->clear();
  daemon->leaveBus();
  ASSERT_TRUE(log->waitFor("state 1"));
  daemon->rejoinBus(/*failedTreeReads=*/2);
  ASSERT_TRUE(log->waitFor("state 5", std::chrono::seconds(10)));
  EXPECT_EQ(log->lines(), (std::vector<std::string>{"state 1", "state 5"}));
  EXPECT_EQ(daemon->callCount("GetManagedObjects"), 2);
}

// bluetoothd restarting owns its name before its adapter exists: unsupported meanwhile (a connect
// fails at once), then the adapter's state once it appears.
TEST_F(BluezCentralTest, ADaemonBackWithoutItsAdapterYetIsUnsupportedUntilItAppears) {
  daemon->host(sim::HeadsetModel::create(DeviceModel::piko), "AA:00:00:00:00:01");
  makeCentral();
  auto peripheral = discover("MX PIKO 0001");
  ASSERT_NE(peripheral, nullptr);
  log->clear();
  daemon->leaveBus();
  ASSERT_TRUE(log->waitFor("state 1"));
  daemon->rejoinBus(0, /*withoutAdapter=*/true);
  ASSERT_TRUE(log->waitFor("state 2"));
  const RequestId connect = RequestId::next();
  central->connect(peripheral, connect);
  ASSERT_TRUE(log->waitFor("fail " + id(connect)));
  daemon->addAdapter();
  ASSERT_TRUE(log->waitFor("state 5"));
  EXPECT_EQ(log->lines(), (std::vector<std::string>{"state 1", "state 2",
                                                    "fail " + id(connect) + " bluetooth.stack(3): not connected",
                                                    "state 5"}));
}

// A restarted daemon can take the name over at once (one NameOwnerChanged with both owners):
// the old daemon's links end with it, then the new one's tree is read.
TEST_F(BluezCentralTest, ADaemonTakingTheNameOverEndsTheOldDaemonsLinks) {
  daemon->host(sim::HeadsetModel::create(DeviceModel::piko), "AA:00:00:00:00:01");
  makeCentral();
  auto peripheral = discover("MX PIKO 0001");
  ASSERT_NE(peripheral, nullptr);
  ASSERT_FALSE(connectAndDiscover(peripheral).empty());
  log->clear();
  auto successor = BluezTestDaemon::start(bus->address(), {.replaceOwner = true});
  ASSERT_NE(successor, nullptr);
  ASSERT_TRUE(log->waitFor("state 5"));
  EXPECT_EQ(log->lines(), (std::vector<std::string>{
                              "disconnect " + id(lastConnect) + " bluetooth.stack(7): bluetooth daemon left the bus",
                              "state 1", "state 5"}));
  central.reset();
}

// Devices BlueZ forgets are forgotten too unless in use, and the rest are bounded, the least
// recently used first (rotating private addresses make new devices for hours).
class BluezDeviceMemoryTest : public BluezCentralTest {
 protected:
  void SetUp() override {
    BluezCentralTest::SetUp();
    if (HasFatalFailure()) return;
    for (int i = 1; i <= 3; ++i) {
      const std::string address = "AA:00:00:00:00:0" + std::to_string(i);
      daemon->host(sim::HeadsetModel::create(DeviceModel::piko, i), address);
      addresses.push_back(address);
      ids.push_back(*bluetooth::PeripheralId::fromString("424C5545-5A00-4000-8000-AA000000000" + std::to_string(i)));
    }
    makeCentral();
  }
  // The ids among `ids` (and `more`) the central remembers.
  std::vector<std::string> known(std::vector<bluetooth::PeripheralId> more = {}) {
    more.insert(more.begin(), ids.begin(), ids.end());
    std::vector<std::string> out;
    for (const auto& p : central->retrievePeripherals(more)) out.push_back(p->identifier().toString());
    return out;
  }
  std::shared_ptr<bluetooth::Peripheral> retrieve(std::size_t index) {
    auto found = central->retrievePeripherals(std::span(ids).subspan(index, 1));
    return found.empty() ? nullptr : found.front();
  }

  std::vector<std::string> addresses;
  std::vector<bluetooth::PeripheralId> ids;
};

TEST_F(BluezDeviceMemoryTest, BeyondTheBoundTheLeastRecentlyUsedUnheldDeviceIsForgottenUntilItAdvertises) {
  ASSERT_EQ(known(), (std::vector<std::string>{ids[0].toString(), ids[1].toString(), ids[2].toString()}));
  // Recorded in path order: the first is the least recently used, but held; the second goes.
  std::shared_ptr<bluetooth::Peripheral> first = retrieve(0);
  ASSERT_NE(first, nullptr);
  central->setMaximumDevices(2);
  EXPECT_EQ(known(), (std::vector<std::string>{ids[0].toString(), ids[2].toString()}));

  // A scan that reports none of them (so no report holds one): each advertisement of the
  // forgotten device, still in the tree, makes it remembered again.
  std::shared_ptr<bluetooth::Peripheral> third = retrieve(2);
  ASSERT_NE(third, nullptr);
  central->scanForPeripherals(std::vector{*bluetooth::Uuid::fromString("0000FFFF-0000-1000-8000-00805F9B34FB")});
  for (int i = 0; i < 250 && !daemon->isDiscovering(); ++i) log->waitFor("never", std::chrono::milliseconds(20));
  ASSERT_TRUE(daemon->isDiscovering());
  // A device added after the discovery started: once the central knows it, the adapter's
  // Discovering change (which reads the whole tree again) has been handled.
  daemon->host(sim::HeadsetModel::create(DeviceModel::piko, 4), "AA:00:00:00:00:04");
  const auto fourth = *bluetooth::PeripheralId::fromString("424C5545-5A00-4000-8000-AA0000000004");
  std::shared_ptr<bluetooth::Peripheral> held;
  for (int i = 0; i < 250 && !held; ++i) {
    auto found = central->retrievePeripherals(std::span(&fourth, 1));
    if (found.empty()) log->waitFor("never", std::chrono::milliseconds(20));
    else held = found.front();
  }
  ASSERT_NE(held, nullptr);
  central->setMaximumDevices(3);  // the first, third and fourth are held: the second goes
  EXPECT_EQ(known({fourth}), (std::vector<std::string>{ids[0].toString(), ids[2].toString(), fourth.toString()}));
  for (int i = 0; i < 250 && known().size() < 3; ++i) log->waitFor("never", std::chrono::milliseconds(20));
  EXPECT_EQ(known(), (std::vector<std::string>{ids[0].toString(), ids[1].toString(), ids[2].toString()}));
  central->stopScan();
  EXPECT_EQ(log->linesStartingWith("discover "), std::vector<std::string>{});
}

// New devices keep coming (rotating addresses): each one past the bound makes the least recently
// used unheld one forgotten.
TEST_F(BluezDeviceMemoryTest, ANewDevicePastTheBoundMakesTheLeastRecentlyUsedForgotten) {
  central->setMaximumDevices(3);
  daemon->host(sim::HeadsetModel::create(DeviceModel::piko, 4), "AA:00:00:00:00:04");
  const auto fourth = *bluetooth::PeripheralId::fromString("424C5545-5A00-4000-8000-AA0000000004");
  for (int i = 0; i < 250 && central->retrievePeripherals(std::span(&fourth, 1)).empty(); ++i) {
    log->waitFor("never", std::chrono::milliseconds(20));
  }
  EXPECT_EQ(known({fourth}), (std::vector<std::string>{ids[1].toString(), ids[2].toString(), fourth.toString()}));
}

TEST_F(BluezDeviceMemoryTest, ADeviceBluezRemovesIsForgottenUnlessHeld) {
  std::shared_ptr<bluetooth::Peripheral> held = retrieve(2);
  ASSERT_NE(held, nullptr);
  for (const std::string& address : addresses) daemon->removeDevice(address);
  // A device added after the removals: once the central knows it, it has handled them.
  daemon->host(sim::HeadsetModel::create(DeviceModel::piko, 4), "AA:00:00:00:00:04");
  const auto fourth = *bluetooth::PeripheralId::fromString("424C5545-5A00-4000-8000-AA0000000004");
  for (int i = 0; i < 250 && central->retrievePeripherals(std::span(&fourth, 1)).empty(); ++i) {
    log->waitFor("never", std::chrono::milliseconds(20));
  }
  EXPECT_EQ(known({fourth}), (std::vector<std::string>{ids[2].toString(), fourth.toString()}));
}

TEST_F(BluezCentralTest, ScansLowEnergyWithDuplicatesAndSkipsMalformedDevices) {
  // Hosted ahead of the good headset, so the tree holds a device the central must pass over
  // without giving up on the rest.
  daemon->host(sim::HeadsetModel::create(DeviceModel::piko), "AA:00:00:00:00:01", false, /*malformed=*/true);
  daemon->host(sim::HeadsetModel::create(DeviceModel::piko, 2), "AA:00:00:00:00:02");
  makeCentral();
  auto peripheral = discover("MX PIKO 0002");
  ASSERT_NE(peripheral, nullptr);
  // The last twelve digits are the hosted address without its colons, which ties the peripheral to
  // the second headset and not to the malformed one.
  EXPECT_EQ(peripheral->identifier().toString(), "424C5545-5A00-4000-8000-AA0000000002");
  EXPECT_EQ(daemon->discoveryFilter(), (std::vector<std::string>{"DuplicateData=true", "Transport=le"}));
  // The number of reports depends on timing, so each line is checked by itself. Two signal
  // strengths are accepted, and a line with another name, such as one from the malformed device,
  // fails.
  for (const std::string& line : log->linesStartingWith("discover ")) {
    EXPECT_TRUE(line == "discover MX PIKO 0002 -60" || line == "discover MX PIKO 0002 -61") << line;
  }
  EXPECT_FALSE(central->isScanning());
}

// The default is the system bus; a machine without one (a container, CI) gives "unsupported".
TEST_F(BluezCentralTest, WithoutASystemBusTheStateIsUnsupported) {
  const char* before = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  // Copied because the pointer from getenv may stop being valid once setenv changes the variable.
  // Afterwards `before` is only compared with null.
  const std::string saved = before == nullptr ? "" : before;
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket", 1);
  // No options are passed, so the bus address comes from the default, which the variable now
  // points at a missing socket.
  central = bluetooth::bluez::BluezCentral::create(log, queue);
  // Restored ahead of the ASSERT below, which would return and leave the bad address to later
  // tests in this process. A variable that was unset is unset again, not set to an empty string.
  if (before == nullptr) {
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  } else {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
  }
  ASSERT_TRUE(log->waitFor("state "));
  EXPECT_EQ(log->lines(), std::vector<std::string>{"state 2"});
  // Without a bus nothing has allowed or refused access, so the answer differs from the `denied`
  // of a bus policy.
  EXPECT_EQ(central->authorization(), bluetooth::Authorization::notDetermined);
}

TEST_F(BluezCentralTest, ABusThatCannotBeReachedIsUnsupportedNotAHang) {
  central = bluetooth::bluez::BluezCentral::create(log, queue, {.busAddress = "unix:path=/nonexistent/bus", .adapter = std::nullopt});
  ASSERT_TRUE(log->waitFor("state "));
  EXPECT_EQ(log->lines(), std::vector<std::string>{"state 2"});
  // Requests still get their answers.
  central->scanForPeripherals(std::nullopt);
  // A scan that cannot start must not leave the flag set, or a caller polling it would believe
  // that discovery is running.
  EXPECT_FALSE(central->isScanning());
}

TEST_F(BluezCentralTest, ABusPolicyRefusingBluezIsUnauthorized) {
  // GoogleTest has already run SetUp by now. The fixture is taken down and set up again with the
  // flag set in between, so that the new bus carries the refusal; the framework's own TearDown
  // then pairs with this second SetUp.
  TearDown();
  denyBluez_ = true;
  SetUp();
  makeCentral();
  EXPECT_EQ(log->lines(), std::vector<std::string>{"state 3"});
  EXPECT_EQ(central->authorization(), bluetooth::Authorization::denied);
  // The free function takes no central, yet has to agree with what this central learned from the
  // bus.
  EXPECT_EQ(bluetooth::applicationAuthorization(), bluetooth::Authorization::denied);
}

// The transport starts and stops scans from its queue and asks isScanning() in between. How far
// the central's queue has got with the calls to BlueZ when the next request comes depends on the
// machine: whatever it sent, the adapter ends not discovering (a stop refused while the start was
// pending is sent again). Each round starts and stops twice, the first round with the first start
// on its way, the second once it has reached the daemon (an advertisement was reported). A
// connect sent after the round is handled after every call the round's requests sent at once;
// then the daemon settles with no discovery start or stop under way.
TEST_F(BluezCentralTest, IsScanningFollowsEachRequestAtOnce) {
  daemon->host(sim::HeadsetModel::create(DeviceModel::piko), "AA:00:00:00:00:01");
  const std::vector<std::string> barriers{"AA:00:00:00:00:02", "AA:00:00:00:00:03"};
  for (std::size_t i = 0; i < barriers.size(); ++i) {
    daemon->host(sim::HeadsetModel::create(DeviceModel::piko, static_cast<int>(i) + 2), barriers[i]);
  }
  makeCentral();
  for (std::size_t round = 0; round < barriers.size(); ++round) {
    SCOPED_TRACE(round == 0 ? "start on its way" : "start reached the daemon");
    log->clear();
    central->scanForPeripherals(std::nullopt);
    EXPECT_TRUE(central->isScanning());
    if (round == 1) {
      ASSERT_TRUE(log->waitFor("discover MX PIKO 0001"));
    }
    central->stopScan();
    EXPECT_FALSE(central->isScanning());
    central->scanForPeripherals(std::nullopt);
    EXPECT_TRUE(central->isScanning());
    central->stopScan();
    EXPECT_FALSE(central->isScanning());

    const std::optional<bluetooth::PeripheralId> barrier = bluetooth::bluez::bluezDeviceId(barriers[round], "public");
    ASSERT_TRUE(barrier.has_value());
    const std::vector<std::shared_ptr<bluetooth::Peripheral>> known = central->retrievePeripherals(PeripheralIdList{*barrier});
    ASSERT_EQ(known.size(), 1u);
    const RequestId connect = RequestId::next();
    central->connect(known[0], connect);
    ASSERT_TRUE(log->waitFor("connect " + id(connect)));
    EXPECT_TRUE(eventually([&] { return !daemon->isDiscovering() && !daemon->isDiscoveryBusy(); }));
    EXPECT_FALSE(central->isScanning());
  }
}

// A controller slow to start and stop discovering, so that a request made meanwhile meets the
// call still completing, which bluetoothd refuses with InProgress.
class BluezSlowDiscoveryTest : public BluezCentralTest {
 protected:
  BluezSlowDiscoveryTest() { options_.discoveryDelayMs = 500; }
  void SetUp() override {
    BluezCentralTest::SetUp();
    if (HasFatalFailure()) return;
    daemon->host(sim::HeadsetModel::create(DeviceModel::piko), "AA:00:00:00:00:01");
    makeCentral();
  }
};

TEST_F(BluezSlowDiscoveryTest, AScanStartedWhileTheStopCompletesIsSentAgain) {
  central->scanForPeripherals(std::nullopt);
  ASSERT_TRUE(log->waitFor("discover MX PIKO 0001", std::chrono::seconds(10)));
  central->stopScan();
  eventually([&] { return daemon->isDiscoveryBusy(); });
  central->scanForPeripherals(std::nullopt);
  // Advertisements go on until the stop is done; a headset found after it shows a new start.
  ASSERT_TRUE(eventually([&] { return !daemon->isDiscoveryBusy(); }));
  log->clear();
  EXPECT_TRUE(log->waitFor("discover MX PIKO 0001", std::chrono::seconds(10)));
  EXPECT_TRUE(daemon->isDiscovering());
  EXPECT_TRUE(central->isScanning());
}

TEST_F(BluezSlowDiscoveryTest, AStopMadeWhileTheStartIsPendingIsSentAgain) {
  central->scanForPeripherals(std::nullopt);
  eventually([&] { return daemon->isDiscoveryBusy(); });
  central->stopScan();
  EXPECT_TRUE(eventually([&] { return daemon->callCount("StartDiscovery") == 1 && !daemon->isDiscoveryBusy(); }));
  EXPECT_TRUE(eventually([&] { return !daemon->isDiscovering() && !daemon->isDiscoveryBusy(); }));
  EXPECT_FALSE(central->isScanning());
}

// A start the adapter refuses (a controller that is busy, or powered off in between) leaves
// nothing scanning: isScanning() says so, and a later scan asks again.
TEST_F(BluezCentralTest, AStartTheAdapterRefusesEndsTheScan) {
  daemon->host(sim::HeadsetModel::create(DeviceModel::piko), "AA:00:00:00:00:01");
  makeCentral();
  daemon->addFault(BluezTestDaemon::Fault::error("StartDiscovery", "", "org.bluez.Error.Failed", "Device or resource busy"));
  central->scanForPeripherals(std::nullopt);
  EXPECT_TRUE(eventually([&] { return !central->isScanning(); }));
  EXPECT_FALSE(daemon->isDiscovering());
  central->scanForPeripherals(std::nullopt);
  EXPECT_TRUE(log->waitFor("discover MX PIKO 0001", std::chrono::seconds(10)));
  EXPECT_EQ(daemon->callCount("StartDiscovery"), 2);
}

TEST_F(BluezCentralTest, AScanForServicesReportsOnlyHeadsetsOfferingThem) {
  daemon->host(sim::HeadsetModel::create(DeviceHardware::pikoV2), "AA:00:00:00:00:01");
  // Hosted second with number 2, so its name is MX VARIO 0002 and its address ends in 02, which
  // the lookup by identifier below relies on.
  daemon->host(sim::HeadsetModel::create(DeviceHardware::vario, 2), "AA:00:00:00:00:02");
  makeCentral();
  // Only the revisions with a gyroscope offer the stream options service.
  central->scanForPeripherals(std::vector{*bluetooth::Uuid::fromString(GattUuids::streamOptionsService)});
  ASSERT_TRUE(log->waitFor("discover MX VARIO 0002"));
  const std::vector<std::string> seen = log->linesStartingWith("discover MX VARIO");
  // A few more advertisements of both go by; none of the piko is reported.
  ASSERT_TRUE(log->waitFor("never", std::chrono::milliseconds(150)) == std::nullopt);
  central->stopScan();
  EXPECT_EQ(log->linesStartingWith("discover MX PIKO"), std::vector<std::string>{});
  // The first identifier belongs to the vario just seen, the second to an address that was never
  // hosted. The unknown one is left out of the result, so two identifiers give one peripheral.
  const PeripheralIdList ids{*bluetooth::PeripheralId::fromString("424C5545-5A00-4000-8000-AA0000000002"),
                             *bluetooth::PeripheralId::fromString("424C5545-5A00-4000-8000-AA0000000009")};
  const auto known = central->retrievePeripherals(ids);
  ASSERT_EQ(known.size(), 1u);
  // The lookup hands back the peripheral that the scan reported, not a second one for the same
  // device.
  EXPECT_EQ(known[0], log->discovered());
}

// An adapter without PowerState (older daemons): Powered alone gives the state.
class BluezPoweredOnlyTest : public BluezFixture {
 protected:
  // Starts with the power off so that the test sees both values of Powered: state 4 from the first
  // reading and state 5 from the later change.
  BluezPoweredOnlyTest() : BluezFixture({.powered = false, .powerStateProperty = false}) {}
};

TEST_F(BluezPoweredOnlyTest, PoweredAloneGivesTheState) {
  makeCentral();
  daemon->setPowered(true);
  ASSERT_TRUE(log->waitFor("state 5"));
  EXPECT_EQ(log->lines(), (std::vector<std::string>{"state 4", "state 5"}));
}

// Adds a discovered but unconnected piko, so each test starts at its first connect with an empty
// log.
class BluezConnectTest : public BluezCentralTest {
 protected:
  void SetUp() override {
    BluezCentralTest::SetUp();
    // An ASSERT that fails in the base SetUp returns only from that function. Without this check
    // the code below would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    daemon->host(sim::HeadsetModel::create(DeviceModel::piko), address);
    makeCentral();
    peripheral = discover("MX PIKO 0001");
    ASSERT_NE(peripheral, nullptr);
    // Removes the state and discovery lines, since the tests compare the complete log.
    log->clear();
  }
  const std::string address = "AA:00:00:00:00:01";
  std::shared_ptr<bluetooth::Peripheral> peripheral;
};

TEST_F(BluezConnectTest, AFailedConnectIsReportedWithBluezsReason) {
  daemon->addFault(BluezTestDaemon::Fault::error("Connect", "", "org.bluez.Error.Failed", "le-connection-abort-by-local"));
  const RequestId connect = RequestId::next();
  central->connect(peripheral, connect);
  ASSERT_TRUE(log->waitFor("fail "));
  // The line holds the request's id, the error's domain and code, then the D-Bus error name and
  // its message joined by a colon, so BlueZ's own reason reaches the caller unchanged.
  EXPECT_EQ(log->lines(), std::vector<std::string>{"fail " + id(connect) +
                                                   " bluetooth.stack(10): org.bluez.Error.Failed: "
                                                   "le-connection-abort-by-local"});
}

// The link comes up and drops before Connect's reply: the connect fails at once as a link loss,
// and the success that follows is dropped.
TEST_F(BluezConnectTest, ALinkLostBeforeConnectsReplyEndsTheConnectAtOnce) {
  daemon->addFault(BluezTestDaemon::Fault::linkLost());
  const RequestId lost = RequestId::next();
  central->connect(peripheral, lost);
  ASSERT_TRUE(log->waitFor("disconnect " + id(lost)));
  // A connect after it: by its answer the first one's reply has been handled.
  const RequestId next = RequestId::next();
  central->connect(peripheral, next);
  ASSERT_TRUE(log->waitFor("connect " + id(next)));
  EXPECT_EQ(log->lines(), (std::vector<std::string>{"disconnect " + id(lost) + " bluetooth.stack(7): peripheral disconnected",
                                                    "connect " + id(next)}));
}

TEST_F(BluezConnectTest, ACancelledConnectEndsAtOnceAndItsLateSuccessIsDropped) {
  // Holds back the reply to Connect, so that both requests are still waiting when the first is
  // cancelled.
  daemon->addFault(BluezTestDaemon::Fault::late("Connect", "", 300));
  const RequestId first = RequestId::next();
  const RequestId second = RequestId::next();
  central->connect(peripheral, first);
  central->connect(peripheral, second);
  // The id picks which request to end. Cancelling by peripheral alone would take the second
  // connect down too.
  central->cancelPeripheralConnection(peripheral, first);
  ASSERT_TRUE(log->waitFor("disconnect "));
  // The other connect goes on and gets the link.
  ASSERT_TRUE(log->waitFor("connect " + id(second)));
  // The "-" stands for no error: a cancel the caller asked for is not a failure. The late reply
  // adds no "connect" line for the first id.
  EXPECT_EQ(log->lines(), (std::vector<std::string>{"disconnect " + id(first) + " -", "connect " + id(second)}));
  // Both requests share a single D-Bus call; the second joins the attempt already under way.
  EXPECT_EQ(daemon->callCount("Connect"), 1);
}

TEST_F(BluezConnectTest, TheDaemonLeavingEndsTheLinkThenResets) {
  const RequestId connect = RequestId::next();
  central->connect(peripheral, connect);
  ASSERT_TRUE(log->waitFor("connect "));
  daemon->leaveBus();
  ASSERT_TRUE(log->waitFor("state 1"));
  // The order matters: the link's end is reported under its connect id before the manager resets,
  // so an owner hears of its lost link first.
  EXPECT_EQ(log->lines(), (std::vector<std::string>{"connect " + id(connect),
                                                    "disconnect " + id(connect) +
                                                        " bluetooth.stack(7): bluetooth daemon left the bus",
                                                    "state 1"}));
}

// bluetoothd forgets a device seen only by scanning a while after its last advertisement (30 s,
// shortened here): "scan, stop, pick later" connects it once it advertises again.
class BluezTemporaryDeviceTest : public BluezConnectTest {
 protected:
  BluezTemporaryDeviceTest() { options_.temporaryTimeoutMs = 300; }
};

TEST_F(BluezTemporaryDeviceTest, AConnectToAForgottenDeviceScansUntilItIsSeenAgain) {
  ASSERT_TRUE(eventually([&] { return !daemon->isExported(address); }));
  const RequestId connect = RequestId::next();
  central->connect(peripheral, connect);
  ASSERT_TRUE(log->waitFor("connect " + id(connect), std::chrono::seconds(10)));
  EXPECT_EQ(log->lines(), std::vector<std::string>{"connect " + id(connect)});
  EXPECT_TRUE(daemon->isConnected(address));
  EXPECT_FALSE(central->isScanning());
  // The scan made for the connect ends with it.
  EXPECT_TRUE(eventually([&] { return !daemon->isDiscovering() && !daemon->isDiscoveryBusy(); }));
}

// A forgotten headset that never comes back (out of range): the transport's time-out cancels the
// connect, which ends the search and its scan.
TEST_F(BluezTemporaryDeviceTest, ACancelEndsTheSearchForAForgottenDevice) {
  ASSERT_TRUE(eventually([&] { return !daemon->isExported(address); }));
  daemon->removeDevice(address);
  const RequestId connect = RequestId::next();
  central->connect(peripheral, connect);
  ASSERT_TRUE(eventually([&] { return daemon->isDiscovering(); }));
  central->cancelPeripheralConnection(peripheral, connect);
  ASSERT_TRUE(log->waitFor("disconnect " + id(connect)));
  EXPECT_EQ(log->lines(), std::vector<std::string>{"disconnect " + id(connect) + " -"});
  EXPECT_TRUE(eventually([&] { return !daemon->isDiscovering() && !daemon->isDiscoveryBusy(); }));
  EXPECT_EQ(daemon->callCount("Disconnect"), 0);
}

// A connected piko headset with its table discovered.
class BluezLinkTest : public BluezCentralTest {
 protected:
  // Inside the parentheses `options` is the parameter, outside it is the member of the same name.
  explicit BluezLinkTest(BluezTestDaemon::Options options = {}) : options(options) {}
  void SetUp() override {
    // BluezCentralTest has no constructor that takes options, so they are put into the fixture's
    // `options_` before its SetUp runs.
    options_ = options;
    BluezCentralTest::SetUp();
    if (HasFatalFailure()) return;
    headset = sim::HeadsetModel::create(DeviceModel::piko);
    daemon->host(headset, address);
    makeCentral();
    peripheral = discover("MX PIKO 0001");
    ASSERT_NE(peripheral, nullptr);
    // The tests below use `lastConnect` as the id of the connect that owns this link.
    characteristics = connectAndDiscover(peripheral);
    ASSERT_TRUE(characteristics.contains(battery));
    log->clear();
  }
  // The UUID must be in the discovered table: `at` throws on an unknown one instead of adding an
  // empty characteristic.
  const bluetooth::Characteristic& c(std::string_view uuid) { return characteristics.at(std::string(uuid)); }

  BluezTestDaemon::Options options;
  const std::string address = "AA:00:00:00:00:01";
  std::shared_ptr<sim::HeadsetModel> headset;
  std::shared_ptr<bluetooth::Peripheral> peripheral;
  std::map<std::string, bluetooth::Characteristic> characteristics;
};

TEST_F(BluezLinkTest, DiscoversTheHeadsetsTableWithItsProperties) {
  std::vector<std::string> services;
  for (const bluetooth::Service& service : peripheral->services()) services.push_back(service.uuid().toString());
  std::vector<std::string> expected;
  for (const sim::GattService& service : headset->services()) expected.push_back(service.uuid);
  // Compared as ordered lists, so a missing, extra or reordered service fails.
  EXPECT_EQ(services, expected);
  EXPECT_EQ(c(battery).properties(), bluetooth::CharacteristicProperties::read | bluetooth::CharacteristicProperties::notify);
  EXPECT_EQ(peripheral->name(), "MX PIKO 0001");
  EXPECT_EQ(peripheral->maximumWriteValueLength(bluetooth::WriteType::withResponse), 244u);
}

TEST_F(BluezLinkTest, WritesWithAndWithoutResponseReachTheHeadset) {
  const RequestId write = RequestId::next();
  const std::vector<std::uint8_t> config = headset->channelsConfig();
  peripheral->writeValue(c(GattUuids::channelsConfigCharacteristic), config, bluetooth::WriteType::withResponse, write);
  ASSERT_TRUE(log->waitFor("write "));
  const std::vector<std::uint8_t> packet{0x01, 0x02, 0x03};
  peripheral->writeValue(c(GattUuids::firmwareUpdatePacketCharacteristic), packet,
                         bluetooth::WriteType::withoutResponse, RequestId::next());
  const RequestId tooLong = RequestId::next();
  const std::vector<std::uint8_t> twoBytes{0x01, 0x02};
  peripheral->writeValue(c(GattUuids::outputModeCharacteristic), twoBytes, bluetooth::WriteType::withResponse, tooLong);
  ASSERT_TRUE(log->waitFor("write 6D3AF182 " + id(tooLong)));
  EXPECT_EQ(log->lines(), (std::vector<std::string>{
                              "write 3467E3A2 " + id(write) + " -",
                              "write 6D3AF182 " + id(tooLong) +
                                  " bluetooth.att(13): org.bluez.Error.InvalidArguments: Invalid Length"}));
  EXPECT_EQ(headset->lastWrite(GattUuids::firmwareUpdatePacketCharacteristic), packet);
}

TEST_F(BluezLinkTest, ErrorRepliesAreMappedAndANotConnectedRequestIsAnsweredAtOnce) {
  // The error name is a general failure; the ATT code stands only in the message text. 0x0e there
  // has to come out as `bluetooth.att(14)`.
  daemon->addFault(BluezTestDaemon::Fault::error("ReadValue", battery, "org.bluez.Error.Failed",
                                                 "Operation failed with ATT error: 0x0e"));
  const RequestId read = RequestId::next();
  peripheral->readValue(c(battery), read);
  ASSERT_TRUE(log->waitFor("value "));
  EXPECT_EQ(log->lines(), std::vector<std::string>{"value 00002A19 empty " + id(read) +
                                                   " bluetooth.att(14): org.bluez.Error.Failed: Operation failed "
                                                   "with ATT error: 0x0e"});
}

// bluetoothd names reads and writes that are not permitted alike; the message tells them apart.
TEST_F(BluezLinkTest, AReadNotPermittedIsNotTakenForAWriteNotPermitted) {
  const bluetooth::Characteristic& writeOnly = c(GattUuids::firmwareUpdatePacketCharacteristic);
  const RequestId read = RequestId::next();
  peripheral->readValue(writeOnly, read);
  ASSERT_TRUE(log->waitFor("value "));
  EXPECT_EQ(log->lines(), std::vector<std::string>{"value " + EventLog::shortUuid(writeOnly.uuid()) + " empty " + id(read) +
                                                   " bluetooth.att(2): org.bluez.Error.NotPermitted: Read not permitted"});
}

// bluetoothd fails the calls waiting at a link loss with ATT 0x0E, before or after its Connected
// false: either way the call ends with the link, never as the headset's error.
class BluezLossOrderTest : public BluezLinkTest, public ::testing::WithParamInterface<BluezTestDaemon::LossOrder> {
 protected:
  BluezLossOrderTest() : BluezLinkTest({.loss = GetParam()}) {}
};

TEST_P(BluezLossOrderTest, ALostLinkEndsTheWaitingRequestsWithoutAnswers) {
  daemon->addFault(BluezTestDaemon::Fault::late("ReadValue", battery, 2000));
  peripheral->readValue(c(battery), RequestId::next());
  ASSERT_TRUE(log->waitFor("nothing", std::chrono::milliseconds(100)) == std::nullopt);
  daemon->dropLink(address);
  ASSERT_TRUE(log->waitFor("disconnect "));
  const RequestId after = RequestId::next();
  peripheral->readValue(c(battery), after);
  ASSERT_TRUE(log->waitFor("value "));
  EXPECT_EQ(log->lines(), (std::vector<std::string>{
                              "disconnect " + id(lastConnect) + " bluetooth.stack(7): peripheral disconnected",
                              "value 00002A19 empty " + id(after) + " bluetooth.stack(3): not connected"}));
  EXPECT_EQ(peripheral->services(), std::vector<bluetooth::Service>{});
}

INSTANTIATE_TEST_SUITE_P(LossOrders, BluezLossOrderTest,
                         ::testing::Values(BluezTestDaemon::LossOrder::callsFirst,
                                           BluezTestDaemon::LossOrder::linkFirst));

TEST_F(BluezLinkTest, ACancelEndsTheLinkWithoutAnError) {
  central->cancelPeripheralConnection(peripheral, RequestId::next());  // not the link's connect: ignored
  central->cancelPeripheralConnection(peripheral, lastConnect);
  ASSERT_TRUE(log->waitFor("disconnect "));
  EXPECT_EQ(log->lines(), std::vector<std::string>{"disconnect " + id(lastConnect) + " -"});
  // bluetoothd ends the link once its disconnect timer has run.
  EXPECT_TRUE(eventually([&] { return !daemon->isConnected(address); }));
}

// A connect right after a cancel: bluetoothd would answer it at once on the link its disconnect
// timer is about to end; the connect waits for that link to go and gets a new one.
TEST_F(BluezLinkTest, AConnectAfterACancelWaitsForTheOldLinkToEnd) {
  central->cancelPeripheralConnection(peripheral, lastConnect);
  const RequestId again = RequestId::next();
  central->connect(peripheral, again);
  ASSERT_TRUE(log->waitFor("connect " + id(again), std::chrono::seconds(10)));
  EXPECT_EQ(daemon->linksMade(address), 2);
  EXPECT_TRUE(daemon->isConnected(address));
  EXPECT_EQ(log->lines(), (std::vector<std::string>{"disconnect " + id(lastConnect) + " -", "connect " + id(again)}));
}

// bluetoothd's GATT cache keeps the objects across links and announces MTU only with their
// first appearance: each link's MTU is what the daemon says once its services are resolved.
TEST_F(BluezLinkTest, EachLinksMtuGivesTheLongestWrite) {
  ASSERT_EQ(peripheral->maximumWriteValueLength(bluetooth::WriteType::withResponse), 244u);
  central->cancelPeripheralConnection(peripheral, lastConnect);
  ASSERT_TRUE(eventually([&] { return !daemon->isConnected(address); }));
  daemon->setMtu(185);
  const RequestId again = RequestId::next();
  central->connect(peripheral, again);
  ASSERT_TRUE(log->waitFor("connect " + id(again)));
  const RequestId services = RequestId::next();
  peripheral->discoverServices(std::nullopt, services);
  ASSERT_TRUE(log->waitFor("services " + id(services)));
  EXPECT_EQ(peripheral->maximumWriteValueLength(bluetooth::WriteType::withResponse), 182u);
  EXPECT_EQ(daemon->linksMade(address), 2);
}

TEST_F(BluezLinkTest, PowerOffDisconnectsBeforeTheStateReport) {
  daemon->setPowered(false);
  ASSERT_TRUE(log->waitFor("state 4"));
  // The owner of the link learns why it ended before the state changes; with the order reversed it
  // would see state 4 while still holding a link.
  EXPECT_EQ(log->lines(), (std::vector<std::string>{
                              "disconnect " + id(lastConnect) + " bluetooth.stack(7): adapter powered off", "state 4"}));
}

TEST_F(BluezLinkTest, ADeviceLeavingTheTreeIsADisconnection) {
  // Here the device itself disappears from the daemon, which has to end the link as well and gives
  // a reason of its own.
  daemon->removeDevice(address);
  ASSERT_TRUE(log->waitFor("disconnect "));
  EXPECT_EQ(log->lines(),
            std::vector<std::string>{"disconnect " + id(lastConnect) + " bluetooth.stack(7): device removed"});
}

TEST_F(BluezLinkTest, AConnectWhileConnectedMovesTheLinkToTheNewerConnect) {
  const RequestId again = RequestId::next();
  // The link is already up, so this request is answered with it and becomes its owner.
  central->connect(peripheral, again);
  ASSERT_TRUE(log->waitFor("connect "));
  central->cancelPeripheralConnection(peripheral, lastConnect);  // the older connect owns nothing now
  daemon->dropLink(address);
  ASSERT_TRUE(log->waitFor("disconnect "));
  // The loss is reported once, under the newer id. The cancel with the older id leaves no line and
  // does not end the link.
  EXPECT_EQ(log->lines(), (std::vector<std::string>{"connect " + id(again),
                                                    "disconnect " + id(again) +
                                                        " bluetooth.stack(7): peripheral disconnected"}));
}

TEST_F(BluezLinkTest, MalformedSignalsLeaveTheLinkAndItsNotificationsAlone) {
  const RequestId on = RequestId::next();
  peripheral->setNotifyValue(true, c(battery), on);
  ASSERT_TRUE(log->waitFor("notifying "));
  daemon->sendMalformedSignals(address);
  headset->setBatteryLevel(0x2A);
  ASSERT_TRUE(log->waitFor("value "));
  const RequestId read = RequestId::next();
  peripheral->readValue(c(battery), read);
  ASSERT_TRUE(log->waitFor("value 00002A19 2A " + id(read)));
  // An id of 0 marks a notification, while a read's value carries the id of its request. Exactly
  // three lines means that the malformed signals neither added a value nor swallowed the real one.
  EXPECT_EQ(log->lines(), (std::vector<std::string>{"notifying 00002A19 " + id(on) + " -", "value 00002A19 2A 0 -",
                                                    "value 00002A19 2A " + id(read) + " -"}));
}

// Reads while notifications are on: the read's Value echo, before or after its reply, is never a
// notification; the headset's own notifications all are. Notifications as Value changes (a
// characteristic without AcquireNotify), which is where the echo meets them.
class BluezEchoTest : public BluezLinkTest, public ::testing::WithParamInterface<BluezTestDaemon::EchoOrder> {
 protected:
  BluezEchoTest() : BluezLinkTest({.offerAcquireNotify = false, .echo = GetParam()}) {}
};

TEST_P(BluezEchoTest, AReadsValueEchoIsNotANotification) {
  const RequestId on = RequestId::next();
  peripheral->setNotifyValue(true, c(battery), on);
  ASSERT_TRUE(log->waitFor("notifying "));
  headset->setBatteryLevel(0x2A);
  // The notification must be in before the read starts, so that a second "2A 0" line could only
  // come from the read's echo.
  ASSERT_TRUE(log->waitFor("value 00002A19 2A 0 -"));
  const RequestId read = RequestId::next();
  peripheral->readValue(c(battery), read);
  ASSERT_TRUE(log->waitFor("value 00002A19 2A " + id(read)));
  // A new value shows that dropping the echo does not also drop the next real notification, and
  // gives an echo sent after the reply time to appear before the log is compared.
  headset->setBatteryLevel(0x2B);
  ASSERT_TRUE(log->waitFor("value 00002A19 2B 0 -"));
  EXPECT_EQ(log->lines(), (std::vector<std::string>{"notifying 00002A19 " + id(on) + " -", "value 00002A19 2A 0 -",
                                                    "value 00002A19 2A " + id(read) + " -",
                                                    "value 00002A19 2B 0 -"}));
}

// The headset notifies while a read of the same characteristic waits for its reply: the
// notification reaches the subscriber, the read's echo does not, whichever comes first.
TEST_P(BluezEchoTest, ANotificationDuringAReadIsDeliveredAndTheReadsEchoIsNot) {
  headset->setValue(battery, Bytes{0x2A});  // the level before notifications are on: never notified
  const RequestId on = RequestId::next();
  peripheral->setNotifyValue(true, c(battery), on);
  ASSERT_TRUE(log->waitFor("notifying "));
  daemon->addFault(BluezTestDaemon::Fault::held("ReadValue", battery));
  const RequestId read = RequestId::next();
  peripheral->readValue(c(battery), read);
  for (int i = 0; i < 250 && daemon->heldCount("ReadValue") == 0; ++i) log->waitFor("never", std::chrono::milliseconds(20));
  ASSERT_EQ(daemon->heldCount("ReadValue"), 1);
  headset->notify(battery, Bytes{0x99});    // sent by the daemon before the read's reply
  headset->setValue(battery, Bytes{0x2A});  // what the read, answered now, found
  daemon->release("ReadValue");
  ASSERT_TRUE(log->waitFor("value 00002A19 2A " + id(read)));
  // One echo per read: the same bytes notified afterwards are a notification.
  headset->setBatteryLevel(0x2A);
  ASSERT_TRUE(log->waitFor("value 00002A19 2A 0 -"));
  EXPECT_EQ(log->lines(), (std::vector<std::string>{"notifying 00002A19 " + id(on) + " -", "value 00002A19 99 0 -",
                                                    "value 00002A19 2A " + id(read) + " -",
                                                    "value 00002A19 2A 0 -"}));
}

INSTANTIATE_TEST_SUITE_P(EchoOrders, BluezEchoTest,
                         ::testing::Values(BluezTestDaemon::EchoOrder::beforeReply,
                                           BluezTestDaemon::EchoOrder::afterReply));

// AcquireNotify: notifications through the socket when the daemon grants it, StartNotify when it
// refuses.
class BluezAcquireTest : public BluezLinkTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The parameter decides only whether the offered AcquireNotify is then refused; the tests expect
  // the same log both ways.
  BluezAcquireTest() : BluezLinkTest({.offerAcquireNotify = true, .refuseAcquireNotify = GetParam()}) {}
};

TEST_P(BluezAcquireTest, NotificationsArriveOnceEachAndStopWhenSwitchedOff) {
  const RequestId on = RequestId::next();
  peripheral->setNotifyValue(true, c(battery), on);
  ASSERT_TRUE(log->waitFor("notifying "));
  headset->setBatteryLevel(0x2A);
  headset->setBatteryLevel(0x2B);
  ASSERT_TRUE(log->waitFor("value 00002A19 2B 0 -"));
  const RequestId off = RequestId::next();
  peripheral->setNotifyValue(false, c(battery), off);
  ASSERT_TRUE(log->waitFor("notifying 00002A19 " + id(off)));
  // Changed after notifications were confirmed off. The read then returns 2C under its own id, and
  // a "2C 0" line would mean that one still got through.
  headset->setBatteryLevel(0x2C);
  const RequestId read = RequestId::next();
  peripheral->readValue(c(battery), read);
  ASSERT_TRUE(log->waitFor("value 00002A19 2C " + id(read)));
  EXPECT_EQ(log->lines(), (std::vector<std::string>{
                              "notifying 00002A19 " + id(on) + " -", "value 00002A19 2A 0 -", "value 00002A19 2B 0 -",
                              "notifying 00002A19 " + id(off) + " -", "value 00002A19 2C " + id(read) + " -"}));
  // The socket is asked for once in both cases, and StartNotify follows only after a refusal, so a
  // granted socket never brings a second copy of each value.
  EXPECT_EQ(daemon->callCount("AcquireNotify"), 1);
  EXPECT_EQ(daemon->callCount("StartNotify"), GetParam() ? 1 : 0);
}

// A burst of notifications arrives whole and in order, through the socket or as Value changes.
// The daemon's socket sender drops what does not fit, as bluetoothd's does: every notification
// it did not drop arrives.
TEST_P(BluezAcquireTest, ABurstOfNotificationsArrivesWholeAndInOrder) {
  constexpr int kBurst = 500;
  peripheral->setNotifyValue(true, c(battery), RequestId::next());
  ASSERT_TRUE(log->waitFor("notifying "));
  std::vector<std::string> sent;
  for (int i = 0; i < kBurst; ++i) {
    const Bytes value{static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
    headset->notify(battery, value);
    sent.push_back("value 00002A19 " + EventLog::hex(value) + " 0 -");
  }
  ASSERT_TRUE(eventually([&] {
    return log->linesStartingWith("value ").size() + daemon->droppedNotifications() == sent.size();
  }));
  const std::vector<std::string> received = log->linesStartingWith("value ");
  // In order: each received line is a later one of those sent.
  auto next = sent.begin();
  for (const std::string& line : received) {
    next = std::find(next, sent.end(), line);
    ASSERT_NE(next, sent.end()) << line << " out of order or not sent";
    ++next;
  }
  if (GetParam()) {
    EXPECT_EQ(received, sent);  // Value changes are never dropped
  }
}

// Switched off (the socket closed) and on again at once: the daemon has to notice the closed
// socket before it grants notifications again.
TEST_P(BluezAcquireTest, NotificationsSwitchedOffAndOnAgainArrive) {
  peripheral->setNotifyValue(true, c(battery), RequestId::next());
  ASSERT_TRUE(log->waitFor("notifying "));
  peripheral->setNotifyValue(false, c(battery), RequestId::next());
  const RequestId on = RequestId::next();
  peripheral->setNotifyValue(true, c(battery), on);
  ASSERT_TRUE(log->waitFor("notifying 00002A19 " + id(on)));
  headset->setBatteryLevel(0x2A);
  ASSERT_TRUE(log->waitFor("value 00002A19 2A 0 -"));
  EXPECT_EQ(log->linesStartingWith("notifying 00002A19 " + id(on)), std::vector<std::string>{"notifying 00002A19 " + id(on) + " -"});
  EXPECT_EQ(log->linesStartingWith("value "), std::vector<std::string>{"value 00002A19 2A 0 -"});
}

// False grants the socket, true refuses it.
INSTANTIATE_TEST_SUITE_P(GrantedOrRefused, BluezAcquireTest, ::testing::Values(false, true));

// Notify sockets granted by AcquireNotify, and what the daemon does to them.
class BluezNotifySocketTest : public BluezLinkTest {
 protected:
  BluezNotifySocketTest() : BluezLinkTest({.offerAcquireNotify = true}) {}

  // Waits (5 s at most) until `condition` holds, looking again whenever the log changes or 20 ms
  // have passed.
  bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 250 && !condition(); ++i) log->waitFor("never", std::chrono::milliseconds(20));
    return condition();
  }
  void switchOn(const std::shared_ptr<bluetooth::Peripheral>& p, const bluetooth::Characteristic& characteristic) {
    const RequestId on = RequestId::next();
    p->setNotifyValue(true, characteristic, on);
    ASSERT_TRUE(log->waitFor("notifying " + EventLog::shortUuid(characteristic.uuid()) + " " + id(on)));
  }

  const std::string streamData = std::string(GattUuids::streamDataCharacteristic);
};

// The daemon closing a socket while the link stays up (another client stopping the
// notifications) is noticed: the stream is acquired again and keeps coming; switching it off
// later closes that socket, never the battery's, which may carry the closed one's number.
TEST_F(BluezNotifySocketTest, ASocketTheDaemonClosesIsAcquiredAgainAndOnlyItsOwnIsClosedLater) {
  ASSERT_NO_FATAL_FAILURE(switchOn(peripheral, c(streamData)));
  daemon->closeNotifySocket(address, streamData);
  ASSERT_TRUE(eventually([&] { return daemon->callCount("AcquireNotify") == 2; }));
  headset->notify(streamData, Bytes{0x01, 0x02});
  ASSERT_TRUE(log->waitFor("value A12F7C4B 0102 0 -"));
  ASSERT_NO_FATAL_FAILURE(switchOn(peripheral, c(battery)));
  const RequestId off = RequestId::next();
  peripheral->setNotifyValue(false, c(streamData), off);
  ASSERT_TRUE(log->waitFor("notifying A12F7C4B " + id(off)));
  headset->setBatteryLevel(0x2A);
  ASSERT_TRUE(log->waitFor("value 00002A19 2A 0 -"));
  EXPECT_EQ(log->linesStartingWith("value "),
            (std::vector<std::string>{"value A12F7C4B 0102 0 -", "value 00002A19 2A 0 -"}));
  EXPECT_EQ(log->linesStartingWith("disconnect "), std::vector<std::string>{});
}

// A re-acquisition the daemon refuses falls back to StartNotify and Value changes; when that
// fails too, or the daemon keeps closing the socket, the link ends so the session sees it.
TEST_F(BluezNotifySocketTest, ARefusedReacquisitionFallsBackToValueChanges) {
  ASSERT_NO_FATAL_FAILURE(switchOn(peripheral, c(streamData)));
  daemon->addFault(BluezTestDaemon::Fault::error("AcquireNotify", streamData, "org.bluez.Error.NotPermitted",
                                                 "Notify acquired"));
  daemon->closeNotifySocket(address, streamData);
  ASSERT_TRUE(eventually([&] { return daemon->callCount("StartNotify") == 1; }));
  headset->notify(streamData, Bytes{0x01, 0x02});
  ASSERT_TRUE(log->waitFor("value A12F7C4B 0102 0 -"));
  EXPECT_EQ(log->linesStartingWith("disconnect "), std::vector<std::string>{});
}

TEST_F(BluezNotifySocketTest, NotificationsThatCannotBeKeptEndTheLink) {
  enum class Fault { refusedTwice, acquireFailed, closedFourTimes };
  struct Case {
    const char* name;
    Fault fault;
    const char* reason;
    int startNotifyCalls;
  };
  const Case cases[] = {
      {"refused, then StartNotify fails", Fault::refusedTwice,
       "notifications stopped and could not be restarted: org.bluez.Error.Failed: Operation failed with ATT "
       "error: 0x0e",
       1},
      // Not a refusal: no StartNotify, which bluetoothd accepts on a link going down.
      {"AcquireNotify fails", Fault::acquireFailed,
       "notifications stopped and could not be restarted: org.bluez.Error.Failed: Not connected", 0},
      {"closed four times", Fault::closedFourTimes, "notifications kept stopping: the daemon closed their socket 4 times",
       0},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ASSERT_NO_FATAL_FAILURE(switchOn(peripheral, c(streamData)));
    const int acquired = daemon->callCount("AcquireNotify");
    const int started = daemon->callCount("StartNotify");
    if (test.fault == Fault::refusedTwice) {
      daemon->addFault(BluezTestDaemon::Fault::error("AcquireNotify", streamData, "org.bluez.Error.NotPermitted",
                                                     "Notify acquired"));
      daemon->addFault(BluezTestDaemon::Fault::error("StartNotify", streamData, "org.bluez.Error.Failed",
                                                     "Operation failed with ATT error: 0x0e"));
    } else if (test.fault == Fault::acquireFailed) {
      daemon->addFault(BluezTestDaemon::Fault::error("AcquireNotify", streamData, "org.bluez.Error.Failed",
                                                     "Not connected"));
    } else {
      for (int i = 1; i <= 3; ++i) {
        daemon->closeNotifySocket(address, streamData);
        ASSERT_TRUE(eventually([&] { return daemon->callCount("AcquireNotify") == acquired + i; }));
      }
    }
    daemon->closeNotifySocket(address, streamData);
    ASSERT_TRUE(log->waitFor("disconnect " + id(lastConnect)));
    EXPECT_EQ(log->linesStartingWith("disconnect "),
              std::vector<std::string>{"disconnect " + id(lastConnect) + " bluetooth.stack(7): " + test.reason});
    EXPECT_EQ(daemon->callCount("StartNotify") - started, test.startNotifyCalls);
    // The next connect gets a fresh link (the daemon's is still up) and a count of its own.
    log->clear();
    characteristics = connectAndDiscover(peripheral);
    ASSERT_TRUE(characteristics.contains(streamData));
    log->clear();
  }
}

// At a link loss the daemon closes the link's sockets before its Connected false arrives; a
// socket another headset acquires in between is that headset's alone.
TEST_F(BluezNotifySocketTest, ALinkLossClosesOnlyItsOwnHeadsetsSockets) {
  const RequestId firstConnect = lastConnect;
  auto second = sim::HeadsetModel::create(DeviceModel::piko, 2);
  daemon->host(second, "AA:00:00:00:00:02");
  auto other = discover("MX PIKO 0002");
  ASSERT_NE(other, nullptr);
  const auto otherCharacteristics = connectAndDiscover(other);
  ASSERT_TRUE(otherCharacteristics.contains(battery));
  log->clear();

  ASSERT_NO_FATAL_FAILURE(switchOn(peripheral, c(streamData)));
  daemon->closeNotifySocket(address, streamData);
  ASSERT_NO_FATAL_FAILURE(switchOn(other, otherCharacteristics.at(battery)));
  daemon->dropLink(address);
  ASSERT_TRUE(log->waitFor("disconnect " + id(firstConnect)));
  second->setBatteryLevel(0x2A);
  ASSERT_TRUE(log->waitFor("value 00002A19 2A 0 -"));
  EXPECT_EQ(log->linesStartingWith("disconnect "),
            std::vector<std::string>{"disconnect " + id(firstConnect) + " bluetooth.stack(7): peripheral disconnected"});
}

// A datagram longer than the MTU AcquireNotify gave arrives cut: it is dropped, not delivered.
TEST_F(BluezNotifySocketTest, ADatagramLongerThanTheMtuIsDroppedNotDeliveredCut) {
  ASSERT_NO_FATAL_FAILURE(switchOn(peripheral, c(battery)));
  const std::size_t mtu = peripheral->maximumWriteValueLength(bluetooth::WriteType::withResponse) + 3;
  const Bytes longest(mtu - 3, 0x5A);
  const Bytes longerThanTheMtu(mtu + 1, 0xA5);
  const Bytes longerThanAnyBuffer(1100, 0xC3);
  for (const Bytes& value : {longest, longerThanTheMtu, longerThanAnyBuffer, Bytes{0x01}}) {
    headset->notify(battery, value);
  }
  ASSERT_TRUE(log->waitFor("value 00002A19 01 0 -"));
  EXPECT_EQ(log->linesStartingWith("value "),
            (std::vector<std::string>{"value 00002A19 " + EventLog::hex(longest) + " 0 -", "value 00002A19 01 0 -"}));
}

// The fallback to StartNotify when AcquireNotify is refused belongs to the link it was asked on:
// a refusal that comes once that link has dropped and a new one is up starts nothing on the new
// one.
class BluezRefusedAcquireTest : public BluezNotifySocketTest {
 protected:
  BluezRefusedAcquireTest() { options = {.offerAcquireNotify = true, .refuseAcquireNotify = true}; }
};

TEST_F(BluezRefusedAcquireTest, ARefusalAfterTheLinkDroppedStartsNothingOnTheNextLink) {
  daemon->addFault(BluezTestDaemon::Fault::held("AcquireNotify", battery));
  peripheral->setNotifyValue(true, c(battery), RequestId::next());
  ASSERT_TRUE(eventually([&] { return daemon->heldCount("AcquireNotify") == 1; }));
  daemon->dropLink(address);
  ASSERT_TRUE(log->waitFor("disconnect " + id(lastConnect)));
  const RequestId again = RequestId::next();
  central->connect(peripheral, again);
  ASSERT_TRUE(log->waitFor("connect " + id(again)));
  daemon->release("AcquireNotify");
  // Two reads in turn: once the second is answered, whatever the central sent on the refusal's
  // reply (which came before the first read's) has been handled.
  const std::vector<RequestId> reads{RequestId::next(), RequestId::next()};
  for (RequestId read : reads) {
    peripheral->readValue(c(battery), read);
    ASSERT_TRUE(log->waitFor("value 00002A19 50 " + id(read)));
  }
  EXPECT_EQ(daemon->callCount("StartNotify"), 0);
  EXPECT_FALSE(headset->notify(battery, Bytes{0x51})) << "notifications were switched on at the headset";
  EXPECT_EQ(log->lines(), (std::vector<std::string>{
                              "disconnect " + id(lastConnect) + " bluetooth.stack(7): peripheral disconnected",
                              "connect " + id(again), "value 00002A19 50 " + id(reads[0]) + " -",
                              "value 00002A19 50 " + id(reads[1]) + " -"}));
}

}  // namespace
}  // namespace moxell::testing
