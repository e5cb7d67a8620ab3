#include "core/client/MoxellClient.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/config/InMemoryConfigStore.h"
#include "core/session/DeviceSessionInternals.h"
#include "platform/async/BlockOn.h"
#include "platform/async/SimulatedRuntime.h"
#include "platform/async/TaskHandle.h"
#include "protocol/GattUuids.h"
#include "protocol/PacketCodec.h"
#include "sim/HeadsetModel.h"
#include "sim/OperationLog.h"
#include "sim/SimulatedTransport.h"
#include "tests/core/session/ValueRecorder.h"

namespace moxell {
namespace {

using sim::FaultMatch;
using sim::LoggedOperation;
using sim::OperationKind;
using sim::OperationLog;
using sim::SimulatedConnection;
using sim::SimulatedTransport;
using Sessions = MoxellClient::Sessions;
using SessionResult = Result<std::shared_ptr<DeviceSession>>;

// The id is made from the headset's identifier, the same key by which connectionOf() and
// connectionCount() find its links in the transport.
DiscoveredDevice discovered(const sim::HeadsetModel& headset) {
  return DiscoveredDevice(DeviceId(headset.identifier()), headset.advertisedName(),
                          headset.model(), headset.rssi());
}

// Members are initialised in declaration order, and the order matters: the transport needs the
// runtime, and the client and the headsets need the transport. Destruction runs the other way, so
// the runtime goes last.
class MoxellClientTest : public ::testing::Test {
 protected:
  // Returns once this task is done; work it set off elsewhere may still be pending, which is why
  // tests follow it with runUntilIdle() before they look at published values.
  template <class T>
  T run(async::Task<T> task) {
    return async::blockOn(runtime, std::move(task));
  }
  // EXPECT is used because ASSERT cannot stand in a function that returns a value. A failed
  // connect is therefore recorded and null is returned, so callers that dereference the session
  // assert on it first.
  std::shared_ptr<DeviceSession> connect(const sim::HeadsetModel& headset) {
    SessionResult result = run(client->connect(discovered(headset)));
    EXPECT_TRUE(result.has_value()) << result.error();
    runtime.runUntilIdle();
    return result.value_or(nullptr);
  }
  std::shared_ptr<SimulatedConnection> connectionOf(const sim::HeadsetModel& headset) const {
    return transport->lastConnection(DeviceId(headset.identifier()));
  }
  std::size_t connectionCount(const sim::HeadsetModel& headset) const {
    return transport->connections(DeviceId(headset.identifier())).size();
  }
  // The table that holds just this session, for comparing the whole table at once: an extra entry
  // fails the test as much as a missing one.
  Sessions only(const std::shared_ptr<DeviceSession>& s) const { return Sessions{{s->id(), s}}; }

  async::SimulatedRuntime runtime{1};
  std::shared_ptr<SimulatedTransport> transport = SimulatedTransport::create(runtime);
  std::shared_ptr<InMemoryConfigStore> store = std::make_shared<InMemoryConfigStore>();
  std::shared_ptr<MoxellClient> client = MoxellClient::create(transport, store);
  std::shared_ptr<sim::HeadsetModel> piko =
      transport->addHeadset(sim::HeadsetModel::create(DeviceHardware::pikoV2));
  std::shared_ptr<sim::HeadsetModel> vario =
      transport->addHeadset(sim::HeadsetModel::create(DeviceHardware::vario));
  std::shared_ptr<sim::HeadsetModel> zenta =
      transport->addHeadset(sim::HeadsetModel::create(DeviceHardware::zentaV3));
};

TEST_F(MoxellClientTest, ConnectRegistersTheBroughtUpSessionAndHandsItOutAgain) {
  const std::shared_ptr<DeviceSession> session = connect(*piko);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->state()->value(), DeviceState::ready());
  EXPECT_EQ(session->name(), piko->advertisedName());
  EXPECT_EQ(client->sessions()->value(), only(session));

