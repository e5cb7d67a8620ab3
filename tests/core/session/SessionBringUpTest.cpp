#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/session/DeviceSessionInternals.h"
#include "platform/async/TaskHandle.h"
#include "tests/core/session/SessionFixture.h"

namespace moxell {
namespace {

using Kind = DeviceState::Kind;

// What bring-up sends to a headset whose configuration is accepted, up to and including the
// configuration status read.
OperationLog bringUpExchange(const DeviceConfig& written, bool withLevelStatus) {
  // These ten operations come before anything that concerns the battery level status, so that part
  // starts at index 10. Without it, the whole exchange is 13 operations long.
  OperationLog log{
      LoggedOperation::discoverServices(),
      LoggedOperation::requestMtu(512),
      LoggedOperation::requestHighThroughput(),
      LoggedOperation::read(GattUuids::manufacturerNameCharacteristic),
      LoggedOperation::read(GattUuids::modelNumberCharacteristic),
      LoggedOperation::read(GattUuids::hardwareVersionCharacteristic),
      LoggedOperation::read(GattUuids::firmwareVersionCharacteristic),
      LoggedOperation::read(GattUuids::serialNumberCharacteristic),
      LoggedOperation::setNotify(GattUuids::batteryLevelCharacteristic, true),
      LoggedOperation::read(GattUuids::batteryLevelCharacteristic)};
  if (withLevelStatus) {
    log.append(LoggedOperation::setNotify(GattUuids::batteryLevelStatusCharacteristic, true));
    log.append(LoggedOperation::read(GattUuids::batteryLevelStatusCharacteristic));
  }
  log.append(LoggedOperation::setNotify(GattUuids::streamDataCharacteristic, true));
  log.append(LoggedOperation::write(GattUuids::channelsConfigCharacteristic,
                                    PacketCodec::encodeConfig(written)));
  log.append(LoggedOperation::read(GattUuids::streamStatusCharacteristic));
  return log;
}

class SessionBringUpTest : public SessionFixture {};

TEST_F(SessionBringUpTest, BringsAHeadsetWithBatteryLevelStatusToReady) {
  start(DeviceHardware::vario);
  connection->setMtuAnswer(185);
  headset->setBatteryLevelStatus(Bytes{0x00, 0x22, 0x01});

  bringUp();

  const DeviceConfig expected = DeviceModel::vario.defaultConfig();
  EXPECT_EQ(connection->log(), bringUpExchange(expected, true));
  EXPECT_EQ(session->state()->value(), DeviceState::ready());
  EXPECT_EQ(session->info()->value(),
            DeviceInfo("Moxell", "6", "1.0", "3.2.1", "MXVARIO-0001"));
  EXPECT_EQ(session->hardware(), DeviceHardware::vario);
  EXPECT_EQ(session->grantedMtu(), 185);
  EXPECT_EQ(session->battery()->value(), 80.0f);
  EXPECT_EQ(session->charging()->value(), true);
  EXPECT_EQ(session->chargerConnected()->value(), true);
  EXPECT_EQ(session->batteryLow()->value(), true);
  EXPECT_EQ(session->currentConfig(), expected);
  EXPECT_EQ(store->load(session->id()), expected);
  EXPECT_EQ(headset->channelsConfig(), PacketCodec::encodeConfig(expected));
  EXPECT_EQ(DeviceSessionInternals::watcherCount(*session), 3u);
}

TEST_F(SessionBringUpTest, AHeadsetWithoutBatteryLevelStatusGetsTwoWatchersAndNoFlags) {
  start(DeviceHardware::pikoV2);

  bringUp();

  EXPECT_EQ(connection->log(), bringUpExchange(DeviceModel::piko.defaultConfig(), false));
  EXPECT_EQ(DeviceSessionInternals::watcherCount(*session), 2u);
  EXPECT_EQ(session->charging()->value(), std::nullopt);
  EXPECT_EQ(session->chargerConnected()->value(), std::nullopt);
  EXPECT_EQ(session->batteryLow()->value(), std::nullopt);
}

TEST_F(SessionBringUpTest, WithoutDeviceInformationEveryTextIsAbsentAndTheRevisionIsTheLegacyOne) {
  sim::HeadsetSettings settings = sim::HeadsetSettings::defaults(DeviceHardware::zentaV3);
  // One by one: g++ 12 takes the chained copies of an optional text for uninitialised reads.
  settings.manufacturer = std::nullopt;
  settings.modelNumber = std::nullopt;
  settings.hardwareVersion = std::nullopt;
  settings.firmwareVersion = std::nullopt;
  settings.serialNumber = std::nullopt;
  start(settings);

  bringUp();

  EXPECT_EQ(connection->log().only(OperationKind::read).entries().front(),
            LoggedOperation::read(GattUuids::batteryLevelCharacteristic));
  EXPECT_EQ(session->info()->value(),
            DeviceInfo(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(session->hardware(), DeviceHardware::legacyDefault(DeviceModel::zenta));
}

TEST_F(SessionBringUpTest, DeviceInformationTextsAreCleanedAndAFailedReadSkipsOnlyItsText) {
  sim::HeadsetSettings settings = sim::HeadsetSettings::defaults(DeviceHardware::zenta);
  // Only blanks: cleaned to nothing, it counts as absent, not as an empty text.
  settings.modelNumber = "   ";
  // The explicit length 7 keeps the leading NUL, which would otherwise end the text at once; the
  // literal is split because a 3 directly after \0 would be read as part of the octal escape.
  // Cleaning must strip both the NUL and the line feed and leave 3.2.1.
  settings.firmwareVersion = std::string("\0" "3.2.1\n", 7);
  start(settings);
  connection->addFault(SimulatedConnection::Fault::fail(
      FaultMatch::on(OperationKind::read, GattUuids::manufacturerNameCharacteristic),
      MoxellError::gattError(2, "read")));

  bringUp();

  EXPECT_EQ(session->info()->value(),
            DeviceInfo(std::nullopt, std::nullopt, "1.0", "3.2.1", "MXZENTA-0001"));
  // No model number names no revision: the model's legacy default.
  EXPECT_EQ(session->hardware(), DeviceHardware::zentaV2);
}

TEST_F(SessionBringUpTest, ARevisionOfAnotherModelGivesTheLegacyDefault) {
  sim::HeadsetSettings settings = sim::HeadsetSettings::defaults(DeviceHardware::pikoV2);
  // An existing revision code, but one of a grando, which must not be taken over by a piko
  // session.
  settings.modelNumber = std::to_string(DeviceHardware::grando.code());
  start(settings);

  bringUp();

  EXPECT_EQ(session->hardware(), DeviceHardware::pikoV2);
}

TEST_F(SessionBringUpTest, BatteryLevelIsTakenAsItComesAndAnEmptyValueIsMinusOne) {
  start(DeviceHardware::pikoV2);
  headset->setValue(GattUuids::batteryLevelCharacteristic, Bytes{});
  bringUp();
  EXPECT_EQ(session->battery()->value(), -1.0f);

  start(DeviceHardware::pikoV2);
  // Above 100 on purpose: the level is passed on without clamping.
  headset->setBatteryLevel(200);
  bringUp();
  EXPECT_EQ(session->battery()->value(), 200.0f);
}

TEST_F(SessionBringUpTest, AFailingBatteryLevelStatusSwitchOnIsSkipped) {
  start(DeviceHardware::vario);
  connection->addFault(SimulatedConnection::Fault::fail(
      FaultMatch::on(OperationKind::setNotify, GattUuids::batteryLevelStatusCharacteristic),
      MoxellError::gattError(3, "setNotify")));

  bringUp();

  OperationLog expected = bringUpExchange(DeviceModel::vario.defaultConfig(), false);
  std::vector<LoggedOperation> entries = expected.entries();
  // Index 10 is right after the battery level read. The failed switch-on itself is logged, but the
  // read that normally follows it is not sent, and bring-up goes on with the stream.
  entries.insert(entries.begin() + 10,
                 LoggedOperation::setNotify(GattUuids::batteryLevelStatusCharacteristic, true));
  EXPECT_EQ(connection->log(), OperationLog(entries));
  EXPECT_EQ(session->charging()->value(), std::nullopt);
  EXPECT_EQ(session->chargerConnected()->value(), std::nullopt);
  EXPECT_EQ(session->batteryLow()->value(), std::nullopt);
}

TEST_F(SessionBringUpTest, AStoredConfigurationIsWrittenOnlyWhileItFitsTheHardware) {
  const DeviceConfig defaults = DeviceModel::piko.defaultConfig();
  const DeviceConfig fitting = withRate(defaults, 500);
  const DeviceConfig rateTheRevisionLacks = withRate(defaults, 1000);
  const DeviceConfig noActiveChannel = withNoActiveChannel(defaults);
  // `stored` is what the store holds before bring-up, `written` what the headset, the session and
  // the store must all hold afterwards. A configuration that does not fit is replaced by the
  // model's default, in the store too: pikoV2 takes a rate of 500 as stored, but 1000 gives way to
  // the default.
  struct Case {
    std::string_view name;
    DeviceConfig stored;
    DeviceConfig written;
  };
  for (const Case& c : {Case{"fitting", fitting, fitting},
                        Case{"rate the revision lacks", rateTheRevisionLacks, defaults},
                        Case{"no active channel", noActiveChannel, defaults}}) {
    SCOPED_TRACE(c.name);
    start(DeviceHardware::pikoV2);
    // Has to follow start(), since the session's id is the key.
    store->save(session->id(), c.stored);

    bringUp();

    EXPECT_EQ(headset->lastWrite(GattUuids::channelsConfigCharacteristic),
              PacketCodec::encodeConfig(c.written));
    EXPECT_EQ(session->currentConfig(), c.written);
    EXPECT_EQ(store->load(session->id()), c.written);
  }
}

TEST_F(SessionBringUpTest, ARejectedConfigurationEndsBringUpInThatError) {
  start(DeviceHardware::pikoV2);
  headset->setRejectsConfiguration(true);

  const Result<void> up = run(session->initialize());

  ASSERT_FALSE(up.has_value());
  EXPECT_EQ(moxellErrorOf(up.error()), MoxellError::configRejected());
  EXPECT_EQ(session->state()->value(), DeviceState::error(MoxellError::configRejected()));
  EXPECT_EQ(session->currentConfig(), DeviceModel::piko.defaultConfig());
  EXPECT_EQ(store->load(session->id()), std::nullopt);
  EXPECT_EQ(DeviceSessionInternals::watcherCount(*session), 0u);
}

TEST_F(SessionBringUpTest, EveryStepThatMustSucceedEndsBringUpWithItsError) {
  struct Case {
    OperationKind kind;
    std::string_view characteristic;
  };
  constexpr Case kCases[] = {
      {OperationKind::discoverServices, ""},
      {OperationKind::requestMtu, ""},
      {OperationKind::requestHighThroughput, ""},
      {OperationKind::setNotify, GattUuids::batteryLevelCharacteristic},
      {OperationKind::read, GattUuids::batteryLevelCharacteristic},
      {OperationKind::setNotify, GattUuids::streamDataCharacteristic},
      {OperationKind::write, GattUuids::channelsConfigCharacteristic},
  };
  const MoxellError failure = MoxellError::timeout("the failing step");
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.kind << " " << c.characteristic);
    start(DeviceHardware::pikoV2);
    connection->addFault(
        SimulatedConnection::Fault::fail(FaultMatch::on(c.kind, c.characteristic), failure));

    const Result<void> up = run(session->initialize());

    ASSERT_FALSE(up.has_value());
    EXPECT_EQ(moxellErrorOf(up.error()), failure);
    EXPECT_EQ(session->state()->value(), DeviceState::error(failure));
    const LoggedOperation last = connection->log().entries().back();
    EXPECT_EQ(last.kind, c.kind);
    EXPECT_EQ(last.characteristic, c.characteristic);
    EXPECT_EQ(DeviceSessionInternals::watcherCount(*session), 0u);
  }
}

TEST_F(SessionBringUpTest, AHeadsetWithoutBatteryLevelFailsBringUp) {
  sim::HeadsetSettings settings = sim::HeadsetSettings::defaults(DeviceHardware::pikoV2);
  // Unlike the battery level status, this characteristic is required: its absence ends bring-up
  // with notConnected, although no link drop is scripted.
  settings.absent.insert(std::string(GattUuids::batteryLevelCharacteristic));
  start(settings);

  const Result<void> up = run(session->initialize());

  ASSERT_FALSE(up.has_value());
  EXPECT_EQ(session->state()->value(), DeviceState::error(MoxellError::notConnected()));
}

TEST_F(SessionBringUpTest, ALinkDroppingAsBringUpCompletesFailsIt) {
  start(DeviceHardware::pikoV2);
  connection->addFault(SimulatedConnection::Fault::dropLink(
      FaultMatch::on(OperationKind::read, GattUuids::streamStatusCharacteristic),
      sim::LinkDrop::afterDelivery));

  const Result<void> up = run(session->initialize());

  const MoxellError expected =
      MoxellError::disconnected("the link dropped as the connection was completed");
  ASSERT_FALSE(up.has_value());
  EXPECT_EQ(moxellErrorOf(up.error()), expected);
  EXPECT_EQ(session->state()->value(), DeviceState::error(expected));
  // The link watcher then sees the link down and stops every watcher.
  runtime.runUntilIdle();
  EXPECT_EQ(session->state()->value(), DeviceState::disconnected());
  EXPECT_EQ(DeviceSessionInternals::watcherCount(*session), 0u);
  EXPECT_EQ(runtime.liveTaskCount(), 0u);
}

TEST_F(SessionBringUpTest, ADisconnectDuringBringUpFailsItAndTheCleanUpLeavesNoWatcher) {
  // Every operation takes 1 ms; the disconnect lands while the n-th one is pending. Its own
  // first call takes 1 ms too, so from the status read (the 13th) on, bring-up ends first.
  constexpr std::uint64_t kAnswerNs = 1'000'000;
  for (std::uint64_t n = 1; n <= 12; ++n) {
    SCOPED_TRACE(n);
    start(DeviceHardware::pikoV2);
    connection->setAnswerDelayNs(kAnswerNs);
    async::TaskHandle<Result<void>> up = async::spawn(runtime, session->initialize());
    // Stops in the middle of the n-th operation: at 0.5 ms for n = 1, at 11.5 ms for n = 12, when
    // eleven operations have been answered and the twelfth is pending.
    runtime.advanceBy((n - 1) * kAnswerNs + kAnswerNs / 2);
    // Spawned, not run to its end, so that both calls are in flight together.
    async::TaskHandle<void> down = async::spawn(runtime, session->disconnect());

    const Result<void> result = up.wait();
    down.wait();
    ASSERT_FALSE(result.has_value());
    // The pending step fails with the disconnection, a later one on the dead link with
    // notConnected, the completion with its own disconnection.
    const std::optional<MoxellError::Kind> kind =
        moxellErrorOf(result.error()).transform(&MoxellError::kind);
    EXPECT_TRUE(kind == MoxellError::Kind::disconnected || kind == MoxellError::Kind::notConnected)
        << result.error();
    // What the client does after a failed bring-up.
    run(session->disconnect());
    runtime.runUntilIdle();
    EXPECT_EQ(session->state()->value(), DeviceState::disconnected());
    EXPECT_EQ(runtime.liveTaskCount(), 0u);
  }
}

TEST_F(SessionBringUpTest, DisconnectEndsDisconnectedEvenWhenEveryCallFails) {
  start(DeviceHardware::vario);
  bringUp();
  const std::size_t before = connection->log().size();
  connection->addFault(SimulatedConnection::Fault::fail(FaultMatch{}.andLater(),
                                                        MoxellError::timeout("anything")));

  run(session->disconnect());

  EXPECT_EQ(logAfter(before),
            (OperationLog{LoggedOperation::setNotify(GattUuids::streamDataCharacteristic, false),
                          LoggedOperation::disconnect()}));
  EXPECT_EQ(session->state()->value(), DeviceState::disconnected());
  EXPECT_EQ(DeviceSessionInternals::watcherCount(*session), 0u);
  runtime.runUntilIdle();
  EXPECT_EQ(runtime.liveTaskCount(), 0u);
}

TEST_F(SessionBringUpTest, ASecondInitializeReplacesTheWatchersOfTheFirst) {
  start(DeviceHardware::vario);
  bringUp();
  ASSERT_EQ(runtime.liveTaskCount(), 3u);

  bringUp();

  EXPECT_EQ(session->state()->value(), DeviceState::ready());
  EXPECT_EQ(DeviceSessionInternals::watcherCount(*session), 3u);
  EXPECT_EQ(runtime.liveTaskCount(), 3u);
}

}  // namespace
}  // namespace moxell
