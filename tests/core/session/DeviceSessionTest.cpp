#include <gtest/gtest.h>

#include "core/session/DeviceSessionInternals.h"
#include "tests/core/session/SessionFixture.h"

namespace moxell {
namespace {

class DeviceSessionTest : public SessionFixture {};

TEST_F(DeviceSessionTest, ANewSessionStartsAtItsInitialValuesAndSendsNothing) {
  start(DeviceHardware::zentaV3);

  EXPECT_EQ(session->state()->value(), DeviceState::connecting());
  // -1 stands for a battery level not yet known, since 0 would be a possible reading.
  EXPECT_EQ(session->battery()->value(), -1.0f);
  EXPECT_EQ(session->contact()->value(), std::vector<bool>{});
  EXPECT_EQ(session->missedSamples()->value(), 0);
  EXPECT_EQ(session->info()->value(), std::nullopt);
  EXPECT_EQ(session->charging()->value(), std::nullopt);
  EXPECT_EQ(session->chargerConnected()->value(), std::nullopt);
  EXPECT_EQ(session->batteryLow()->value(), std::nullopt);
  EXPECT_EQ(session->undecodablePackets()->value(), 0);
  EXPECT_EQ(session->sampleCounterJumps()->value(), 0);
  EXPECT_EQ(session->stalePackets()->value(), 0);
  // start was given zentaV3, but the session begins with the default revision for the model.
  EXPECT_EQ(session->hardware(), DeviceHardware::legacyDefault(DeviceModel::zenta));
  EXPECT_EQ(session->currentConfig(), DeviceModel::zenta.defaultConfig());
  // 23 is the ATT default MTU, which applies until a larger one is negotiated.
  EXPECT_EQ(session->grantedMtu(), 23);
  EXPECT_EQ(session->state(), session->state());
  EXPECT_EQ(connection->log(), OperationLog{});
  EXPECT_EQ(runtime.liveTaskCount(), 0u);
}

TEST_F(DeviceSessionTest, LinkIsTheConnectionsOwnValue) {
  start(DeviceHardware::pikoV2);
  EXPECT_EQ(session->link(), connection->link());
}

TEST_F(DeviceSessionTest, FeatureQueriesAskTheConnectionEveryTime) {
  start(DeviceHardware::vario);
  EXPECT_TRUE(session->supportsTestSignal());
  EXPECT_TRUE(session->supportsDigitalInput());

  // Removed after the first queries, so an answer remembered from them would still be true and
  // fail below.
  headset->removeCharacteristic(GattUuids::outputModeCharacteristic);
  headset->removeCharacteristic(GattUuids::streamOptionsCharacteristic);

  EXPECT_FALSE(session->supportsTestSignal());
  EXPECT_FALSE(session->supportsDigitalInput());
}

TEST_F(DeviceSessionTest, OnlyOneStartCanClaimAReadySession) {
  start(DeviceHardware::pikoV2);
  EXPECT_FALSE(DeviceSessionInternals::claimIfReady(*session))
      << "a connecting session cannot be claimed";

  session->state()->setValue(DeviceState::ready());
  EXPECT_TRUE(DeviceSessionInternals::claimIfReady(*session));
  EXPECT_FALSE(DeviceSessionInternals::claimIfReady(*session)) << "the claim is held";

  DeviceSessionInternals::releaseStartClaim(*session);
  EXPECT_TRUE(DeviceSessionInternals::claimIfReady(*session));
  DeviceSessionInternals::releaseStartClaim(*session);
  session->state()->setValue(DeviceState::streaming());
  EXPECT_FALSE(DeviceSessionInternals::claimIfReady(*session))
      << "a streaming session cannot be claimed";
}

TEST_F(DeviceSessionTest, TheDefaultHostClockReadsTheRuntimesClock) {
  start(DeviceHardware::pikoV2);
  runtime.advanceBy(1'500);
  EXPECT_EQ(DeviceSessionInternals::hostClockNs(*session)(), runtime.nowNs());
}

}  // namespace
}  // namespace moxell