  // A ready session is handed out again, and so is one in the error state set below. Only one link
  // was ever opened, so neither call brought the headset up anew.
  EXPECT_EQ(connect(*piko), session);
  session->state()->setValue(DeviceState::error(MoxellError::configRejected()));
  EXPECT_EQ(connect(*piko), session);
  EXPECT_EQ(connectionCount(*piko), 1u);
}

TEST_F(MoxellClientTest, ADisconnectedSessionIsReplacedOnlyByASuccessfulConnect) {
  const std::shared_ptr<DeviceSession> old = connect(*piko);
  connectionOf(*piko)->dropLink();
  runtime.runUntilIdle();
  ASSERT_EQ(old->state()->value(), DeviceState::disconnected());

  // The fault hits the next connect to piko only; the later connect in this test succeeds.
  transport->addConnectFault(SimulatedTransport::Fault::fail(
      FaultMatch::on(OperationKind::connect, piko->identifier()), MoxellError::timeout("connect")));
  {
    ValueRecorder<Sessions> published(client->sessions());
    const SessionResult failed = run(client->connect(discovered(*piko)));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().description(), Error(MoxellError::timeout("connect")).description());
    runtime.runUntilIdle();
    // A recorder's first entry is the value at the time it subscribes. A single entry therefore
    // means the failed connect published nothing and the old session stayed in the table
    // throughout.
    EXPECT_EQ(published.values(), std::vector<Sessions>{only(old)});
  }

  const std::shared_ptr<DeviceSession> fresh = connect(*piko);
  ASSERT_NE(fresh, nullptr);
  // The test still holds the old session, so a new one cannot sit at the same address and the
  // comparison is meaningful.
  EXPECT_NE(fresh, old);
  EXPECT_EQ(client->sessions()->value(), only(fresh));
}

TEST_F(MoxellClientTest, AFailedBringUpIsDisconnectedAndNotRegistered) {
  piko->setRejectsConfiguration(true);

  const SessionResult result = run(client->connect(discovered(*piko)));
  runtime.runUntilIdle();

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().description(), Error(MoxellError::configRejected()).description());
  const std::vector<LoggedOperation> log = connectionOf(*piko)->log().entries();
  // The last two operations show the bring-up being undone in order: notifications are switched
  // off while the link is still up, then the link is closed.
  EXPECT_EQ(OperationLog(std::vector<LoggedOperation>(log.end() - 2, log.end())),
            (OperationLog{LoggedOperation::setNotify(GattUuids::streamDataCharacteristic, false),
                          LoggedOperation::disconnect()}));
  EXPECT_EQ(client->sessions()->value(), Sessions{});
  EXPECT_EQ(runtime.liveTaskCount(), 1u);  // the Bluetooth-state task alone
}

TEST_F(MoxellClientTest, DisconnectOfAnUnknownIdPublishesTheUnchangedTableOnce) {
  const std::shared_ptr<DeviceSession> session = connect(*piko);
  const std::size_t logged = connectionOf(*piko)->log().size();
  ValueRecorder<Sessions> published(client->sessions());

  run(client->disconnect(DeviceId(vario->identifier())));
  runtime.runUntilIdle();

  // The first entry is the table at subscription, the second the one publication by disconnect.
  // Equal values are not suppressed, so an unknown id still causes a publication.
  EXPECT_EQ(published.values(), (std::vector<Sessions>{only(session), only(session)}));
  // An unchanged log length shows that piko's link was not touched on behalf of another headset's
  // id.
  EXPECT_EQ(connectionOf(*piko)->log().size(), logged);
}

TEST_F(MoxellClientTest, DisconnectAllEndsEverySessionAndPublishesTheEmptyTableOnce) {
  const std::shared_ptr<DeviceSession> a = connect(*piko);
  const std::shared_ptr<DeviceSession> b = connect(*vario);
  for (const auto& headset : {piko, vario}) {
    connectionOf(*headset)->addFault(SimulatedConnection::Fault::fail(
        FaultMatch{}.andLater(), MoxellError::timeout("anything")));
  }
  ValueRecorder<Sessions> published(client->sessions());

  run(client->disconnectAll());
  runtime.runUntilIdle();

  const Sessions both{{a->id(), a}, {b->id(), b}};
  EXPECT_EQ(published.values(), (std::vector<Sessions>{both, Sessions{}}));
  EXPECT_EQ(a->state()->value(), DeviceState::disconnected());
  EXPECT_EQ(b->state()->value(), DeviceState::disconnected());
  EXPECT_EQ(DeviceSessionInternals::watcherCount(*a) + DeviceSessionInternals::watcherCount(*b),
            0u);
  EXPECT_EQ(runtime.liveTaskCount(), 2u);  // the Bluetooth-state task and the recorder
}

