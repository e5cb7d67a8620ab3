/*
 * Checks how a brought-up session reads the battery gauge and reads and writes the charging
 * settings over GATT. The tests prepare values or faults on the simulated headset and connection,
 * run a session call to its end, and compare both the result and the operations the call added to
 * the connection log. The log matters as much as the result: it fixes the order of the operations
 * and shows which ones are not sent after a failure. A failed gauge read is thrown, while a failed
 * settings write comes back in the Result.
 */
#include <gtest/gtest.h>

#include <optional>

#include "tests/core/session/SessionFixture.h"

namespace moxell {
namespace {

class SessionBatteryTest : public SessionFixture {
 protected:
  // A brought-up vario: it has every battery and charging characteristic.
  void SetUp() override {
    start(DeviceHardware::vario);
    bringUp();
    // Marks the end of bring-up in the log, so logAfter(before) holds just what the test itself
    // caused.
    before = connection->log().size();
  }
  std::size_t before = 0;
};

TEST_F(SessionBatteryTest, TheGaugeReadsEnergyLevelAndHealthStatus) {
  // Two little-endian half-precision floats follow the first byte: 0x3C00 is 1.0 and 0xC000 is
  // -2.0. The last bytes of the other two values are plain integers, 0x57 for 87 and 0x64 for 100.
  headset->setBatteryEnergyStatus(Bytes{0x00, 0x00, 0x3C, 0x00, 0xC0});
  headset->setValue(GattUuids::batteryLevelStatusCharacteristic, Bytes{0x00, 0x00, 0x00, 0x57});
  headset->setBatteryHealthStatus(Bytes{0x00, 0x64});

  const std::optional<BatteryGauge> gauge = run(session->readBatteryGauge());

  EXPECT_EQ(gauge, internal::makeBatteryGauge(1.0f, -2.0f, 100.0f, 87.0f));
  EXPECT_EQ(logAfter(before),
            (OperationLog{LoggedOperation::read(GattUuids::batteryEnergyStatusCharacteristic),
                          LoggedOperation::read(GattUuids::batteryLevelStatusCharacteristic),
                          LoggedOperation::read(GattUuids::batteryHealthStatusCharacteristic)}));
}

TEST_F(SessionBatteryTest, AShortEnergyValueGivesNoGaugeAfterEveryRead) {
  // One byte short, so the second float is cut. The gauge is given up only after all three reads
  // have gone out.
  headset->setBatteryEnergyStatus(Bytes{0x00, 0x00, 0x3C, 0x00});

  EXPECT_EQ(run(session->readBatteryGauge()), std::nullopt);
  EXPECT_EQ(logAfter(before).size(), 3u);
}

TEST_F(SessionBatteryTest, AFailingReadEndsTheGaugeWithItsError) {
  const MoxellError failure = MoxellError::timeout("read Battery Level Status");
  connection->addFault(SimulatedConnection::Fault::fail(
      FaultMatch::on(OperationKind::read, GattUuids::batteryLevelStatusCharacteristic), failure));

  try {
    run(session->readBatteryGauge());
    ADD_FAILURE() << "readBatteryGauge did not throw";
  } catch (const Error& e) {
    EXPECT_EQ(moxellErrorOf(e), failure);
  }
  // The energy read and the failing level read; the health status is no longer asked for.
  EXPECT_EQ(logAfter(before).size(), 2u);
}

TEST_F(SessionBatteryTest, ChargingSettingsAreReadStayOnFirst) {
  // A flag byte of 0x02 counts as true, and zero minutes come back as 1.
  headset->setValue(GattUuids::stayOnWhileChargingCharacteristic, Bytes{0x02});
  headset->setValue(GattUuids::idlePowerOffCharacteristic, Bytes{0x00});
  EXPECT_EQ(run(session->readChargingSettings()), ChargingSettings(true, 1));

  // An empty flag value ends the call without settings, before the minutes are read.
  headset->setValue(GattUuids::stayOnWhileChargingCharacteristic, Bytes{});
  const std::size_t afterFirst = connection->log().size();
  EXPECT_EQ(run(session->readChargingSettings()), std::nullopt);
  EXPECT_EQ(logAfter(afterFirst),
            (OperationLog{LoggedOperation::read(GattUuids::stayOnWhileChargingCharacteristic)}));
}

TEST_F(SessionBatteryTest, ChargingSettingsAreWrittenMinutesFirst) {
  const Result<void> done = run(session->writeChargingSettings(ChargingSettings(true, 30)));

  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(logAfter(before),
            (OperationLog{LoggedOperation::write(GattUuids::idlePowerOffCharacteristic, Bytes{0x1E}),
                          LoggedOperation::write(GattUuids::stayOnWhileChargingCharacteristic,
                                                 Bytes{0x01})}));
}

TEST_F(SessionBatteryTest, AFailingMinutesWriteIsReturnedAndTheFlagIsNotSent) {
  const MoxellError failure = MoxellError::gattError(3, "write");
  connection->addFault(SimulatedConnection::Fault::fail(
      FaultMatch::on(OperationKind::write, GattUuids::idlePowerOffCharacteristic), failure));

  const Result<void> done = run(session->writeChargingSettings(ChargingSettings(false, 5)));

  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(moxellErrorOf(done.error()), failure);
  EXPECT_EQ(logAfter(before).size(), 1u);
}

TEST_F(SessionBatteryTest, AHeadsetWithoutTheCharacteristicsIsAskedNothing) {
  headset->removeCharacteristic(GattUuids::batteryEnergyStatusCharacteristic);
  // The stay-on characteristic remains, so one missing of the pair is enough to make the settings
  // unsupported, for reading and for writing.
  headset->removeCharacteristic(GattUuids::idlePowerOffCharacteristic);

  EXPECT_FALSE(session->supportsChargingSettings());
  EXPECT_EQ(run(session->readBatteryGauge()), std::nullopt);
  EXPECT_EQ(run(session->readChargingSettings()), std::nullopt);
  const Result<void> written = run(session->writeChargingSettings(ChargingSettings(true, 30)));
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(written.error().is<ChargingSettingsNotSupported>());
  EXPECT_EQ(logAfter(before), OperationLog{});
}

}  // namespace
}  // namespace moxell
