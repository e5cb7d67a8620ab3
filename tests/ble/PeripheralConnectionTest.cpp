// The connection: discovery results, the link, and reads, writes, notification switches and
// notification streams with their time-outs, on the simulated radio.

#include "ble/PeripheralConnection.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/GattUuids.h"
#include "tests/ble/RadioFixture.h"

namespace moxell {
namespace {

using bluetooth::PeripheralId;
using bluetooth::PlatformError;
using sim::FaultMatch;
using sim::OperationKind;
using Fault = sim::SimulatedCentral::Fault;
using testing::Collected;
using testing::endOf;
using testing::failureOf;

// Times here are on the simulated runtime's clock, which the tests drive themselves, so a wait of
// ten seconds can be compared to the nanosecond.
constexpr std::uint64_t kSecondNs = 1'000'000'000;
// The simulated radio answers a request 15 ms after it reaches the front of its link.
constexpr std::uint64_t kRequestNs = 15'000'000;

const std::string kBatteryLevel(GattUuids::batteryLevelCharacteristic);
const std::string kBatteryLevelStatus(GattUuids::batteryLevelStatusCharacteristic);
const std::string kStreamControl(GattUuids::streamControlCharacteristic);
const std::string kTimeSync(GattUuids::timeSyncCharacteristic);

// The headset clock (microseconds) that a time-sync reply carries.
std::uint32_t headsetTimeUsOf(const Bytes& reply) {
  // Bytes 12 to 15, least significant first: 00 1B B7 00 gives 0x00B71B00, or 12,000,000. Each
  // byte is widened before its shift so that the top one cannot overflow a signed int, and at()
  // throws on a reply shorter than 16 bytes.
  return static_cast<std::uint32_t>(reply.at(12)) | static_cast<std::uint32_t>(reply.at(13)) << 8 |
         static_cast<std::uint32_t>(reply.at(14)) << 16 | static_cast<std::uint32_t>(reply.at(15)) << 24;
}

// A connected zentaV3 headset (it has every optional characteristic) and its connection.
class PeripheralConnectionTest : public testing::RadioFixture {
 protected:
  // Recording its requests: tests check which of them reached the headset.
  std::shared_ptr<sim::HeadsetModel> headset = [] {
    std::shared_ptr<sim::HeadsetModel> h = sim::HeadsetModel::create(DeviceHardware::zentaV3);
    h->setRecordsRequests(true);
    return h;
  }();
  // Members initialise in declaration order, and each of these needs the one before: the headset
  // must be hosted to have an id, and only a hosted id can be connected. A test body therefore
  // starts with discovery already done.
  std::string id = host(headset);
  // The text comes from toString() in host(), so it parses back and the result can be
  // dereferenced. The radio's fault and link calls take this form, while connect() takes the text.
  PeripheralId peripheral = *PeripheralId::fromString(id);
  std::shared_ptr<PeripheralConnection> c = connect(id);

