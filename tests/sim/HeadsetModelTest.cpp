// HeadsetModel: the GATT table per revision, the ATT answers, the stream-status rules and the
// order of notifications.

#include "sim/HeadsetModel.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/async/SimulatedRuntime.h"
#include "protocol/DeviceConfig.h"
#include "protocol/GattUuids.h"
#include "protocol/ImpedanceMode.h"
#include "protocol/PacketCodec.h"
#include "protocol/TimeSyncBlock.h"

namespace moxell::sim {
namespace {

namespace U = GattUuids;

// Records every notification it receives; optionally calls back into the headset from inside
// the first one, as a link that answers a notification at once would.
class RecordingLink final : public HeadsetLink {
 public:
  // Stores the notification and takes the pending reaction under the lock, then runs the reaction
  // after the inner block has released it. The reaction may change the headset again, and that can
  // re-enter this method on the same thread. With the lock still held, the second entry would try
  // to lock a non-recursive mutex it already owns.
  void onNotification(const std::string& characteristic, Bytes value) override {
    std::function<void()> reaction;
    {
      std::lock_guard lock(mutex);
      received.emplace_back(characteristic, value);
      // Taking the reaction out leaves reactOnce empty, so the nested notification that the
      // reaction causes finds nothing to run. Copying it instead would make each notification
      // trigger another without end.
      reaction = std::exchange(reactOnce, nullptr);
    }
    if (reaction) reaction();
  }