TEST_F(MoxellClientTest, DisconnectAllWithoutSessionsPublishesOneEmptyTable) {
  ValueRecorder<Sessions> published(client->sessions());
  run(client->disconnectAll());
  runtime.runUntilIdle();
  EXPECT_EQ(published.values(), (std::vector<Sessions>{Sessions{}, Sessions{}}));
}

TEST_F(MoxellClientTest, BluetoothStateMirrorsEveryValueOfTheTransport) {
  ValueRecorder<bool> seen(client->bluetoothState());
  runtime.runUntilIdle();
  transport->setBluetoothOn(true);
  runtime.runUntilIdle();
  transport->setBluetoothOn(false);
  runtime.runUntilIdle();
  // The first false is the client's own starting value, seen before its mirroring task has run.
  // That task then copies the transport's current true, the repeated true and the final false; the
  // repetition must come through rather than be merged.
  EXPECT_EQ(seen.values(), (std::vector<bool>{false, true, true, false}));
}

TEST_F(MoxellClientTest, ReleasingTheClientEndsItsBluetoothStateTask) {
  runtime.runUntilIdle();
  // Held separately so that the value can still be read after the client is gone.
  const std::shared_ptr<CurrentValue<bool>> state = client->bluetoothState();
  ASSERT_EQ(runtime.liveTaskCount(), 1u);

  client.reset();
  runtime.runUntilIdle();

  EXPECT_EQ(runtime.liveTaskCount(), 0u);
  transport->setBluetoothOn(false);
  runtime.runUntilIdle();
  // The first runUntilIdle() had mirrored true. With the task ended, the transport's change to
  // false no longer arrives and the last value stays.
  EXPECT_EQ(state->value(), true);
}

// Both connects are spawned before either is waited for. A single connection at the end shows that
// the second call joined the first bring-up instead of opening a link of its own.
TEST_F(MoxellClientTest, OverlappingConnectsShareOneBringUp) {
  async::TaskHandle<SessionResult> first = async::spawn(client->connect(discovered(*vario)));
  async::TaskHandle<SessionResult> second = async::spawn(client->connect(discovered(*vario)));

  const SessionResult a = first.wait();
  const SessionResult b = second.wait();

  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(connectionCount(*vario), 1u);
  EXPECT_EQ(client->sessions()->value(), only(*a));
}

