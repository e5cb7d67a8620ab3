/*
 * Checks when a session's background watcher tasks end and how battery notifications reach its
 * published values. Most tests bring a simulated headset up, trigger an ending such as a dropped
 * link, a disconnect, a direct state swap or release of the session, and then let the simulated
 * runtime go idle. Only after that do they read the state, the watcher count or the live task
 * count, because tasks finish only when the runtime runs them.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/session/DeviceSessionInternals.h"
#include "platform/async/TaskHandle.h"
#include "tests/core/session/ValueRecorder.h"
#include "tests/core/session/SessionFixture.h"

namespace moxell {
namespace {

class SessionWatchersTest : public SessionFixture {};

TEST_F(SessionWatchersTest, ALinkLossMarksTheSessionDisconnectedOnceAndEndsEveryWatcher) {
  start(DeviceHardware::vario);
  bringUp();
  {
    // The recorder starts after bring-up, so its first value is the current state, ready. The
    // inner block destroys it before the final task count, which must reach zero.
    ValueRecorder<DeviceState> states(session->state());
    runtime.runUntilIdle();

    // Repeating the connected value must add no state: the expected list goes straight from ready
    // to disconnected.
    connection->connected()->setValue(true);
    runtime.runUntilIdle();
    connection->dropLink();
    runtime.runUntilIdle();

    EXPECT_EQ(states.values(),
              (std::vector<DeviceState>{DeviceState::ready(), DeviceState::disconnected()}));
    EXPECT_EQ(DeviceSessionInternals::watcherCount(*session), 0u);
  }
  runtime.runUntilIdle();
  EXPECT_EQ(runtime.liveTaskCount(), 0u);
}

TEST_F(SessionWatchersTest, ALinkLossWhileStreamingLeavesNoWatcher) {
  start(DeviceHardware::pikoV2);
  bringUp();
  // Sets the streaming state directly, without opening a stream, so the link loss meets that state
  // with no consumer involved.
  ASSERT_TRUE(DeviceSessionInternals::swapState(*session, DeviceState::ready(),
                                                DeviceState::streaming()));

  connection->dropLink();
  runtime.runUntilIdle();

  EXPECT_EQ(session->state()->value(), DeviceState::disconnected());
  EXPECT_EQ(runtime.liveTaskCount(), 0u);
}

TEST_F(SessionWatchersTest, DisconnectRacingTheLinkWatcherEndsDisconnectedInEveryOrder) {
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    async::SimulatedRuntime seeded(seed);
    headset = sim::HeadsetModel::create(DeviceHardware::vario);
    connection = SimulatedConnection::create(headset, seeded);
    session = DeviceSession::create(connection->id(), "seeded", DeviceModel::vario, connection,
                                    store, DeviceSession::defaultHostClock());
    ASSERT_TRUE(async::blockOn(seeded, session->initialize()).has_value());
    // The link goes down while disconnect() runs: before its first call is answered.
    connection->setAnswerDelayNs(1'000'000);
    // Answers take 1 ms and the clock moves 0.5 ms, so the link drops while disconnect() is still
    // waiting. The 20 seeds vary the runtime's scheduling.
    async::TaskHandle<void> disconnecting = async::spawn(seeded, session->disconnect());
    seeded.advanceBy(500'000);
    connection->dropLink();
    disconnecting.wait();
    seeded.runUntilIdle();

    EXPECT_EQ(session->state()->value(), DeviceState::disconnected());
    EXPECT_EQ(DeviceSessionInternals::watcherCount(*session), 0u);
    EXPECT_EQ(seeded.liveTaskCount(), 0u);
    // The fixture's members outlive the loop body, so both are released here while the runtime
    // they were created on still exists.
    session.reset();
    connection.reset();
  }
}

TEST_F(SessionWatchersTest, ReleasingTheSessionCancelsItsWatchersAndFreesTheConnection) {
  start(DeviceHardware::vario);
  bringUp();
  ASSERT_EQ(runtime.liveTaskCount(), 3u);

  session.reset();
  runtime.runUntilIdle();

  EXPECT_EQ(runtime.liveTaskCount(), 0u);
  // One owner is left, the fixture's own pointer, so neither the session nor a finished watcher
  // still holds the connection.
  EXPECT_EQ(connection.use_count(), 1);
}

TEST_F(SessionWatchersTest, EverySwapToDisconnectedStopsTheWatchers) {
  start(DeviceHardware::vario);
  bringUp();
  ASSERT_TRUE(DeviceSessionInternals::swapState(*session, DeviceState::ready(),
                                                DeviceState::updating()));
  // Leaving ready is not enough to stop the watchers: all three survive the move to updating.
  EXPECT_EQ(DeviceSessionInternals::watcherCount(*session), 3u);

  ASSERT_TRUE(DeviceSessionInternals::swapState(*session, DeviceState::updating(),
                                                DeviceState::disconnected()));
  runtime.runUntilIdle();

  EXPECT_EQ(DeviceSessionInternals::watcherCount(*session), 0u);
  EXPECT_EQ(runtime.liveTaskCount(), 0u);
}

TEST_F(SessionWatchersTest, StopWatchersWithNoWatcherDoesNothing) {
  start(DeviceHardware::pikoV2);
  DeviceSessionInternals::stopWatchers(*session);
  EXPECT_EQ(DeviceSessionInternals::watcherCount(*session), 0u);
  EXPECT_EQ(session->state()->value(), DeviceState::connecting());
}

TEST_F(SessionWatchersTest, BatteryNotificationsKeepTheBatteryValuesCurrent) {
  start(DeviceHardware::vario);
  bringUp();

  headset->setBatteryLevel(0xFF);
  runtime.runUntilIdle();
  // The raw byte is passed on without clamping to 100, while the empty notification below yields
  // -1.
  EXPECT_EQ(session->battery()->value(), 255.0f);
  headset->notify(GattUuids::batteryLevelCharacteristic, Bytes{});
  runtime.runUntilIdle();
  EXPECT_EQ(session->battery()->value(), -1.0f);

  headset->setBatteryLevelStatus(Bytes{0x00, 0x44, 0x01});
  runtime.runUntilIdle();
  const std::vector<std::optional<bool>> flags = {session->charging()->value(),
                                                  session->chargerConnected()->value(),
                                                  session->batteryLow()->value()};
  // An empty optional differs from false here, so the charger flag must be unknown, not merely
  // unset.
  EXPECT_EQ(flags, (std::vector<std::optional<bool>>{false, std::nullopt, true}));

  // Two bytes change nothing.
  headset->setBatteryLevelStatus(Bytes{0x00, 0x22});
  runtime.runUntilIdle();
  EXPECT_EQ(session->charging()->value(), false);
  EXPECT_EQ(session->chargerConnected()->value(), std::nullopt);
}

}  // namespace
}  // namespace moxell