  // Guards received and reactOnce while notifications arrive. Tests set reactOnce without it, so
  // that must happen before the call that triggers the notification.
  std::mutex mutex;
  std::vector<std::pair<std::string, Bytes>> received;
  std::function<void()> reactOnce;
};

// Asks the headset about each characteristic of the known profile, so the result is always a
// subset of that profile. A characteristic outside GattProfile::all() would not show up here.
std::set<std::string> presentCharacteristics(const HeadsetModel& headset) {
  std::set<std::string> present;
  for (const GattService& service : GattProfile::all()) {
    for (const GattCharacteristic& c : service.characteristics) {
      if (headset.has(c.uuid)) present.insert(c.uuid);
    }
  }
  return present;
}

// Copies the views into owned strings so the sets can be compared with the uuid strings of the
// profile. The comparison is by exact text, so letter case matters here.
std::set<std::string> uuids(std::initializer_list<std::string_view> list) {
  std::set<std::string> out;
  for (std::string_view u : list) out.emplace(u);
  return out;
}

// The 14 characteristics expected even on a revision without a gyroscope. Other expectations start
// from a copy of this set and add or erase entries.
const std::set<std::string> kEveryRevision = uuids({
    U::modelNumberCharacteristic, U::hardwareVersionCharacteristic, U::firmwareVersionCharacteristic,
    U::manufacturerNameCharacteristic, U::serialNumberCharacteristic, U::streamControlCharacteristic,
    U::channelsConfigCharacteristic, U::streamDataCharacteristic, U::streamStatusCharacteristic,
    U::outputModeCharacteristic, U::batteryLevelCharacteristic,
    U::firmwareUpdateControlCharacteristic, U::firmwareUpdateStatusCharacteristic,
    U::firmwareUpdatePacketCharacteristic});

// The base set plus seven more characteristics, 21 in all.
std::set<std::string> withGyroscopeGeneration() {
  std::set<std::string> all = kEveryRevision;
  for (std::string_view u :
       {U::batteryLevelStatusCharacteristic, U::batteryEnergyStatusCharacteristic,
        U::batteryHealthStatusCharacteristic, U::stayOnWhileChargingCharacteristic,
        U::idlePowerOffCharacteristic, U::streamOptionsCharacteristic, U::timeSyncCharacteristic}) {
    all.emplace(u);
  }
  return all;
}

TEST(HeadsetModelTable, RevisionsWithAGyroscopeCarryTheWholeProfileTheOthersTheBase) {
  for (DeviceHardware hardware : DeviceHardware::allCases()) {
    SCOPED_TRACE(hardware.rawValue());
    const auto headset = HeadsetModel::create(hardware);
    // The sets must be equal, so a characteristic too many fails the test just as a missing one
    // does.
    EXPECT_EQ(presentCharacteristics(*headset),
              hardware.hasGyro() ? withGyroscopeGeneration() : kEveryRevision);
  }
}

TEST(HeadsetModelTable, SettingsRemoveAndAddCharacteristicsAndAbsentTextsRemoveTheirs) {
  HeadsetSettings settings = HeadsetSettings::defaults(DeviceHardware::pikoV2);
  // A text without a value takes its characteristic out of the table, although it is not named in
  // absent.
  settings.serialNumber = std::nullopt;
  settings.absent.emplace(U::outputModeCharacteristic);
  // This revision starts from the base set, so the time sync characteristic can be present only
  // because of this line.
  settings.added.emplace(U::timeSyncCharacteristic);
  const auto headset = HeadsetModel::create(settings);

  // Worked out from the base set: 14 entries, less the serial number and the output mode, plus
  // time sync, gives 13.
  std::set<std::string> expected = kEveryRevision;
  expected.erase(std::string(U::serialNumberCharacteristic));
  expected.erase(std::string(U::outputModeCharacteristic));
  expected.emplace(U::timeSyncCharacteristic);
  EXPECT_EQ(presentCharacteristics(*headset), expected);

  // Removal also works on a headset that already exists. A read then gets the same invalid-handle
  // error as a uuid the headset never had.
  headset->removeCharacteristic(U::timeSyncCharacteristic);
  EXPECT_FALSE(headset->has(U::timeSyncCharacteristic));
  EXPECT_EQ(headset->read(U::timeSyncCharacteristic), AttResult<Bytes>(std::unexpected(AttError::invalidHandle())));
}

TEST(HeadsetModelTable, ServicesListOnlyServicesThatKeepACharacteristic) {
  HeadsetSettings settings = HeadsetSettings::defaults(DeviceHardware::zentaV3);
  // With this characteristic gone its service has nothing left, so the list expected below has no
  // time sync service. Comparing vectors also fixes the order of the services.
  settings.absent.emplace(U::timeSyncCharacteristic);
  const auto headset = HeadsetModel::create(settings);
  std::vector<std::string> services;
  for (const GattService& s : headset->services()) services.push_back(s.uuid);
  EXPECT_EQ(services, (std::vector<std::string>{
                          std::string(U::deviceInformationService), std::string(U::streamService),
                          std::string(U::batteryService), std::string(U::firmwareUpdateService),
                          std::string(U::chargingSettingsService), std::string(U::streamOptionsService)}));
}

TEST(HeadsetModelDefaults, TheKitRecognisesTheDefaultsOfEveryRevision) {
  for (DeviceHardware hardware : DeviceHardware::allCases()) {
    SCOPED_TRACE(hardware.rawValue());
    const auto headset = HeadsetModel::create(hardware, 12);
    // The advertised name must lead back to the model, and the two device information texts
    // further down to the exact revision. Changing a default text can therefore break recognition
    // even if the headset itself still works.
    EXPECT_EQ(DeviceModel::fromAdvertisedName(headset->advertisedName()), hardware.model());
    const auto text = [&](std::string_view uuid) {
      // value() throws when the read was refused, so a missing text fails the test instead of
      // passing as an empty string.
      const Bytes bytes = headset->read(uuid).value();
      return std::string(bytes.begin(), bytes.end());
    };
    EXPECT_EQ(DeviceHardware::fromDeviceInfo(text(U::modelNumberCharacteristic),
                                             text(U::hardwareVersionCharacteristic)),
              hardware);
    // 36 is the length of a UUID in text form: 32 hex digits and four hyphens. Only the length is
    // checked, not the characters.
    EXPECT_EQ(headset->identifier().size(), 36u);
  }
  // Two headsets of one model are told apart by the second argument to create.
  EXPECT_NE(HeadsetModel::create(DeviceModel::piko, 1)->identifier(),
            HeadsetModel::create(DeviceModel::piko, 2)->identifier());
}

class HeadsetModelTest : public ::testing::Test {
 protected:
  // This revision has the battery status, charging and time sync characteristics that the tests
  // below use, so a revision with only the base set could not replace it.
  std::shared_ptr<HeadsetModel> headset = HeadsetModel::create(DeviceHardware::vario);
  std::shared_ptr<RecordingLink> link = std::make_shared<RecordingLink>();