TEST_F(MoxellClientTest, ADisconnectKeepsTheSessionAConnectRegisteredMeanwhile) {
  transport->setDropsEarlierLink(false);
  const std::shared_ptr<DeviceSession> old = connect(*piko);
  // One second, set on the old link only, keeps the disconnect below unfinished while the new
  // connect runs.
  connectionOf(*piko)->setAnswerDelayNs(1'000'000'000);
  // A state the old session can leave only by a reconnect, with its link still answering slowly.
  old->state()->setValue(DeviceState::disconnected());

  async::TaskHandle<void> disconnecting = async::spawn(client->disconnect(old->id()));
  // The old session counts as disconnected, so this connect replaces it in the table under the
  // same id while the disconnect is still busy.
  const std::shared_ptr<DeviceSession> fresh = connect(*piko);
  disconnecting.wait();

  ASSERT_NE(fresh, nullptr);
  // When the disconnect finishes, the entry under its id belongs to another session. Erasing by id
  // alone would throw out the fresh one.
  EXPECT_EQ(client->sessions()->value(), only(fresh));
  EXPECT_EQ(fresh->state()->value(), DeviceState::ready());
  // connectionOf() returns the latest link, here the fresh session's, which the old session's
  // disconnect must leave up.
  EXPECT_EQ(connectionOf(*piko)->connected()->value(), true);
}

TEST_F(MoxellClientTest, DisconnectAllKeepsASessionRegisteredMeanwhile) {
  const std::shared_ptr<DeviceSession> slow = connect(*piko);
  connectionOf(*piko)->setAnswerDelayNs(1'000'000'000);

  // Starts while the table holds piko alone, whose slow answers keep it busy until vario has been
  // registered. Emptying the table at the end would lose vario; only the sessions it set out to
  // end may go.
  async::TaskHandle<void> disconnecting = async::spawn(client->disconnectAll());
  const std::shared_ptr<DeviceSession> meanwhile = connect(*vario);
  disconnecting.wait();

  EXPECT_EQ(slow->state()->value(), DeviceState::disconnected());
  EXPECT_EQ(client->sessions()->value(), only(meanwhile));
}

TEST_F(MoxellClientTest, ThreeHeadsetsAtOnceStayIndependentThroughDisconnectsAndReconnects) {
  // Differs from the ZENTA default in its rate of 1000, so the checks below can tell a
  // configuration loaded from the store from a default one. The other two headsets have nothing
  // stored and must come up with their defaults.
  const DeviceConfig storedZenta = DeviceConfig(
      DeviceModel::zenta, DeviceModel::zenta.defaultConfig().channels(),
      DeviceModel::zenta.defaultConfig().gain(), DeviceModel::zenta.defaultConfig().bias(),
      DeviceModel::zenta.defaultConfig().active(), 1000, ImpedanceMode::off);
  store->save(DeviceId(zenta->identifier()), storedZenta);

  std::vector<async::TaskHandle<SessionResult>> connecting;
  for (const auto& headset : {piko, vario, zenta}) {
    connecting.push_back(async::spawn(client->connect(discovered(*headset))));
  }
  std::vector<std::shared_ptr<DeviceSession>> sessions;
  // Waiting in spawn order makes sessions[i] belong to headsets[i] and to the expected values at
  // the same index.
  for (const auto& handle : connecting) {
    SessionResult r = handle.wait();
    ASSERT_TRUE(r.has_value()) << r.error();
    sessions.push_back(*r);
  }
  runtime.runUntilIdle();

  EXPECT_EQ(client->sessions()->value().size(), 3u);
  const std::vector<DeviceConfig> expectedConfigs = {DeviceModel::piko.defaultConfig(),
                                                     DeviceModel::vario.defaultConfig(),
                                                     storedZenta};
  const std::vector<DeviceHardware> expectedHardware = {
      DeviceHardware::pikoV2, DeviceHardware::vario, DeviceHardware::zentaV3};
  const std::vector<std::shared_ptr<sim::HeadsetModel>> headsets = {piko, vario, zenta};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sessions[i]->state()->value(), DeviceState::ready());
    EXPECT_EQ(sessions[i]->hardware(), expectedHardware[i]);
    EXPECT_EQ(sessions[i]->currentConfig(), expectedConfigs[i]);
    // Looks at the headset's side: the bytes it holds must be the encoded form of what the session
    // believes is current.
    EXPECT_EQ(headsets[i]->channelsConfig(), PacketCodec::encodeConfig(expectedConfigs[i]));
    // Both sides are optional, so a serial number missing on the headset must be missing in the
    // session as well.
    EXPECT_EQ(sessions[i]->info()->value()->serialNumber(),
              headsets[i]->value(GattUuids::serialNumberCharacteristic).transform([](Bytes b) {
                return std::string(b.begin(), b.end());
              }));
  }

  run(client->disconnect(sessions[1]->id()));
  runtime.runUntilIdle();
  EXPECT_EQ(sessions[1]->state()->value(), DeviceState::disconnected());
  EXPECT_EQ(sessions[0]->state()->value(), DeviceState::ready());
  EXPECT_EQ(sessions[2]->state()->value(), DeviceState::ready());
  EXPECT_EQ(client->sessions()->value(),
            (Sessions{{sessions[0]->id(), sessions[0]}, {sessions[2]->id(), sessions[2]}}));

  run(client->disconnectAll());
  runtime.runUntilIdle();
  EXPECT_EQ(client->sessions()->value(), Sessions{});
  // The Bluetooth-state task is the one left, so none of the three sessions leaves a task behind.
  EXPECT_EQ(runtime.liveTaskCount(), 1u);

  const std::shared_ptr<DeviceSession> again = connect(*vario);
  ASSERT_NE(again, nullptr);
  // The vector still owns the ended session, so a different pointer proves that a new one was
  // made.
  EXPECT_NE(again, sessions[1]);
  EXPECT_EQ(again->state()->value(), DeviceState::ready());
  EXPECT_EQ(client->sessions()->value(), only(again));
}

}  // namespace
}  // namespace moxell