  // A fault must be in place before the request it is meant for. A plain FaultMatch::on is used up
  // by one matching request; andLater() makes it hold for the following ones too.
  void addFault(Fault fault) { radio->addFault(peripheral, std::move(fault)); }
  template <class T>
  async::TaskHandle<T> start(async::Task<T> task) {
    // Running until idle puts the request on its way, or in the queue behind an earlier one,
    // before this returns. The clock does not move, so the request is still unanswered and a test
    // can read its start time afterwards.
    async::TaskHandle<T> handle = async::spawn(runtime, std::move(task));
    runtime.runUntilIdle();
    return handle;
  }
};

TEST_F(PeripheralConnectionTest, CharacteristicsAreFoundByTheirValueInAnyTextForm) {
  EXPECT_TRUE(c->has(GattUuids::timeSyncCharacteristic));
  EXPECT_TRUE(c->has("c12b39e4-7d6f-457f-a78a-fc9fc880240c"));
  EXPECT_TRUE(c->has("2a19"));
  EXPECT_FALSE(c->has(GattUuids::checkAdsChipCharacteristic));
  // The text is not trimmed or unwrapped: a trailing space or braces make even the right UUID
  // invalid. Such a text is treated like an absent characteristic and raises no error of its own
  // kind.
  for (const char* invalid : {"", "not a uuid", "2A19 ", "{00002A19-0000-1000-8000-00805F9B34FB}"}) {
    SCOPED_TRACE(invalid);
    EXPECT_FALSE(c->has(invalid));
    EXPECT_EQ(failureOf(runtime, c->read(invalid)), MoxellError::notConnected());
  }
}

TEST_F(PeripheralConnectionTest, MtuIsTheLargestUnacknowledgedWritePlusThree) {
  // Subscribed before the request so that the initial MTU of 23 is seen as well as the granted
  // one.
  Collected<LinkInfo> link(runtime, c->link()->stream());
  // The answer is what the link allows, not what was asked for: 512 is requested, the largest
  // unacknowledged write is 244 bytes, and 244 + 3 = 247.
  EXPECT_EQ(async::blockOn(runtime, c->requestMtu(512)), 247);
  runtime.runUntilIdle();
  const LinkInfo initial(23, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  const LinkInfo granted(247, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(link.items(), (std::vector<LinkInfo>{initial, granted}));
}

TEST_F(PeripheralConnectionTest, ReadTimedBracketsTheExchangeNotTheWaitForTheConnection) {
  // This write occupies the connection for its 15 ms, so the read below has to wait its turn.
  auto write = start(c->write(kStreamControl, Bytes{0x00}));
  const std::uint64_t t0 = runtime.nowNs();
  TimedRead r = async::blockOn(runtime, c->readTimed(kBatteryLevel));
  EXPECT_EQ(r.value(), Bytes{80});
  // The write ends at t0 + 15 ms and only then is the read sent; its answer comes at t0 + 30 ms. A
  // send time of t0 would count the wait in the queue as part of the exchange.
  EXPECT_EQ(r.sentNs(), t0 + kRequestNs);
  EXPECT_EQ(r.receivedNs(), t0 + 2 * kRequestNs);
  EXPECT_TRUE(write.isDone());
}

TEST_F(PeripheralConnectionTest, AbsentCharacteristicFailsAtOnceWithoutWaitingForTheConnection) {
  // The unanswered write keeps the connection busy, so an operation that queued behind it could
  // not finish before the time-out.
  addFault(Fault::noAnswer(FaultMatch::on(OperationKind::write)));
  auto stuck = start(c->write(kStreamControl, Bytes{0x01}));
  headset->removeCharacteristic(GattUuids::timeSyncCharacteristic);  // the connection still has it
  const std::uint64_t before = runtime.nowNs();
  EXPECT_EQ(failureOf(runtime, c->write(std::string(GattUuids::checkAdsChipCharacteristic), Bytes{1})),
            MoxellError::notConnected());
  // The clock has not moved at all, which shows that the failure came from the lookup and not from
  // a turn on the connection.
  EXPECT_EQ(runtime.nowNs(), before);
  EXPECT_FALSE(stuck.isDone());
}

TEST_F(PeripheralConnectionTest, OperationsRunOneAtATimeAndATimeOutLetsTheNextOneGo) {
  addFault(Fault::noAnswer(FaultMatch::on(OperationKind::write)));
  const std::uint64_t t0 = runtime.nowNs();
  auto first = start(c->write(kStreamControl, Bytes{0x01}));
  auto second = start(c->write(kStreamControl, Bytes{0x00}));
  runtime.advanceBy(5 * kSecondNs);
  // The unanswered write did reach the headset and is the one counted; the second is still held
  // back at 5 s.
  EXPECT_EQ(headset->received().only(OperationKind::write).size(), 1u);

  EXPECT_EQ(failureOf(runtime, endOf(first)), MoxellError::timeout("write Stream Control Characteristic"));
  EXPECT_EQ(runtime.nowNs(), t0 + 10 * kSecondNs);
  // The second write was started at t0 as well, yet it succeeds 15 ms after the first one's
  // time-out. Its own ten seconds therefore do not include the time spent queued.
  EXPECT_EQ(failureOf(runtime, endOf(second)), std::nullopt);
  EXPECT_EQ(runtime.nowNs(), t0 + 10 * kSecondNs + kRequestNs);
  EXPECT_EQ(headset->lastWrite(kStreamControl), Bytes{0x00});
}

TEST_F(PeripheralConnectionTest, EachOperationTimesOutUnderItsOwnName) {
  // These faults must persist, because read() and readTimed() below each use up one read.
  addFault(Fault::noAnswer(FaultMatch::on(OperationKind::read).andLater()));
  addFault(Fault::noAnswer(FaultMatch::on(OperationKind::write).andLater()));
  addFault(Fault::noAnswer(FaultMatch::on(OperationKind::setNotify).andLater()));
  EXPECT_EQ(failureOf(runtime, c->read(kTimeSync)), MoxellError::timeout("read Time Sync Characteristic"));
  // A timed read reports itself as a plain read.
  EXPECT_EQ(failureOf(runtime, c->readTimed(kTimeSync)), MoxellError::timeout("read Time Sync Characteristic"));
  EXPECT_EQ(failureOf(runtime, c->write(kStreamControl, Bytes{1})),
            MoxellError::timeout("write Stream Control Characteristic"));
  EXPECT_EQ(failureOf(runtime, c->setNotify(kBatteryLevel, true)),
            MoxellError::timeout("setNotify Battery Level Characteristic"));
  // Display names are looked up by the caller's text: a short form has none.
  EXPECT_EQ(failureOf(runtime, c->setNotify("2a19", true)), MoxellError::timeout("setNotify Unknown UUID"));
}

TEST_F(PeripheralConnectionTest, ErrorAnswersAreMappedUnderTheBareOperationName) {
  // Each fault is added just before the request that consumes it, so the answers cannot be mixed
  // up between the steps.
  addFault(Fault::fail(FaultMatch::on(OperationKind::read), PlatformError::notConnected()));
  EXPECT_EQ(failureOf(runtime, c->read(kBatteryLevel)), MoxellError::notConnected());
  addFault(Fault::fail(FaultMatch::on(OperationKind::read), PlatformError::att(2, "read not permitted")));
  EXPECT_EQ(failureOf(runtime, c->read(kBatteryLevel)), MoxellError::gattError(2, "read"));
  // The headset itself refuses: a one-byte characteristic written with two bytes.
  EXPECT_EQ(failureOf(runtime, c->write(kStreamControl, Bytes{1, 2})), MoxellError::gattError(0x0D, "write"));
  // Stack error 6 also becomes a time-out. The bare name tells it from the connection's own
  // time-out, which adds the characteristic's display name.
  addFault(Fault::fail(FaultMatch::on(OperationKind::setNotify), PlatformError::stack(6, "timed out")));
  EXPECT_EQ(failureOf(runtime, c->setNotify(kBatteryLevel, true)), MoxellError::timeout("setNotify"));
}

TEST_F(PeripheralConnectionTest, LateReadAnswerNeitherCompletesTheNextReadNorReachesTheSubscriber) {
  // The answer comes at 12 s, after the read's limit of 10 s and so during the second read, which
  // runs from 10 s.
  addFault(Fault::late(FaultMatch::on(OperationKind::read, kTimeSync), 12 * kSecondNs));
  // CoreBluetooth reports read answers and notifications through the same callback, so a late
  // answer could be mistaken for a notification unless the connection tells them apart.
  Collected<Bytes> subscriber(runtime, c->observe(kTimeSync));
  EXPECT_EQ(failureOf(runtime, c->read(kTimeSync)), MoxellError::timeout("read Time Sync Characteristic"));
  // The late answer (the headset's time at the first read, near 0) arrives while this read waits.
  const Bytes reply = async::blockOn(runtime, c->read(kTimeSync));
  // The stale reply would carry a time near 0; a clock of at least 12 s can only come from the
  // second read's own answer.
  EXPECT_GE(headsetTimeUsOf(reply), 12'000'000u);
  // Lets a wrongly delivered value reach the collector before the check that it is empty.
  runtime.runUntilIdle();
  EXPECT_TRUE(subscriber.items().empty());
}

TEST_F(PeripheralConnectionTest, LateWriteAcknowledgementDoesNotCompleteTheNextWrite) {
  addFault(Fault::late(FaultMatch::on(OperationKind::write, kStreamControl), 12 * kSecondNs));
  // The two writes carry different bytes so that the last write shows which one the headset has.
  // Had the late acknowledgement completed the second, the headset could still hold 0x01 when it
  // returns.
  EXPECT_EQ(failureOf(runtime, c->write(kStreamControl, Bytes{0x01})),
            MoxellError::timeout("write Stream Control Characteristic"));
  async::blockOn(runtime, c->write(kStreamControl, Bytes{0x00}));
  // Completed by its own acknowledgement: the headset has it.
  EXPECT_EQ(headset->lastWrite(kStreamControl), Bytes{0x00});
}

TEST_F(PeripheralConnectionTest, NotificationDuringAReadOfTheSameCharacteristicGoesToItsSubscriber) {
  async::blockOn(runtime, c->setNotify(kBatteryLevel, true));
  async::blockOn(runtime, c->setNotify(kBatteryLevelStatus, true));
  Collected<Bytes> level(runtime, c->observe(kBatteryLevel));
  Collected<Bytes> status(runtime, c->observe(kBatteryLevelStatus));
  addFault(Fault::late(FaultMatch::on(OperationKind::read, kBatteryLevel), kSecondNs));
  auto read = start(c->read(kBatteryLevel));  // the headset answers 80 %, one second late
  // Half a second in, the read is still waiting, so both new values arrive while it is pending.
  runtime.advanceBy(kSecondNs / 2);
  headset->setBatteryLevel(42);
  headset->setBatteryLevelStatus(Bytes{0x01, 0x02});
  runtime.runUntilIdle();
  EXPECT_EQ(level.items(), (std::vector<Bytes>{{42}}));
  EXPECT_EQ(status.items(), (std::vector<Bytes>{{0x01, 0x02}}));
  // The notified 42 must not complete the read, which goes on to return the 80 of its own answer.
  EXPECT_FALSE(read.isDone());
  EXPECT_EQ(read.wait(), Bytes{80});
}

TEST_F(PeripheralConnectionTest, NewerSubscriberTakesOverAndTheOlderStreamStaysOpen) {
  async::blockOn(runtime, c->setNotify(kBatteryLevel, true));
  Collected<Bytes> older(runtime, c->observe(kBatteryLevel));
  headset->setBatteryLevel(50);
  runtime.runUntilIdle();
  // The short form names the same characteristic as the full text, so this subscriber replaces the
  // older one.
  Collected<Bytes> newer(runtime, c->observe("2A19"));
  headset->setBatteryLevel(49);
  runtime.runUntilIdle();
  older.stop();  // ending the older one leaves the newer subscribed
  headset->setBatteryLevel(48);
  runtime.runUntilIdle();
  // The older stream has 50 only: 49 went to the newer one although the older was still being
  // collected.
  EXPECT_EQ(older.items(), (std::vector<Bytes>{{50}}));
  EXPECT_EQ(newer.items(), (std::vector<Bytes>{{49}, {48}}));
}

TEST_F(PeripheralConnectionTest, SubscriberOfAnInvalidTextReceivesNothing) {
  Collected<Bytes> nothing(runtime, c->observe("battery level"));
  // Notifications are switched on for the real characteristic so that there is a value that could
  // be misdelivered.
  async::blockOn(runtime, c->setNotify(kBatteryLevel, true));
  headset->setBatteryLevel(40);
  runtime.runUntilIdle();
  EXPECT_TRUE(nothing.items().empty());
}

TEST_F(PeripheralConnectionTest, DisconnectEndsPendingOperationsWhenTheStackConfirmsIt) {
  Collected<bool> connected(runtime, c->connected()->stream());
  addFault(Fault::noAnswer(FaultMatch::on(OperationKind::read)));
  auto read = start(c->read(kBatteryLevel));
  auto queued = start(c->write(kStreamControl, Bytes{0x00}));
  // Returns once the loss is confirmed, so connected() already reads false on the next line.
  async::blockOn(runtime, c->disconnect());
  EXPECT_FALSE(c->connected()->value());

  EXPECT_EQ(failureOf(runtime, endOf(read)), MoxellError::disconnected("device disconnected"));
  // The queued write still goes out after the loss and is answered "not connected".
  EXPECT_EQ(failureOf(runtime, endOf(queued)), MoxellError::notConnected());
  runtime.runUntilIdle();
  // The value at subscription, then two reports of false; equal values are not merged.
  EXPECT_EQ(connected.items(), (std::vector<bool>{true, false, false}));
  // The discovered characteristics outlive the link, so has() says nothing about being connected.
  // The transport, however, has let go of the connection.
  EXPECT_TRUE(c->has(kBatteryLevel));
  EXPECT_FALSE(transport()->hasConnection(peripheral));
}

TEST_F(PeripheralConnectionTest, LinkLossFailsThePendingOperationWithTheStacksReason) {
  addFault(Fault::noAnswer(FaultMatch::on(OperationKind::setNotify)));
  auto notify = start(c->setNotify(kBatteryLevel, true));
  radio->dropLink(peripheral, PlatformError::stack(7, "peripheral disconnected"));
  // The stack's own message is kept as the reason, unlike a requested disconnect, which gives
  // "device disconnected".
  EXPECT_EQ(failureOf(runtime, endOf(notify)), MoxellError::disconnected("peripheral disconnected"));
  EXPECT_FALSE(c->connected()->value());
}

// Discovery on a headset that offers only what a connect requires.
class MinimalHeadsetTest : public testing::RadioFixture {};

TEST_F(MinimalHeadsetTest, StreamServiceWithItsThreeCharacteristicsIsEnough) {
  auto headset = sim::HeadsetModel::create(DeviceModel::piko);
  const std::string_view optional[] = {
      GattUuids::modelNumberCharacteristic,      GattUuids::hardwareVersionCharacteristic,
      GattUuids::firmwareVersionCharacteristic,  GattUuids::manufacturerNameCharacteristic,
      GattUuids::serialNumberCharacteristic,     GattUuids::streamStatusCharacteristic,
      GattUuids::outputModeCharacteristic,       GattUuids::batteryLevelCharacteristic,
      GattUuids::batteryLevelStatusCharacteristic, GattUuids::batteryEnergyStatusCharacteristic,
      GattUuids::batteryHealthStatusCharacteristic, GattUuids::firmwareUpdateControlCharacteristic,
      GattUuids::firmwareUpdateStatusCharacteristic, GattUuids::firmwareUpdatePacketCharacteristic,
      GattUuids::stayOnWhileChargingCharacteristic, GattUuids::idlePowerOffCharacteristic,
      GattUuids::streamOptionsCharacteristic,    GattUuids::timeSyncCharacteristic};
  // Must come before connect(), since a connection keeps what it discovered then and would not
  // notice a later removal. That is why this test builds on RadioFixture directly and connects by
  // itself.
  for (std::string_view uuid : optional) headset->removeCharacteristic(uuid);
  std::shared_ptr<PeripheralConnection> c = connect(host(headset));
  EXPECT_TRUE(c->has(GattUuids::streamControlCharacteristic));
  EXPECT_TRUE(c->has(GattUuids::channelsConfigCharacteristic));
  EXPECT_TRUE(c->has(GattUuids::streamDataCharacteristic));
  for (std::string_view uuid : optional) {
    SCOPED_TRACE(uuid);
    EXPECT_FALSE(c->has(uuid));
  }
  // The link is up here: notConnected is also the answer for a characteristic the headset does not
  // have.
  EXPECT_EQ(failureOf(runtime, c->setNotify(std::string(GattUuids::batteryLevelCharacteristic), true)),
            MoxellError::notConnected());
}

}  // namespace
}  // namespace moxell
