/*
 * Runs the session's configure against a simulated headset and checks the result returned, the
 * GATT operations logged, and the configuration that the session and the store hold afterwards. A
 * configuration first passes checks that need no traffic, is then written, and counts as accepted
 * unless the status read that follows reports a rejection. The tests steer the headset's side
 * through connection faults, a reject switch or the raw status value. Log comparisons start at
 * `before`, which is taken once bring-up is over.
 */
#include <gtest/gtest.h>

#include <optional>

#include "core/session/DeviceSessionInternals.h"
#include "tests/core/session/SessionFixture.h"

namespace moxell {
namespace {

class SessionConfigTest : public SessionFixture {
 protected:
  // A brought-up zenta (revision zenta: rates 250 and 500) and a configuration other than the
  // one it runs with.
  void SetUp() override {
    start(DeviceHardware::zenta);
    bringUp();
    // Bring-up logs operations of its own, so the mark is set after it; logAfter(before) then
    // holds just what the test caused.
    before = connection->log().size();
  }

  const DeviceConfig other = withRate(DeviceModel::zenta.defaultConfig(), 500);
  std::size_t before = 0;
};

TEST_F(SessionConfigTest, AnAcceptedConfigurationIsWrittenCheckedKeptAndSaved) {
  const Result<void> done = run(session->configure(other));

  ASSERT_TRUE(done.has_value()) << done.error();
  // The whole log is compared, so an extra operation, or a status read ahead of the write, fails
  // the test too.
  EXPECT_EQ(logAfter(before),
            (OperationLog{LoggedOperation::write(GattUuids::channelsConfigCharacteristic,
                                                 PacketCodec::encodeConfig(other)),
                          LoggedOperation::read(GattUuids::streamStatusCharacteristic)}));
  EXPECT_EQ(session->currentConfig(), other);
  EXPECT_EQ(store->load(session->id()), other);
}

TEST_F(SessionConfigTest, RefusalsComeInOrderAndSendNothing) {
  // Breaks two rules at once, wrong model and no active channel. Getting the mismatch error back
  // shows that the model is checked before the channels.
  const DeviceConfig otherModelNoActive = withNoActiveChannel(DeviceModel::piko.defaultConfig());
  const DeviceConfig rateTheRevisionLacks = withRate(DeviceModel::zenta.defaultConfig(), 1000);
  const DeviceConfig noActive = withNoActiveChannel(DeviceModel::zenta.defaultConfig());

  const Result<void> mismatch = run(session->configure(otherModelNoActive));
  const Result<void> rate = run(session->configure(rateTheRevisionLacks));
  const Result<void> inactive = run(session->configure(noActive));

  ASSERT_FALSE(mismatch.has_value());
  ASSERT_FALSE(rate.has_value());
  ASSERT_FALSE(inactive.has_value());
  EXPECT_EQ(mismatch.error().description(),
            Error(internal::makeConfigModelMismatch(DeviceModel::zenta, DeviceModel::piko))
                .description());
  EXPECT_EQ(rate.error().description(),
            Error(internal::makeUnsupportedSampleRate(DeviceHardware::zenta, 1000)).description());
  EXPECT_TRUE(inactive.error().is<NoActiveChannel>());
  EXPECT_EQ(inactive.error().message(),
            "config has no active channel: a stream without EEG data cannot be decoded");
  // One look at the log covers all three refusals, since nothing else ran after `before`.
  EXPECT_EQ(logAfter(before), OperationLog{});
}

TEST_F(SessionConfigTest, ARejectedConfigurationIsNeitherKeptNorSaved) {
  const DeviceConfig running = session->currentConfig();
  // Gives the store a known entry, so the last check can tell an untouched entry from one
  // overwritten with `other`.
  store->save(session->id(), running);
  headset->setRejectsConfiguration(true);

  const Result<void> done = run(session->configure(other));

  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(moxellErrorOf(done.error()), MoxellError::configRejected());
  EXPECT_EQ(session->currentConfig(), running);
  EXPECT_EQ(store->load(session->id()), running);
}

TEST_F(SessionConfigTest, AFailedWriteIsReturnedWithoutAStatusRead) {
  const MoxellError failure = MoxellError::gattError(3, "write");
  connection->addFault(SimulatedConnection::Fault::fail(
      FaultMatch::on(OperationKind::write, GattUuids::channelsConfigCharacteristic), failure));

  const Result<void> done = run(session->configure(other));

  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(moxellErrorOf(done.error()), failure);
  // The failed write is still logged, so a status read after it would show up here as a second
  // entry.
  EXPECT_EQ(logAfter(before),
            (OperationLog{LoggedOperation::write(GattUuids::channelsConfigCharacteristic,
                                                 PacketCodec::encodeConfig(other))}));
  EXPECT_EQ(session->currentConfig(), DeviceModel::zenta.defaultConfig());
}

TEST_F(SessionConfigTest, AStatusThatIsMissingEmptyOrUnreadableIsNoRefusal) {
  headset->removeCharacteristic(GattUuids::streamStatusCharacteristic);
  const Result<void> withoutStatus = run(session->configure(other));
  ASSERT_TRUE(withoutStatus.has_value()) << withoutStatus.error();
  EXPECT_EQ(logAfter(before).only(OperationKind::read), OperationLog{});
  EXPECT_EQ(store->load(session->id()), other);

  // The second half starts with `other` in force, so it configures the default: a changed
  // currentConfig() then proves that the new configuration was kept. The headset is set to reject,
  // but the read that would reveal this times out, and a status that cannot be read does not count
  // as a refusal.
  headset->addCharacteristic(GattUuids::streamStatusCharacteristic);
  connection->addFault(SimulatedConnection::Fault::fail(
      FaultMatch::on(OperationKind::read, GattUuids::streamStatusCharacteristic),
      MoxellError::timeout("read Stream Status Characteristic")));
  headset->setRejectsConfiguration(true);
  const Result<void> unreadable = run(session->configure(DeviceModel::zenta.defaultConfig()));
  EXPECT_TRUE(unreadable.has_value());
  EXPECT_EQ(session->currentConfig(), DeviceModel::zenta.defaultConfig());
}

TEST_F(SessionConfigTest, EachStatusCheckRefusesOnlyItsOwnStatusByte) {
  struct Case {
    Bytes status;
    std::optional<MoxellError> afterConfig;
    std::optional<MoxellError> afterStart;
  };
  // Only the first byte decides: {0x02, 0x03} fails the configuration check and passes the start
  // check, and {0x03, 0x02} does the reverse. An empty status, 0x00 and 0xFF pass both.
  const Case cases[] = {
      {Bytes{}, std::nullopt, std::nullopt},
      {Bytes{0x00}, std::nullopt, std::nullopt},
      {Bytes{0x02, 0x03}, MoxellError::configRejected(), std::nullopt},
      {Bytes{0x03, 0x02}, std::nullopt, MoxellError::streamStartFailed()},
      {Bytes{0xFF}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.status));
    headset->setValue(GattUuids::streamStatusCharacteristic, c.status);
    // The checks report a refusal by throwing, so this turns the exception into an optional that
    // can be compared with the table; nullopt means that the check passed.
    const auto outcome = [&](async::Task<void> check) -> std::optional<MoxellError> {
      try {
        run(std::move(check));
      } catch (const Error& e) {
        return moxellErrorOf(e);
      }
      return std::nullopt;
    };
    EXPECT_EQ(outcome(DeviceSessionInternals::checkConfigAccepted(*session)), c.afterConfig);
    EXPECT_EQ(outcome(DeviceSessionInternals::checkStreamStarted(*session)), c.afterStart);
  }
}

}  // namespace
}  // namespace moxell