  void SetUp() override {
    headset->attach(link);
    // Recording is off by default, and the charging settings test compares the full request log.
    headset->setRecordsRequests(true);
  }
  // Returns a copy made under the lock, so the caller can compare it without holding the mutex.
  std::vector<std::pair<std::string, Bytes>> notifications() {
    std::lock_guard lock(link->mutex);
    return link->received;
  }
};

TEST_F(HeadsetModelTest, RequestsAPropertyTheCharacteristicLacksAreRefusedWithTheirAttError) {
  const Bytes one{0x01};
  EXPECT_EQ(headset->read(U::streamControlCharacteristic),
            AttResult<Bytes>(std::unexpected(AttError::readNotPermitted())));
  EXPECT_EQ(headset->write(U::streamDataCharacteristic, one),
            AttResult<void>(std::unexpected(AttError::writeNotPermitted())));
  // The same characteristic accepts a write with response in the next test. Here only the kind of
  // write is refused.
  EXPECT_EQ(headset->write(U::channelsConfigCharacteristic, one, /*withResponse=*/false),
            AttResult<void>(std::unexpected(AttError::writeNotPermitted())));
  EXPECT_EQ(headset->setNotify(U::modelNumberCharacteristic, true),
            AttResult<void>(std::unexpected(AttError::requestNotSupported())));
  EXPECT_EQ(headset->read("00001234-0000-1000-8000-00805F9B34FB"),
            AttResult<Bytes>(std::unexpected(AttError::invalidHandle())));
  // The first byte alone would be the start command. The write must fail on its length, and the
  // check that no stream runs shows that the leading 0x01 was not acted on.
  const Bytes two{0x01, 0x00};
  EXPECT_EQ(headset->write(U::streamControlCharacteristic, two),
            AttResult<void>(std::unexpected(AttError::invalidAttributeValueLength())));
  EXPECT_FALSE(headset->isStreaming());
}

TEST_F(HeadsetModelTest, AcceptedConfigurationBecomesActiveAndTheStatusFollowsTheCommands) {
  const DeviceConfig config(DeviceModel::vario, DeviceModel::vario.channels(),
                            {24, 24, 24, 24, 0, 0, 1, 1},
                            {true, false, false, false, false, false, false, false},
                            {true, true, true, true, false, false, true, true}, 1000,
                            ImpedanceMode::off);
  const Bytes payload = PacketCodec::encodeConfig(config);
  // Before any write the active configuration is the model's default, in the same encoding that a
  // client writes.
  EXPECT_EQ(headset->channelsConfig(), PacketCodec::encodeConfig(DeviceModel::vario.defaultConfig()));

  ASSERT_TRUE(headset->write(U::channelsConfigCharacteristic, payload));
  EXPECT_EQ(headset->channelsConfig(), payload);
  EXPECT_EQ(headset->read(U::channelsConfigCharacteristic), AttResult<Bytes>(payload));
  EXPECT_EQ(headset->read(U::streamStatusCharacteristic), AttResult<Bytes>(Bytes{0}));

  const Bytes start{0x01};
  const Bytes stop{0x00};
  ASSERT_TRUE(headset->write(U::streamControlCharacteristic, start));
  EXPECT_TRUE(headset->isStreaming());
  EXPECT_EQ(headset->streamStatus(), Bytes{HeadsetModel::statusStreaming});
  ASSERT_TRUE(headset->write(U::streamControlCharacteristic, stop));
  EXPECT_FALSE(headset->isStreaming());
  EXPECT_EQ(headset->streamStatus(), Bytes{HeadsetModel::statusIdle});

  // The write still succeeds when the start fails. A client learns of the failure only from the
  // stream status.
  headset->setStreamStartFails(true);
  ASSERT_TRUE(headset->write(U::streamControlCharacteristic, start));
  EXPECT_FALSE(headset->isStreaming());
  EXPECT_EQ(headset->streamStatus(), Bytes{HeadsetModel::statusStartFailed});
}

TEST_F(HeadsetModelTest, RejectedOrMalformedConfigurationsSetStatusTwoAndKeepTheActiveOne) {
  const Bytes active = headset->channelsConfig();
  const Bytes valid = PacketCodec::encodeConfig(DeviceModel::vario.defaultConfig());
  struct Case {
    const char* fault;
    Bytes payload;
  };
  // Each altered payload changes one byte of a valid one, so the rejection can come only from that
  // byte. The impedance code is at index 0, a gain at index 3 and the rate code last.
  Bytes gainThree = valid;
  gainThree[3] = 3;
  Bytes rateSeven = valid;
  rateSeven.back() = 7;
  Bytes impedanceFour = valid;
  impedanceFour[0] = 4;
  Bytes oneShort(valid.begin(), valid.end() - 1);
  const Bytes zentaSized = PacketCodec::encodeConfig(DeviceModel::zenta.defaultConfig());
  const std::vector<Case> cases = {{"gain 3", gainThree},       {"rate code 7", rateSeven},
                                   {"impedance code 4", impedanceFour}, {"one byte short", oneShort},
                                   {"another model's length", zentaSized}, {"empty", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    // Resets the status so that every case has to set the rejected status itself. Without this,
    // the first rejection would satisfy the check for all the later cases.
    headset->setValue(U::streamStatusCharacteristic, Bytes{0});
    EXPECT_TRUE(headset->write(U::channelsConfigCharacteristic, c.payload));
    EXPECT_EQ(headset->streamStatus(), Bytes{HeadsetModel::statusConfigRejected});
    EXPECT_EQ(headset->channelsConfig(), active);
  }

  // With this switch on, even a valid payload is rejected. Once it is off, the same payload is
  // accepted and clears the rejected status without a reset by hand.
  headset->setRejectsConfiguration(true);
  EXPECT_TRUE(headset->write(U::channelsConfigCharacteristic, valid));
  EXPECT_EQ(headset->streamStatus(), Bytes{HeadsetModel::statusConfigRejected});
  headset->setRejectsConfiguration(false);
  EXPECT_TRUE(headset->write(U::channelsConfigCharacteristic, valid));
  EXPECT_EQ(headset->streamStatus(), Bytes{HeadsetModel::statusIdle});
}

TEST_F(HeadsetModelTest, NotifiesOnlySwitchedOnCharacteristicsInTheOrderSent) {
  headset->setBatteryLevel(50);  // not switched on yet
  ASSERT_TRUE(headset->setNotify(U::batteryLevelCharacteristic, true));
  ASSERT_TRUE(headset->setNotify(U::batteryLevelStatusCharacteristic, true));
  headset->setBatteryLevel(49);
  headset->setBatteryLevelStatus(Bytes{0x00, 0x22, 0x01});
  headset->setBatteryLevel(48);
  ASSERT_TRUE(headset->setNotify(U::batteryLevelStatusCharacteristic, false));
  // The value is stored although its notifications are off: the link gets nothing, but the read at
  // the end returns the new bytes.
  headset->setBatteryLevelStatus(Bytes{0x00, 0x00, 0x00});

  using N = std::pair<std::string, Bytes>;
  // One list holds both characteristics, so the check covers their order relative to each other.
  // Levels 49 and 48 must surround the status bytes, and 50 must be missing.
  EXPECT_EQ(notifications(), (std::vector<N>{{std::string(U::batteryLevelCharacteristic), {49}},
                                             {std::string(U::batteryLevelStatusCharacteristic), {0x00, 0x22, 0x01}},
                                             {std::string(U::batteryLevelCharacteristic), {48}}}));
  EXPECT_EQ(headset->read(U::batteryLevelStatusCharacteristic), AttResult<Bytes>(Bytes{0x00, 0x00, 0x00}));
}

TEST_F(HeadsetModelTest, ALinkThatNotifiesFromInsideANotificationGetsBothInOrder) {
  ASSERT_TRUE(headset->setNotify(U::batteryLevelCharacteristic, true));
  // Runs while the headset is still delivering level 1. The link records a notification before it
  // reacts, so 1 must come before 2. A headset that held a non-recursive lock during delivery
  // would hang here.
  link->reactOnce = [this] { headset->setBatteryLevel(2); };
  headset->setBatteryLevel(1);
  using N = std::pair<std::string, Bytes>;
  EXPECT_EQ(notifications(), (std::vector<N>{{std::string(U::batteryLevelCharacteristic), {1}},
                                             {std::string(U::batteryLevelCharacteristic), {2}}}));
}

TEST_F(HeadsetModelTest, DetachingSwitchesNotificationsOffAndStopsTheStream) {
  ASSERT_TRUE(headset->setNotify(U::batteryLevelCharacteristic, true));
  const Bytes start{0x01};
  ASSERT_TRUE(headset->write(U::streamControlCharacteristic, start));
  headset->detach(nullptr);  // not the attached link: nothing changes
  EXPECT_TRUE(headset->isNotifying(U::batteryLevelCharacteristic));

  // Detaching takes effect only for the link that is attached, identified by its pointer. It also
  // ends the stream, though no stop command was written.
  headset->detach(link.get());
  EXPECT_FALSE(headset->linkAttached());
  EXPECT_FALSE(headset->isNotifying(U::batteryLevelCharacteristic));
  EXPECT_FALSE(headset->isStreaming());
  EXPECT_FALSE(headset->notify(U::batteryLevelCharacteristic, Bytes{7}));
  EXPECT_TRUE(notifications().empty());
}

TEST_F(HeadsetModelTest, ChargingSettingsWrittenAreReadBack) {
  EXPECT_EQ(headset->read(U::stayOnWhileChargingCharacteristic), AttResult<Bytes>(Bytes{0}));
  EXPECT_EQ(headset->read(U::idlePowerOffCharacteristic), AttResult<Bytes>(Bytes{15}));
  const Bytes minutes{30};
  const Bytes on{1};
  ASSERT_TRUE(headset->write(U::idlePowerOffCharacteristic, minutes));
  ASSERT_TRUE(headset->write(U::stayOnWhileChargingCharacteristic, on));
  EXPECT_EQ(headset->read(U::idlePowerOffCharacteristic), AttResult<Bytes>(minutes));
  EXPECT_EQ(headset->read(U::stayOnWhileChargingCharacteristic), AttResult<Bytes>(on));
  // The log keeps requests in the order they arrived, and writes carry their bytes. Turning
  // recording on in SetUp adds no entry.
  EXPECT_EQ(headset->received(),
            (OperationLog{LoggedOperation::read(U::stayOnWhileChargingCharacteristic),
                          LoggedOperation::read(U::idlePowerOffCharacteristic),
                          LoggedOperation::write(U::idlePowerOffCharacteristic, minutes),
                          LoggedOperation::write(U::stayOnWhileChargingCharacteristic, on),
                          LoggedOperation::read(U::idlePowerOffCharacteristic),
                          LoggedOperation::read(U::stayOnWhileChargingCharacteristic)}));
}

TEST(HeadsetModelRequestLogTest, RequestsAreKeptOnlyWhileRecording) {
  // A streaming headset answers pings for as long as it runs: by default it keeps none of them.
  const auto headset = HeadsetModel::create(DeviceHardware::vario);
  ASSERT_TRUE(headset->read(U::batteryLevelCharacteristic));
  EXPECT_EQ(headset->received(), OperationLog{});

  headset->setRecordsRequests(true);
  ASSERT_TRUE(headset->read(U::timeSyncCharacteristic));
  // Turning recording off keeps what was already logged. The second read and the MTU exchange
  // leave no trace, so exactly one entry remains.
  headset->setRecordsRequests(false);
  ASSERT_TRUE(headset->read(U::timeSyncCharacteristic));
  EXPECT_EQ(headset->exchangeMtu(185), 185);

  EXPECT_EQ(headset->received(), OperationLog{LoggedOperation::read(U::timeSyncCharacteristic)});
}

TEST_F(HeadsetModelTest, MtuExchangeGrantsAtMostTheHeadsetsMaximumAndAtLeast23) {
  // The request is limited from both sides: 512 comes down to 247, 185 passes unchanged and 5 goes
  // up to 23, the default ATT MTU on Bluetooth LE.
  EXPECT_EQ(headset->exchangeMtu(512), 247);
  EXPECT_EQ(headset->exchangeMtu(185), 185);
  EXPECT_EQ(headset->exchangeMtu(5), 23);
}

TEST_F(HeadsetModelTest, LowerCaseIdentifiersNameTheSameCharacteristic) {
  // 2a19 is the standard number of the battery level characteristic, and 80 is its value before
  // any test sets one.
  EXPECT_EQ(headset->read("00002a19-0000-1000-8000-00805f9b34fb"), AttResult<Bytes>(Bytes{80}));
}

TEST_F(HeadsetModelTest, TimeSyncReadsGiveABlockOnTheHostClockWithACountingSequence) {
  // Must exist before the reads, because the expected time is taken from its simulated clock. The
  // headset was created earlier by the fixture and still has to follow this clock.
  async::SimulatedRuntime sim(1);
  sim.advanceBy(2'500'000);
  const std::optional<TimeSyncReply> first = TimeSyncBlock::parse(headset->read(U::timeSyncCharacteristic).value());
  const std::optional<TimeSyncReply> second = TimeSyncBlock::parse(headset->read(U::timeSyncCharacteristic).value());
  // Stops the test if either block did not parse, since using an empty optional below would be
  // undefined behaviour.
  ASSERT_TRUE(first && second);
  // The clock counts nanoseconds and the block microseconds, so the advance of 2,500,000 ns adds
  // 2,500 to the start time.
  EXPECT_EQ(first->tNowUs(), static_cast<std::int64_t>((async::SimulatedRuntime::kStartNs + 2'500'000) / 1000));
  EXPECT_EQ(first->flags(), 0);
  // No stream has been started here, and the field holds the largest unsigned 32-bit value, 2^32 -
  // 1.
  EXPECT_EQ(first->sampleAgeUs(), 4294967295);
  // Only the step between two reads is checked, so the sequence may start at any number.
  EXPECT_EQ(second->seq(), first->seq() + 1);
}

}  // namespace
}  // namespace moxell::sim
