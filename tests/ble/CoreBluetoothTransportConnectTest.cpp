// Connecting: the wait for the adapter, the connect and its discovery, the clean-up, and the
// stack's connection reports, on the simulated radio.

#include "ble/CoreBluetoothTransport.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/async/Cancellation.h"
#include "protocol/GattUuids.h"
#include "tests/ble/RadioFixture.h"

namespace moxell {
namespace {

using bluetooth::ManagerState;
using bluetooth::PeripheralId;
using bluetooth::PlatformError;
using sim::FaultMatch;
using sim::OperationKind;
using Fault = sim::SimulatedCentral::Fault;
using testing::failureOf;

constexpr std::uint64_t kSecondNs = 1'000'000'000;

// Spawned beside a connect so that the adapter's report arrives while the connect is waiting. The
// radio is taken by value, which keeps it alive in the coroutine across the sleep.
async::Task<void> reportStateAfter(std::shared_ptr<sim::SimulatedCentral> radio, std::uint64_t delayNs,
                                   ManagerState state) {
  co_await async::sleepNs(delayNs);
  radio->setState(state);
}

// Connects once, noting how the attempt failed, then connects again at once.
async::Task<std::shared_ptr<GattConnection>> connectTwice(std::shared_ptr<CoreBluetoothTransport> transport,
                                                          DeviceId id, std::optional<MoxellError>& firstFailure) {
  try {
    co_await transport->connect(id);
  } catch (const Error& e) {
    firstFailure = *e.as<MoxellError>();
  }
  // Follows the catch without returning to the test in between, so the test has no chance to let
  // the runtime settle after the first failure.
  std::shared_ptr<GattConnection> second = co_await transport->connect(id);
  co_return second;
}

// Hosts one headset per test and keeps its identifier in two forms: the text a caller passes and
// the parsed value the radio and transport look up. The members depend on their order, as hosting
// needs the headset and parsing needs the text.
class ConnectTest : public testing::RadioFixture {
 protected:
  std::shared_ptr<sim::HeadsetModel> headset = sim::HeadsetModel::create(DeviceModel::piko);
  std::string id = host(headset);
  PeripheralId peripheral = *PeripheralId::fromString(id);

  // Whether the transport holds anything for the headset.
  bool registered() { return transport()->hasConnection(peripheral) || transport()->hasPendingConnect(peripheral); }
  // Virtual time since the runtime began, so it measures a connect only in tests where nothing
  // earlier used up time. Tests that loop over cases take their own start instead.
  std::uint64_t elapsedNs() const { return runtime.nowNs() - async::SimulatedRuntime::kStartNs; }
};

TEST_F(ConnectTest, ConnectionStaysRegisteredUntilTheStackReportsItsLinkLost) {
  std::shared_ptr<PeripheralConnection> c = connect(id);
  EXPECT_EQ(c->id(), DeviceId(id));
  EXPECT_TRUE(c->connected()->value());
  EXPECT_TRUE(c->has(GattUuids::streamControlCharacteristic));
  EXPECT_TRUE(transport()->hasConnection(peripheral));
  // A finished connect has moved from the pending entries to the connections; it is not held in
  // both.
  EXPECT_FALSE(transport()->hasPendingConnect(peripheral));

  radio->dropLink(peripheral);
  runtime.runUntilIdle();
  EXPECT_FALSE(c->connected()->value());
  EXPECT_FALSE(registered());
}

TEST_F(ConnectTest, AdapterThatCannotBeUsedFailsAtOnce) {
  struct Case {
    ManagerState state;
    MoxellError expected;
  };
  const Case cases[] = {
      {ManagerState::unsupported, MoxellError::bluetoothOff()},
      {ManagerState::poweredOff, MoxellError::bluetoothOff()},
      {ManagerState::unauthorized, MoxellError::missingPermission()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.state));
    radio->setState(c.state);
    const std::uint64_t before = runtime.nowNs();
    EXPECT_EQ(failureOf(runtime, transport()->connect(DeviceId(id))), c.expected);
    // The clock has not moved: the state alone decides, with no wait for a further report.
    EXPECT_EQ(runtime.nowNs(), before);
    EXPECT_FALSE(registered());
  }
}

TEST_F(ConnectTest, UnknownAdapterStateIsWaitedForUntilItsReport) {
  radio->setState(ManagerState::unknown);
  // Has to be scheduled before the connect, because the fixture's connect comes back only with a
  // finished connection.
  async::spawn(runtime, reportStateAfter(radio, 2 * kSecondNs, ManagerState::poweredOn));
  std::shared_ptr<PeripheralConnection> c = connect(id);
  EXPECT_TRUE(c->connected()->value());
  // The connect went on at the report: well before the 15 s limit.
  EXPECT_GT(elapsedNs(), 2 * kSecondNs);
  EXPECT_LT(elapsedNs(), 3 * kSecondNs);
  // The sleeper was cancelled with the race: nothing fires at 15 s.
  runtime.advanceBy(20 * kSecondNs);
  EXPECT_TRUE(c->connected()->value());
}

TEST_F(ConnectTest, ReportOfAnUnusableAdapterEndsTheWaitAtOnce) {
  struct Case {
    ManagerState state;
    MoxellError expected;
  };
  const Case cases[] = {
      {ManagerState::poweredOff, MoxellError::bluetoothOff()},
      {ManagerState::unsupported, MoxellError::bluetoothOff()},
      {ManagerState::unauthorized, MoxellError::missingPermission()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.state));
    // The previous case left the adapter in an unusable state, which would fail the connect at
    // once; going back to unknown makes it wait again.
    radio->setState(ManagerState::unknown);
    const std::uint64_t start = runtime.nowNs();
    async::spawn(runtime, reportStateAfter(radio, kSecondNs, c.state));
    EXPECT_EQ(failureOf(runtime, transport()->connect(DeviceId(id))), c.expected);
    EXPECT_EQ(runtime.nowNs(), start + kSecondNs);
  }
}

TEST_F(ConnectTest, AdapterStillResettingAfterFifteenSecondsTimesOut) {
  radio->setState(ManagerState::resetting);
  // A resetting adapter is waited for like an unknown one. The error names the adapter wait, which
  // tells this limit from the equally long one on the connect itself.
  EXPECT_EQ(failureOf(runtime, transport()->connect(DeviceId(id))), MoxellError::timeout("bluetooth power on"));
  EXPECT_EQ(elapsedNs(), 15 * kSecondNs);
  EXPECT_FALSE(registered());
}

TEST_F(ConnectTest, CancelledWhileWaitingForTheAdapterEndsWithoutWaitingOut) {
  radio->setState(ManagerState::unknown);
  auto connecting = async::spawn(runtime, transport()->connect(DeviceId(id)));
  // Lets the connect reach its wait for the adapter, so that the cancellation hits a waiting task
  // and not one that has yet to start.
  runtime.runUntilIdle();
  connecting.cancel();
  runtime.runUntilIdle();
  // Whichever racing child ends first decides; either way the connect is over at once.
  EXPECT_TRUE(connecting.isDone());
  EXPECT_EQ(elapsedNs(), 0u);
  EXPECT_FALSE(registered());
}

TEST_F(ConnectTest, IdentifierThatNamesNoKnownPeripheralIsNotConnected) {
  // The last text is a well-formed UUID that no hosted headset has, so a failed parse and a failed
  // lookup both end as notConnected.
  for (const char* text : {"not a uuid", "", "00000000-0000-4000-8000-00000000FFFF"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(failureOf(runtime, transport()->connect(DeviceId(text))), MoxellError::notConnected());
  }
  EXPECT_FALSE(registered());
}

TEST_F(ConnectTest, LowerCaseIdentifierFindsThePeripheral) {
  std::string lower = id;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::shared_ptr<PeripheralConnection> c = connect(lower);
  // The connection keeps the caller's spelling, while the transport's entry is found under the
  // parsed identifier. Two spellings therefore mean the same peripheral.
  EXPECT_EQ(c->id(), DeviceId(lower));
  EXPECT_TRUE(transport()->hasConnection(peripheral));
}

TEST_F(ConnectTest, UnansweredConnectTimesOutAndIsCancelled) {
  radio->addFault(peripheral, Fault::noAnswer(FaultMatch::on(OperationKind::connect)));
  EXPECT_EQ(failureOf(runtime, transport()->connect(DeviceId(id))), MoxellError::timeout("connect"));
  EXPECT_EQ(elapsedNs(), 15 * kSecondNs);
  // Gives the clean-up's cancellation time to reach the radio before the link is checked.
  runtime.advanceBy(kSecondNs);
  EXPECT_FALSE(radio->isConnected(peripheral));
  EXPECT_FALSE(registered());
}

TEST_F(ConnectTest, ReportedConnectFailureIsMappedAndCleanedUp) {
  struct Case {
    PlatformError error;
    MoxellError expected;
  };
  // The error's domain and code decide the result. Code 10 keeps the stack's message, code 6
  // becomes a timeout named after the operation, and the ATT error keeps its code 0x0E next to
  // that name.
  const Case cases[] = {
      {PlatformError::stack(10, "connection failed"), MoxellError::disconnected("connection failed")},
      {PlatformError::stack(6, "connection timed out"), MoxellError::timeout("connect")},
      {PlatformError::att(0x0E, "unlikely error"), MoxellError::gattError(0x0E, "connect")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.description());
    // Without this the previous case's fault would still be in place and could answer this
    // connect.
    radio->clearFaults(peripheral);
    radio->addFault(peripheral, Fault::fail(FaultMatch::on(OperationKind::connect), c.error));
    EXPECT_EQ(failureOf(runtime, transport()->connect(DeviceId(id))), c.expected);
    EXPECT_FALSE(registered());
  }
}

TEST_F(ConnectTest, LinkLostDuringDiscoveryFailsTheConnect) {
  // Strikes at a later characteristic discovery than the first, so the link goes with discovery
  // partly done. The drop's reason must come out as the message of the error.
  radio->addFault(peripheral, Fault::dropLink(FaultMatch::on(OperationKind::discoverCharacteristics).at(3),
                                              sim::LinkDrop::beforeDelivery, "supervision timeout"));
  EXPECT_EQ(failureOf(runtime, transport()->connect(DeviceId(id))), MoxellError::disconnected("supervision timeout"));
  EXPECT_FALSE(radio->isConnected(peripheral));
  EXPECT_FALSE(registered());
}

TEST_F(ConnectTest, UnansweredDiscoveryTimesOut) {
  struct Case {
    OperationKind kind;
    MoxellError expected;
  };
  // Both steps have a limit of their own, and the error names the step that went unanswered.
  const Case cases[] = {
      {OperationKind::discoverServices, MoxellError::timeout("discover services")},
      {OperationKind::discoverCharacteristics, MoxellError::timeout("discover characteristics")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(sim::nameOf(c.kind));
    radio->clearFaults(peripheral);
    radio->addFault(peripheral, Fault::noAnswer(FaultMatch::on(c.kind)));
    const std::uint64_t start = runtime.nowNs();
    EXPECT_EQ(failureOf(runtime, transport()->connect(DeviceId(id))), c.expected);
    // 15 s after the unanswered step was asked for, which follows the connect within 0.1 s.
    EXPECT_GE(runtime.nowNs() - start, 15 * kSecondNs);
    EXPECT_LT(runtime.nowNs() - start, 15 * kSecondNs + kSecondNs / 10);
    // The failure reaches the caller before the radio has dropped the link; the remaining work has
    // to run first.
    runtime.runUntilIdle();
    EXPECT_FALSE(radio->isConnected(peripheral));
    EXPECT_FALSE(registered());
  }
}

TEST_F(ConnectTest, HeadsetWithoutStreamDataIsRefusedAndItsLinkCancelled) {
  // The link comes up and discovery is answered, so the refusal is the transport's own decision.
  // It must then cancel a working link, which would otherwise stay open with no owner.
  headset->removeCharacteristic(GattUuids::streamDataCharacteristic);
  EXPECT_EQ(failureOf(runtime, transport()->connect(DeviceId(id))), MoxellError::notConnected());
  runtime.runUntilIdle();
  EXPECT_FALSE(radio->isConnected(peripheral));
  EXPECT_FALSE(registered());
}

TEST_F(ConnectTest, StaleDisconnectionOfAFailedConnectLeavesTheNextConnectAlone) {
  // The first attempt is never answered; its clean-up cancels it, and the stack reports that
  // cancellation after the second connect has registered.
  radio->addFault(peripheral, Fault::noAnswer(FaultMatch::on(OperationKind::connect)));
  std::optional<MoxellError> firstFailure;
  std::shared_ptr<GattConnection> second =
      async::blockOn(runtime, connectTwice(transport(), DeviceId(id), firstFailure));
  EXPECT_EQ(firstFailure, MoxellError::timeout("connect"));
  runtime.runUntilIdle();
  EXPECT_TRUE(second->connected()->value());
  EXPECT_TRUE(transport()->hasConnection(peripheral));
  // A read over the link shows that it really works, beyond what the flags claim.
  EXPECT_EQ(async::blockOn(runtime, second->read(std::string(GattUuids::batteryLevelCharacteristic))), Bytes{80});
}

TEST_F(ConnectTest, TimedOutConnectLeavesTheLinkOfANewerConnectAlone) {
  // The stack answers the attempt after 14 s, when the first connect's entries have been taken
  // over by the second (which joined the attempt at 1 s); the first then times out at 15 s.
  radio->addFault(peripheral, Fault::late(FaultMatch::on(OperationKind::connect), 14 * kSecondNs));
  auto first = async::spawn(runtime, transport()->connect(DeviceId(id)));
  runtime.advanceBy(kSecondNs);
  // Returns once the late answer has come, about 14 s in, which leaves the first connect roughly a
  // second before its own limit.
  std::shared_ptr<PeripheralConnection> second = connect(id);

  EXPECT_EQ(failureOf(runtime, testing::endOf(first)),
            MoxellError::timeout("connect"));
  runtime.runUntilIdle();
  // The first connect's clean-up has to notice that the entries are no longer its own. Cancelling
  // by peripheral alone would cut the link the second connection is using.
  EXPECT_TRUE(radio->isConnected(peripheral));
  EXPECT_TRUE(second->connected()->value());
  EXPECT_TRUE(transport()->hasConnection(peripheral));
  EXPECT_FALSE(transport()->hasPendingConnect(peripheral));
}

TEST_F(ConnectTest, NewerConnectOfALiveLinkTakesItOverAndTheOlderDisconnectLeavesIt) {
  std::shared_ptr<PeripheralConnection> older = connect(id);
  std::shared_ptr<PeripheralConnection> newer = connect(id);
  EXPECT_TRUE(newer->connected()->value());

  // Ends the older connection object alone: it reads as disconnected while the shared link stays
  // up for the newer one.
  async::blockOn(runtime, older->disconnect());
  runtime.runUntilIdle();
  EXPECT_FALSE(older->connected()->value());
  EXPECT_TRUE(radio->isConnected(peripheral));
  EXPECT_TRUE(newer->connected()->value());
  EXPECT_EQ(async::blockOn(runtime, newer->read(std::string(GattUuids::batteryLevelCharacteristic))), Bytes{80});

  // The newer connection owns the link, so its disconnect is the one that closes it.
  async::blockOn(runtime, newer->disconnect());
  runtime.runUntilIdle();
  EXPECT_FALSE(radio->isConnected(peripheral));
  EXPECT_FALSE(registered());
}

TEST_F(ConnectTest, PowerOffDisconnectsThroughTheStacksReports) {
  std::shared_ptr<PeripheralConnection> c = connect(id);
  // The unanswered read stays in flight, so the power-off has a waiting operation to end. Running
  // until idle lets the read start before the state changes.
  radio->addFault(peripheral, Fault::noAnswer(FaultMatch::on(OperationKind::read)));
  auto read = async::spawn(runtime, c->read(std::string(GattUuids::batteryLevelCharacteristic)));
  runtime.runUntilIdle();
  radio->setState(ManagerState::poweredOff);
  // The pending read fails with the reason of the disconnection, not with a timeout of its own.
  EXPECT_EQ(failureOf(runtime, testing::endOf(read)),
            MoxellError::disconnected("adapter powered off"));
  EXPECT_FALSE(c->connected()->value());
  EXPECT_FALSE(registered());
}

}  // namespace
}  // namespace moxell
