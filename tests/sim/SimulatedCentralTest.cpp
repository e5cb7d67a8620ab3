#include "sim/SimulatedCentral.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/async/SerialQueue.h"
#include "platform/async/SimulatedRuntime.h"
#include "platform/bluetooth/CentralManager.h"
#include "protocol/DeviceHardware.h"
#include "protocol/DeviceModel.h"
#include "protocol/GattUuids.h"
#include "protocol/OtaControl.h"
#include "protocol/TimeSyncBlock.h"
#include "protocol/TimeSyncReply.h"
#include "sim/HeadsetModel.h"
#include "sim/GattProfile.h"
#include "sim/HeadsetSettings.h"
#include "sim/LoggedOperation.h"
#include "sim/OperationLog.h"

namespace moxell::sim {
namespace {

using bluetooth::AdvertisementData;
using bluetooth::Characteristic;
using bluetooth::ManagerState;
using bluetooth::Peripheral;
using bluetooth::PeripheralId;
using bluetooth::PlatformError;
using bluetooth::RequestId;
using bluetooth::Service;
using bluetooth::Uuid;
using bluetooth::WriteType;

constexpr std::uint64_t kMs = 1'000'000;

// Gives an absent error as "ok" and a present one as domain, code in decimal, then description,
// such as "bluetooth.stack(3) not connected". ATT codes given in hex therefore appear in decimal
// between the brackets: 0x0E prints as "bluetooth.att(14)".
std::string text(const std::optional<PlatformError>& error) {
  if (!error) return "ok";
  return error->domain() + "(" + std::to_string(error->code()) + ") " + error->description();
}

// Puts a space before each byte but the first, so {0xA0, 0xA1} becomes "[A0 A1]" and an empty
// value becomes "[]", which is how failed reads show up in the expected lines.
std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Four chars hold the longest piece exactly: a space, two hex digits and the terminator.
    char digits[4];
    std::snprintf(digits, sizeof digits, i == 0 ? "%02X" : " %02X", bytes[i]);
    out += digits;
  }
  return out + "]";
}

std::string name(const Characteristic& c) { return GattUuids::nameOf(c.uuid().toString()); }

// Records every callback as one line, "<ms since start> <what>", and checks that it runs on the
// queue it was given.
class Recorder final : public bluetooth::CentralManagerDelegate, public bluetooth::PeripheralDelegate {
 public:
  // The queue kept here must be the one handed to the manager, because each recorded line is
  // checked against it.
  explicit Recorder(async::SerialQueue queue) : queue_(std::move(queue)) {}

  // Lines in order of arrival. Tests empty this between steps so that each expected list covers
  // one step only.
  std::vector<std::string> events;

  void didUpdateState(ManagerState state) override { note("state " + std::to_string(static_cast<int>(state))); }
  // Prints the name inside the advertisement first, then the one the peripheral object holds,
  // since the two can differ. A missing name becomes "-", as in "discover - / MX VARIO 0002 -71".
  void didDiscover(const std::shared_ptr<Peripheral>& p, const AdvertisementData& ad, std::int64_t rssi) override {
    note("discover " + ad.localName().value_or("-") + " / " + p->name().value_or("-") + " " + std::to_string(rssi));
  }
  void didConnect(const std::shared_ptr<Peripheral>& p, RequestId id) override {
    note("connect " + p->name().value_or("-") + " #" + std::to_string(id.value()));
  }
  void didFailToConnect(const std::shared_ptr<Peripheral>& p, RequestId id,
                        const std::optional<PlatformError>& error) override {
    note("connect failed " + p->name().value_or("-") + " #" + std::to_string(id.value()) + " " + text(error));
  }
  // The id is that of the connect request that owned the link or the attempt. A requested
  // disconnect ends in "ok", while a lost link carries the error that ended it.
  void didDisconnect(const std::shared_ptr<Peripheral>& p, RequestId id,
                     const std::optional<PlatformError>& error) override {
    note("disconnect " + p->name().value_or("-") + " #" + std::to_string(id.value()) + " " + text(error));
  }
  void didDiscoverServices(Peripheral&, RequestId id, const std::optional<PlatformError>& error) override {
    note("services #" + std::to_string(id.value()) + " " + text(error));
  }
  void didDiscoverCharacteristics(Peripheral&, const Service& service, RequestId id,
                                  const std::optional<PlatformError>& error) override {
    note("characteristics " + GattUuids::nameOf(service.uuid().toString()) + " #" + std::to_string(id.value()) +
         " " + text(error));
  }
  // Read answers and notifications both arrive here. A notification belongs to no request and
  // shows up with id #0, which is how the expected lines tell the two apart.
  void didUpdateValue(Peripheral&, const Characteristic& c, const std::vector<std::uint8_t>& value, RequestId id,
                      const std::optional<PlatformError>& error) override {
    note("value " + name(c) + " " + hex(value) + " #" + std::to_string(id.value()) + " " + text(error));
  }
  void didWriteValue(Peripheral&, const Characteristic& c, RequestId id,
                     const std::optional<PlatformError>& error) override {
    note("written " + name(c) + " #" + std::to_string(id.value()) + " " + text(error));
  }
  void didUpdateNotificationState(Peripheral&, const Characteristic& c, RequestId id,
                                  const std::optional<PlatformError>& error) override {
    note("notifying " + name(c) + " #" + std::to_string(id.value()) + " " + text(error));
  }

 private:
  // The time is the whole milliseconds since the simulated start, rounded down. It comes from the
  // clock of the runtime that runs the callback, so a recorder on a second runtime is stamped with
  // that runtime's time and not the fixture's. A callback on the wrong queue fails the test but is
  // still recorded, which keeps the later list comparison readable.
  void note(const std::string& what) {
    EXPECT_TRUE(queue_.isCurrent()) << what;
    events.push_back(std::to_string((async::nowNs() - async::SimulatedRuntime::kStartNs) / kMs) + " " + what);
  }

  async::SerialQueue queue_;
};

// Keeps the last value read and the simulated instant, in ns, at which it arrived.
class ValueStamp final : public bluetooth::PeripheralDelegate {
 public:
  // Empty until a value arrives, so comparing it with an expected instant also fails when there
  // was no answer at all. A later value overwrites both fields.
  std::optional<std::uint64_t> arrivedNs;
  Bytes value;

  void didUpdateValue(Peripheral&, const Characteristic&, const std::vector<std::uint8_t>& v, RequestId,
                      const std::optional<PlatformError>&) override {
    arrivedNs = async::nowNs();
    value = v;
  }
  // The remaining callbacks do nothing, so this delegate can replace a Recorder on a peripheral
  // for a single read.
  void didDiscoverServices(Peripheral&, RequestId, const std::optional<PlatformError>&) override {}
  void didDiscoverCharacteristics(Peripheral&, const Service&, RequestId,
                                  const std::optional<PlatformError>&) override {}
  void didWriteValue(Peripheral&, const Characteristic&, RequestId, const std::optional<PlatformError>&) override {}
  void didUpdateNotificationState(Peripheral&, const Characteristic&, RequestId,
                                  const std::optional<PlatformError>&) override {}
};

class SimulatedCentralTest : public ::testing::Test {
 protected:
  // Callbacks since the last call, after running what is ready (the clock does not move).
  std::vector<std::string> events() {
    sim.runUntilIdle();
    // Taking the list and leaving an empty one behind makes successive calls return separate
    // steps.
    return std::exchange(recorder->events, {});
  }
  std::vector<std::string> eventsAfter(std::uint64_t ns) {
    // Moves the clock by the given time, running what falls due on the way, so lines may carry any
    // time up to the new instant.
    sim.advanceBy(ns);
    return std::exchange(recorder->events, {});
  }
  // Connects with request #1 and discovers every service and characteristic.
  void connectAndDiscover() {
    // Id 1 stays attached to the link, so tests that lose this link expect "disconnect ... #1".
    manager->connect(peripheral, RequestId(1));
    // Exactly the time a connect takes. The service discovery that follows would be answered "not
    // connected" if it were sent before the link is up.
    sim.advanceBy(30 * kMs);
    peripheral->discoverServices(std::nullopt, RequestId(2));
    sim.advanceBy(15 * kMs);
    // These requests queue up on the link and are answered 15 ms apart. They may share id 3
    // because their reports are thrown away below.
    for (const Service& service : peripheral->services()) peripheral->discoverCharacteristics(service, RequestId(3));
    // More than the discoveries need: the fixture's headset has 4 services, so 60 ms would do. The
    // clock ends at 30 + 15 + 200 = 245 ms, which is why the first answer in the tests that use
    // this helper comes at 260 ms.
    sim.advanceBy(200 * kMs);
    // Drops the state, connect and discovery lines so that a test starts with an empty record.
    recorder->events.clear();
  }
  Characteristic characteristic(std::string_view uuid) const {
    for (const Service& service : peripheral->services()) {
      for (const Characteristic& c : service.characteristics()) {
        if (c.uuid() == *Uuid::fromString(uuid)) return c;
      }
    }
    // Records the failure without ending the test, since a function that returns a value can't use
    // the fatal assertions.
    ADD_FAILURE() << "no characteristic " << uuid;
    return Characteristic(*Uuid::fromString(uuid), {}, 0);
  }

  async::SimulatedRuntime sim{11};
  async::SerialQueue queue{sim};
  std::shared_ptr<SimulatedCentral> radio = SimulatedCentral::create(sim);
  // Recording its requests: tests check which of them reached the headset.
  std::shared_ptr<HeadsetModel> headset = [] {
    std::shared_ptr<HeadsetModel> h = HeadsetModel::create(DeviceModel::piko);
    h->setRecordsRequests(true);
    return h;
  }();
  PeripheralId id = radio->host(headset);
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>(queue);
  std::shared_ptr<bluetooth::CentralManager> manager = radio->managerFactory()(recorder, queue);
  std::shared_ptr<Peripheral> peripheral = [this] {
    std::shared_ptr<Peripheral> p = manager->retrievePeripherals(std::vector{id}).at(0);
    p->setDelegate(recorder);
    return p;
  }();
};

// Four requests issued at 245 ms without waiting are answered at 260, 275, 290 and 305 ms. Reads,
// writes and notification changes share one line of waiting requests, so the kind of request
// doesn't change its place.
TEST_F(SimulatedCentralTest, RequestsAreAnsweredOneAtATimeInOrderWithTheirIds) {
  connectAndDiscover();
  const Characteristic battery = characteristic(GattUuids::batteryLevelCharacteristic);
  const Characteristic control = characteristic(GattUuids::streamControlCharacteristic);
  peripheral->readValue(battery, RequestId(10));
  peripheral->writeValue(control, std::vector<std::uint8_t>{0x00}, WriteType::withResponse, RequestId(11));
  peripheral->setNotifyValue(true, battery, RequestId(12));
  peripheral->readValue(battery, RequestId(13));
  EXPECT_EQ(eventsAfter(100 * kMs), (std::vector<std::string>{
                                         "260 value Battery Level Characteristic [50] #10 ok",
                                         "275 written Stream Control Characteristic #11 ok",
                                         "290 notifying Battery Level Characteristic #12 ok",
                                         "305 value Battery Level Characteristic [50] #13 ok",
                                     }));
}

// Without a link each request that expects an answer gets "not connected", but from the queue and
// not from inside the call, so a caller never re-enters its own code.
TEST_F(SimulatedCentralTest, RequestsOffTheLinkAreAnsweredNotConnectedLaterNeverInline) {
  // Built by hand because nothing has been discovered without a link. The handle 7 is arbitrary
  // here, as the requests fail before it matters.
  const Characteristic battery(*Uuid::fromString(GattUuids::batteryLevelCharacteristic),
                               bluetooth::CharacteristicProperties::read, 7);
  peripheral->readValue(battery, RequestId(5));
  peripheral->writeValue(battery, std::vector<std::uint8_t>{1}, WriteType::withResponse, RequestId(6));
  // A write without response has no completion callback, so #7 is missing from the expected list
  // even though it failed too.
  peripheral->writeValue(battery, std::vector<std::uint8_t>{1}, WriteType::withoutResponse, RequestId(7));
  peripheral->setNotifyValue(true, battery, RequestId(8));
  peripheral->discoverServices(std::nullopt, RequestId(9));
  // Checked before the queue runs; a callback made directly from one of the calls above would
  // already be recorded.
  EXPECT_TRUE(recorder->events.empty());
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "0 state 5",
                          "0 value Battery Level Characteristic [] #5 bluetooth.stack(3) not connected",
                          "0 written Battery Level Characteristic #6 bluetooth.stack(3) not connected",
                          "0 notifying Battery Level Characteristic #8 bluetooth.stack(3) not connected",
                          "0 services #9 bluetooth.stack(3) not connected",
                      }));
  // The refusals come from the central alone and the headset's own log stays empty.
  EXPECT_EQ(headset->received(), OperationLog{});
  EXPECT_TRUE(peripheral->services().empty());
  // With no link the ATT default MTU of 23 applies, less 3 bytes of write header, which gives 20.
  EXPECT_EQ(peripheral->maximumWriteValueLength(WriteType::withoutResponse), 20u);
}

// Several connects may wait for the same link and each is answered with its own id. Once it is up,
// the latest connect owns the link, and only that id can cancel it or appears in its disconnect.
TEST_F(SimulatedCentralTest, ConnectionReportsCarryTheIdOfTheirConnect) {
  manager->connect(peripheral, RequestId(1));
  manager->connect(peripheral, RequestId(2));  // while connecting: answered with the first
  manager->connect(peripheral, RequestId(5));
  // Cancelling a waiting connect is reported at once, as a disconnect without error at 0 ms. #1
  // and #2 go on and succeed at 30 ms.
  manager->cancelPeripheralConnection(peripheral, RequestId(5));  // abandons #5 only
  EXPECT_EQ(eventsAfter(30 * kMs), (std::vector<std::string>{
                                       "0 state 5",
                                       "0 disconnect MX PIKO 0001 #5 ok",
                                       "30 connect MX PIKO 0001 #1",
                                       "30 connect MX PIKO 0001 #2",
                                   }));
  EXPECT_TRUE(radio->isConnected(id));
  EXPECT_EQ(peripheral->maximumWriteValueLength(WriteType::withoutResponse), 244u);  // MTU 247 less 3

  manager->connect(peripheral, RequestId(3));  // connected: at once, and the link is #3's now
  EXPECT_EQ(events(), (std::vector<std::string>{"30 connect MX PIKO 0001 #3"}));
  // Ownership protects a newer user of the link from a late cancel by an older one: #3 took the
  // link over, so this has no effect and gives no report.
  manager->cancelPeripheralConnection(peripheral, RequestId(1));  // the link is not #1's any more
  EXPECT_EQ(events(), std::vector<std::string>{});
  EXPECT_TRUE(radio->isConnected(id));
  manager->cancelPeripheralConnection(peripheral, RequestId(3));
  // The first call already gave the link up, so the pair must produce a single disconnect line.
  manager->cancelPeripheralConnection(peripheral, RequestId(3));  // nothing left to cancel
  EXPECT_EQ(events(), (std::vector<std::string>{"30 disconnect MX PIKO 0001 #3 ok"}));
  EXPECT_FALSE(radio->isConnected(id));

  radio->setState(ManagerState::poweredOff);
  // With the adapter off a connect fails without the usual 30 ms, and after the state report, so
  // both lines carry time 30.
  manager->connect(peripheral, RequestId(4));
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "30 state 4",
                          "30 connect failed MX PIKO 0001 #4 bluetooth.stack(3) not connected",
                      }));
}

// Three faults are lined up for three successive connects. The match without a position takes the
// first connect, and at(2) and at(3) take the second and third, counting connects and not request
// ids.
TEST_F(SimulatedCentralTest, ConnectFaultsFailAbandonOrDelayTheAttempt) {
  radio->addFault(id, SimulatedCentral::Fault::fail(FaultMatch::on(OperationKind::connect),
                                                    PlatformError::stack(10, "connection failed")));
  radio->addFault(id, SimulatedCentral::Fault::noAnswer(FaultMatch::on(OperationKind::connect).at(2)));
  radio->addFault(id, SimulatedCentral::Fault::late(FaultMatch::on(OperationKind::connect).at(3), 2'000 * kMs));
  manager->connect(peripheral, RequestId(1));
  EXPECT_EQ(eventsAfter(1'000 * kMs), (std::vector<std::string>{
                                          "0 state 5",
                                          "30 connect failed MX PIKO 0001 #1 bluetooth.stack(10) connection failed",
                                      }));
  manager->connect(peripheral, RequestId(2));
  // A connect that is never answered stays pending for a full minute with no report of its own.
  // Only the cancel ends it, at 1000 + 60000 = 61000 ms.
  EXPECT_EQ(eventsAfter(60'000 * kMs), std::vector<std::string>{});
  manager->cancelPeripheralConnection(peripheral, RequestId(2));
  EXPECT_EQ(events(), (std::vector<std::string>{"61000 disconnect MX PIKO 0001 #2 ok"}));
  manager->connect(peripheral, RequestId(3));
  // The lateness comes on top of the normal delay: 61000 + 2000 + 30 = 63030 ms.
  EXPECT_EQ(eventsAfter(3'000 * kMs), (std::vector<std::string>{"63030 connect MX PIKO 0001 #3"}));
}

TEST_F(SimulatedCentralTest, DiscoveryGivesTheHeadsetsTableWithDistinctHandles) {
  manager->connect(peripheral, RequestId(1));
  sim.advanceBy(30 * kMs);
  // A list of UUIDs limits the discovery, so one service is expected although the headset has
  // more.
  peripheral->discoverServices(std::vector{*Uuid::fromString(GattUuids::streamService)}, RequestId(2));
  EXPECT_EQ(eventsAfter(15 * kMs), (std::vector<std::string>{"0 state 5", "30 connect MX PIKO 0001 #1",
                                                              "45 services #2 ok"}));
  const std::vector<Service> services = peripheral->services();
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0].uuid(), *Uuid::fromString(GattUuids::streamService));
  // Discovering services doesn't fill in their characteristics; that takes a request for each
  // service.
  EXPECT_TRUE(services[0].characteristics().empty());

  peripheral->discoverCharacteristics(services[0], RequestId(3));
  EXPECT_EQ(eventsAfter(15 * kMs), (std::vector<std::string>{"60 characteristics Stream Service #3 ok"}));
  std::vector<std::string> found;
  // Starts with the service's own handle, because services and characteristics must not share a
  // handle either.
  std::vector<std::uint16_t> handles{services[0].handle()};
  // A named copy of the table, so that the characteristics iterated below stay alive for the whole
  // loop.
  const std::vector<Service> discovered = peripheral->services();
  for (const Characteristic& c : discovered.at(0).characteristics()) {
    found.push_back(name(c));
    handles.push_back(c.handle());
  }
  // The expected names come from the headset's own table, so both the set and the order must
  // match, and the test needs no change when the headset's table grows.
  std::vector<std::string> expected;
  for (const GattService& service : headset->services()) {
    if (service.uuid != GattUuids::streamService) continue;
    for (const GattCharacteristic& c : service.characteristics) expected.push_back(GattUuids::nameOf(c.uuid));
  }
  EXPECT_EQ(found, expected);
  // Sorting puts equal handles next to each other, so finding no equal neighbours proves that all
  // of them are distinct.
  std::sort(handles.begin(), handles.end());
  EXPECT_EQ(std::adjacent_find(handles.begin(), handles.end()), handles.end());
  EXPECT_EQ(characteristic(GattUuids::streamDataCharacteristic).properties(),
            bluetooth::CharacteristicProperties(GattProfile::characteristic(GattUuids::streamDataCharacteristic)->properties));
}

// A notification doesn't wait for the request in progress. The read goes out at 260 ms and is due
// at 275, the battery level changes at 265, and its notification is reported at 265, ahead of the
// read's answer.
TEST_F(SimulatedCentralTest, NotificationsInterleaveWithAnswers) {
  connectAndDiscover();
  const Characteristic battery = characteristic(GattUuids::batteryLevelCharacteristic);
  peripheral->setNotifyValue(true, battery, RequestId(20));
  sim.advanceBy(15 * kMs);
  peripheral->readValue(characteristic(GattUuids::streamStatusCharacteristic), RequestId(21));
  sim.advanceBy(5 * kMs);
  // 42 is 0x2A, the byte in the expected line.
  headset->setBatteryLevel(42);
  EXPECT_EQ(eventsAfter(10 * kMs), (std::vector<std::string>{
                                       "260 notifying Battery Level Characteristic #20 ok",
                                       "265 value Battery Level Characteristic [2A] #0 ok",
                                       "275 value Stream Status Characteristic [00] #21 ok",
                                   }));
}

// Errors from the headset's attribute table are reported in the ATT domain, unlike the stack
// domain used for link troubles, and each refused request still takes its 15 ms turn.
TEST_F(SimulatedCentralTest, TheHeadsetsAttErrorsAnswerInTheAttDomain) {
  connectAndDiscover();
  const Characteristic battery = characteristic(GattUuids::batteryLevelCharacteristic);
  const Characteristic serial = characteristic(GattUuids::serialNumberCharacteristic);
  // Removed after discovery, so the peripheral still lists it and sends the read, and the headset
  // is the one to refuse it.
  headset->removeCharacteristic(GattUuids::serialNumberCharacteristic);
  // Has a real UUID but a handle that was not discovered. The read is refused all the same, which
  // shows that requests are resolved by handle and not by UUID.
  const Characteristic unknown(battery.uuid(), battery.properties(), 999);  // not in the table
  peripheral->writeValue(battery, std::vector<std::uint8_t>{1}, WriteType::withResponse, RequestId(30));
  peripheral->readValue(serial, RequestId(31));
  peripheral->readValue(unknown, RequestId(32));
  EXPECT_EQ(eventsAfter(45 * kMs),
            (std::vector<std::string>{
                "260 written Battery Level Characteristic #30 bluetooth.att(3) ATT error 0x03 (write not permitted)",
                "275 value Serial Number Characteristic [] #31 bluetooth.att(1) ATT error 0x01 (invalid handle)",
                "290 value Battery Level Characteristic [] #32 bluetooth.att(1) ATT error 0x01 (invalid handle)",
            }));
  // Only #31 is in the headset's log. The read of the unknown handle was refused before it got
  // there.
  EXPECT_EQ(headset->received().only(OperationKind::read),
            (OperationLog{LoggedOperation::read(GattUuids::serialNumberCharacteristic)}));
}

// Lateness adds to the normal 15 ms: 245 + 15 + 12000 = 12260 ms for #40. The second read starts
// only then and is answered at 12275 ms, so one slow answer delays everything behind it.
TEST_F(SimulatedCentralTest, ALateAnswerHoldsTheLinkAndTheNextRequestWaitsBehindIt) {
  connectAndDiscover();
  radio->addFault(id, SimulatedCentral::Fault::late(
                          FaultMatch::on(OperationKind::read, GattUuids::batteryLevelCharacteristic), 12'000 * kMs));
  peripheral->readValue(characteristic(GattUuids::batteryLevelCharacteristic), RequestId(40));
  peripheral->readValue(characteristic(GattUuids::streamStatusCharacteristic), RequestId(41));
  EXPECT_EQ(eventsAfter(13'000 * kMs), (std::vector<std::string>{
                                           "12260 value Battery Level Characteristic [50] #40 ok",
                                           "12275 value Stream Status Characteristic [00] #41 ok",
                                       }));
}

// Here the headset does the work and just the answer is lost. The write still uses up its 15 ms,
// so the read behind it is answered at 275 ms and not at 260.
TEST_F(SimulatedCentralTest, ALostAnswerLetsTheLinkGoOn) {
  connectAndDiscover();
  radio->addFault(id, SimulatedCentral::Fault::noAnswer(FaultMatch::on(OperationKind::write)));
  peripheral->writeValue(characteristic(GattUuids::streamControlCharacteristic), std::vector<std::uint8_t>{1},
                         WriteType::withResponse, RequestId(50));
  peripheral->readValue(characteristic(GattUuids::streamStatusCharacteristic), RequestId(51));
  // The status is already 01, meaning the lost write had taken effect before the read. A minute of
  // waiting brings no line for #50.
  EXPECT_EQ(eventsAfter(60'000 * kMs),
            (std::vector<std::string>{"275 value Stream Status Characteristic [01] #51 ok"}));
  EXPECT_TRUE(headset->isStreaming());  // the headset handled the unanswered write
}

// The opposite of a lost answer: the caller gets an error and the headset sees nothing, so its
// state must be unchanged. The extra 100 ms holds the link too, giving 245 + 15 + 100 = 360 ms for
// #60 and 375 ms for #61.
TEST_F(SimulatedCentralTest, AFailedRequestNeverReachesTheHeadset) {
  connectAndDiscover();
  radio->addFault(id, SimulatedCentral::Fault::fail(FaultMatch::on(OperationKind::write),
                                                    PlatformError::att(0x0E, "unlikely error"), 100 * kMs));
  radio->addFault(id, SimulatedCentral::Fault::fail(FaultMatch::on(OperationKind::setNotify),
                                                    PlatformError::stack(6, "connection timed out")));
  const Characteristic control = characteristic(GattUuids::streamControlCharacteristic);
  peripheral->writeValue(control, std::vector<std::uint8_t>{1}, WriteType::withResponse, RequestId(60));
  peripheral->setNotifyValue(true, characteristic(GattUuids::batteryLevelCharacteristic), RequestId(61));
  EXPECT_EQ(eventsAfter(200 * kMs),
            (std::vector<std::string>{
                "360 written Stream Control Characteristic #60 bluetooth.att(14) unlikely error",
                "375 notifying Battery Level Characteristic #61 bluetooth.stack(6) connection timed out",
            }));
  EXPECT_EQ(headset->lastWrite(GattUuids::streamControlCharacteristic), std::nullopt);
  EXPECT_FALSE(headset->isNotifying(GattUuids::batteryLevelCharacteristic));
}

// Requests cut off by a lost link get no answers of their own. A single disconnect, carrying the
// id of the connect, stands for all of them, so a caller must clear its waiting requests when it
// sees one.
TEST_F(SimulatedCentralTest, ALinkDropAtAChosenRequestEndsEveryRequestStillWaiting) {
  connectAndDiscover();
  // Counting starts when the fault is added, so the requests made during discovery don't count and
  // the second read below is the one that hits it, at 245 + 2 * 15 = 275 ms.
  radio->addFault(id, SimulatedCentral::Fault::dropLink(FaultMatch::nth(2)));
  const Characteristic battery = characteristic(GattUuids::batteryLevelCharacteristic);
  peripheral->readValue(battery, RequestId(70));
  peripheral->readValue(characteristic(GattUuids::streamStatusCharacteristic), RequestId(71));
  peripheral->readValue(battery, RequestId(72));
  EXPECT_EQ(eventsAfter(1'000 * kMs), (std::vector<std::string>{
                                          "260 value Battery Level Characteristic [50] #70 ok",
                                          "275 disconnect MX PIKO 0001 #1 bluetooth.stack(7) device disconnected",
                                      }));
  // Neither the read that dropped the link nor the one waiting behind it reached the headset.
  EXPECT_EQ(headset->received().only(OperationKind::read),
            (OperationLog{LoggedOperation::read(GattUuids::batteryLevelCharacteristic)}));
  EXPECT_FALSE(headset->linkAttached());
  // The discovered table belongs to the link and goes away with it. The characteristic copied
  // earlier remains usable as an argument, but requests with it are refused.
  EXPECT_TRUE(peripheral->services().empty());
  peripheral->readValue(battery, RequestId(73));
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "1245 value Battery Level Characteristic [] #73 bluetooth.stack(3) not connected"}));
}

// A state report goes to each manager, even when the state set is the one already in force: the
// list has the report from creation, the repeated poweredOn, then resetting.
TEST_F(SimulatedCentralTest, EveryManagerHearsEveryStateReportAndTheAuthorisationIsProcessWide) {
  auto other = std::make_shared<Recorder>(queue);
  std::shared_ptr<bluetooth::CentralManager> second = radio->managerFactory()(other, queue);
  radio->setState(ManagerState::poweredOn);
  radio->setState(ManagerState::resetting);
  sim.runUntilIdle();
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"0 state 5", "0 state 5", "0 state 1"}));
  EXPECT_EQ(other->events, (std::vector<std::string>{"0 state 5", "0 state 5", "0 state 1"}));
  EXPECT_EQ(second->state(), ManagerState::resetting);

  // Changing the authorisation is visible through a manager and through the process-wide function
  // alike.
  radio->setAuthorization(bluetooth::Authorization::denied);
  EXPECT_EQ(manager->authorization(), bluetooth::Authorization::denied);
  EXPECT_EQ(bluetooth::applicationAuthorization(), bluetooth::Authorization::denied);
}

// Each headset keeps its own rhythm. The first one hosted starts 1 ms into the scan and repeats
// after 100 ms; the second starts at 2 ms and repeats after the 250 ms set here, giving 2, 252 and
// 502. A scan of 520 ms therefore sees six reports of one and three of the other.
TEST_F(SimulatedCentralTest, ScanningReportsEachHeadsetAtItsIntervalUntilStopped) {
  SimulatedCentral::Advertising quiet;
  // No name in the advertisement itself, so the name can come from the peripheral object alone.
  quiet.localName = std::nullopt;
  quiet.peripheralName = "MX VARIO 0002";
  quiet.rssi = -71;
  quiet.intervalNs = 250 * kMs;
  radio->host(HeadsetModel::create(DeviceHardware::vario, 2), quiet);
  manager->scanForPeripherals(std::nullopt);
  EXPECT_TRUE(manager->isScanning());
  EXPECT_EQ(eventsAfter(520 * kMs), (std::vector<std::string>{
                                        "0 state 5",
                                        "1 discover MX PIKO 0001 / MX PIKO 0001 -60",
                                        "2 discover - / MX VARIO 0002 -71",
                                        "101 discover MX PIKO 0001 / MX PIKO 0001 -60",
                                        "201 discover MX PIKO 0001 / MX PIKO 0001 -60",
                                        "252 discover - / MX VARIO 0002 -71",
                                        "301 discover MX PIKO 0001 / MX PIKO 0001 -60",
                                        "401 discover MX PIKO 0001 / MX PIKO 0001 -60",
                                        "501 discover MX PIKO 0001 / MX PIKO 0001 -60",
                                        "502 discover - / MX VARIO 0002 -71",
                                    }));
  // A further second without lines shows that the repeating advertisements end with the scan.
  manager->stopScan();
  EXPECT_FALSE(manager->isScanning());
  EXPECT_EQ(eventsAfter(1'000 * kMs), std::vector<std::string>{});
}

// The radio runs on one runtime and this manager's callbacks on another, which opens a gap between
// posting a report and delivering it. Stopping the scan inside that gap must cancel the delivery.
TEST_F(SimulatedCentralTest, AnAdvertisementAlreadyPostedIsDroppedOnceTheScanStops) {
  async::SimulatedRuntime held(5);  // its queue runs only when this test drives it
  const async::SerialQueue heldQueue(held);
  auto late = std::make_shared<Recorder>(heldQueue);
  std::shared_ptr<bluetooth::CentralManager> slow = radio->managerFactory()(late, heldQueue);
  slow->scanForPeripherals(std::nullopt);
  sim.advanceBy(5 * kMs);  // the first advertisement waits on the held queue
  slow->stopScan();
  // Delivers what was waiting: the state report from creation still comes through, the
  // advertisement doesn't.
  held.runUntilIdle();
  EXPECT_EQ(late->events, (std::vector<std::string>{"0 state 5"}));

  slow->scanForPeripherals(std::nullopt);
  // Brings the fixture's clock to 105 ms, past the advertisement due at 101. It is still recorded
  // at 0, because the held runtime's own clock has not moved.
  sim.advanceBy(100 * kMs);  // the headset's next advertisement, at its own interval
  held.runUntilIdle();
  EXPECT_EQ(late->events,
            (std::vector<std::string>{"0 state 5", "0 discover MX PIKO 0001 / MX PIKO 0001 -60"}));
}

// The fixture's headset lacks the time-sync service and is filtered out. The other one keeps its
// place as second hosted, so it still starts at 2 ms.
TEST_F(SimulatedCentralTest, AFilteredScanSeesOnlyHeadsetsWithThoseServicesWhileNotConnected) {
  const PeripheralId varioId = radio->host(HeadsetModel::create(DeviceHardware::vario, 2));
  std::shared_ptr<Peripheral> vario = manager->retrievePeripherals(std::vector{varioId}).at(0);
  manager->scanForPeripherals(std::vector{*Uuid::fromString(GattUuids::timeSyncService)});
  EXPECT_EQ(eventsAfter(150 * kMs), (std::vector<std::string>{
                                        "0 state 5",
                                        "2 discover MX VARIO 0002 / MX VARIO 0002 -60",
                                        "102 discover MX VARIO 0002 / MX VARIO 0002 -60",
                                    }));
  // Sent at 150 ms and connected at 180. The advertisements that would fall at 202 and 302 are
  // missing while the link is up.
  manager->connect(vario, RequestId(1));
  EXPECT_EQ(eventsAfter(250 * kMs), (std::vector<std::string>{"180 connect MX VARIO 0002 #1"}));
  // After the link ends at 400 ms the reports resume at 402 and 502, on the rhythm of the first
  // ones at 2 and 102.
  manager->cancelPeripheralConnection(vario, RequestId(1));
  EXPECT_EQ(eventsAfter(150 * kMs), (std::vector<std::string>{
                                        "400 disconnect MX VARIO 0002 #1 ok",
                                        "402 discover MX VARIO 0002 / MX VARIO 0002 -60",
                                        "502 discover MX VARIO 0002 / MX VARIO 0002 -60",
                                    }));
}

// Callers hear about each lost link before they hear that the adapter is off. At 40 ms the first
// headset is connected and the second, started at 30 ms, is still connecting; both are reported as
// disconnected, each with its own id.
TEST_F(SimulatedCentralTest, LeavingPoweredOnReportsEveryLinkThenTheNewStateAndStopsScanning) {
  const PeripheralId varioId = radio->host(HeadsetModel::create(DeviceHardware::vario, 2));
  std::shared_ptr<Peripheral> vario = manager->retrievePeripherals(std::vector{varioId}).at(0);
  manager->scanForPeripherals(std::nullopt);
  manager->connect(peripheral, RequestId(1));
  sim.advanceBy(30 * kMs);
  manager->connect(vario, RequestId(2));
  sim.advanceBy(10 * kMs);
  radio->setState(ManagerState::poweredOff);
  // Already false before the queue has run, so the flag changes inside setState() and not with the
  // report.
  EXPECT_FALSE(manager->isScanning());
  EXPECT_EQ(eventsAfter(1'000 * kMs),
            (std::vector<std::string>{
                "0 state 5",
                "1 discover MX PIKO 0001 / MX PIKO 0001 -60",
                "2 discover MX VARIO 0002 / MX VARIO 0002 -60",
                "30 connect MX PIKO 0001 #1",
                "40 disconnect MX PIKO 0001 #1 bluetooth.stack(7) adapter powered off",
                "40 disconnect MX VARIO 0002 #2 bluetooth.stack(7) adapter powered off",
                "40 state 4",
            }));
  EXPECT_FALSE(headset->linkAttached());
  // Power coming back restores neither the links nor the scan: a whole second brings nothing but
  // the state report.
  radio->setState(ManagerState::poweredOn);
  EXPECT_EQ(eventsAfter(1'000 * kMs), (std::vector<std::string>{"1040 state 5"}));
}

// The answer would have come at 245 + 15 + 5000 = 5260 ms, but the link goes at 1245. The wait
// runs to 11245 ms, well past that moment, to prove that the old answer never shows up.
TEST_F(SimulatedCentralTest, ALostLinkSwallowsALateAnswerAndAReconnectStartsAFreshLink) {
  connectAndDiscover();
  radio->addFault(id, SimulatedCentral::Fault::late(FaultMatch::on(OperationKind::read), 5'000 * kMs));
  peripheral->readValue(characteristic(GattUuids::batteryLevelCharacteristic), RequestId(80));
  sim.advanceBy(1'000 * kMs);
  radio->dropLink(id, PlatformError::stack(7, "out of range"));
  EXPECT_EQ(eventsAfter(10'000 * kMs),
            (std::vector<std::string>{"1245 disconnect MX PIKO 0001 #1 bluetooth.stack(7) out of range"}));

  manager->connect(peripheral, RequestId(81));
  sim.advanceBy(30 * kMs);
  EXPECT_TRUE(peripheral->services().empty());  // a new link knows nothing until it discovers
  peripheral->discoverServices(std::nullopt, RequestId(82));
  sim.advanceBy(15 * kMs);
  const std::vector<Service> services = peripheral->services();
  for (const Service& service : services) peripheral->discoverCharacteristics(service, RequestId(83));
  // One 15 ms turn for each service. With 4 services the clock stands at 11245 + 30 + 15 + 60 =
  // 11350 ms, so the read below is answered at 11365.
  sim.advanceBy(15 * kMs * services.size());
  recorder->events.clear();
  peripheral->readValue(characteristic(GattUuids::streamStatusCharacteristic), RequestId(84));
  EXPECT_EQ(eventsAfter(15 * kMs),
            (std::vector<std::string>{"11365 value Stream Status Characteristic [00] #84 ok"}));
}

// The delegate is looked up when an answer runs and not when the request is made, so the answer to
// #90 goes to the recorder set in between.
TEST_F(SimulatedCentralTest, AnswersGoToTheDelegateSetWhenTheyRunAndAGoneDelegateGetsNothing) {
  connectAndDiscover();
  const Characteristic battery = characteristic(GattUuids::batteryLevelCharacteristic);
  auto newer = std::make_shared<Recorder>(queue);
  peripheral->readValue(battery, RequestId(90));
  peripheral->setDelegate(newer);  // before the answer runs
  sim.advanceBy(15 * kMs);
  EXPECT_EQ(recorder->events, std::vector<std::string>{});
  EXPECT_EQ(newer->events, (std::vector<std::string>{"260 value Battery Level Characteristic [50] #90 ok"}));

  peripheral->readValue(battery, RequestId(91));
  // Destroys the current delegate while #91 is under way. Its answer is dropped quietly and does
  // not fall back to the earlier recorder.
  newer.reset();
  sim.advanceBy(15 * kMs);
  EXPECT_EQ(recorder->events, std::vector<std::string>{});
}

// A headset takes one central at a time, and the first connect claims it immediately: the second
// fails at 0 ms although the first link isn't up until 30.
TEST_F(SimulatedCentralTest, AHeadsetLinkedToOneManagerCannotBeConnectedByAnother) {
  auto other = std::make_shared<Recorder>(queue);
  std::shared_ptr<bluetooth::CentralManager> second = radio->managerFactory()(other, queue);
  std::shared_ptr<Peripheral> theirs = second->retrievePeripherals(std::vector{id}).at(0);
  theirs->setDelegate(other);
  // Each manager has its own peripheral object for the same headset, so delegates and link state
  // are not shared between them.
  EXPECT_NE(theirs, peripheral);
  manager->connect(peripheral, RequestId(1));
  second->connect(theirs, RequestId(2));
  sim.advanceBy(30 * kMs);
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"0 state 5", "30 connect MX PIKO 0001 #1"}));
  EXPECT_EQ(other->events,
            (std::vector<std::string>{
                "0 state 5",
                "0 connect failed MX PIKO 0001 #2 bluetooth.stack(10) peripheral is connected to another central",
            }));
  // The headset does have a link at this point, but it is the other manager's, so this one is told
  // "not connected".
  theirs->readValue(Characteristic(*Uuid::fromString(GattUuids::batteryLevelCharacteristic), {}, 7), RequestId(3));
  sim.runUntilIdle();
  EXPECT_EQ(other->events.back(), "30 value Battery Level Characteristic [] #3 bluetooth.stack(3) not connected");
}

// One run of several headsets through scanning, connecting, requests, faults and power-off.
std::vector<std::string> scenario(std::uint64_t seed) {
  async::SimulatedRuntime sim(seed);
  async::SerialQueue queue(sim);
  auto radio = SimulatedCentral::create(sim);
  std::vector<std::shared_ptr<HeadsetModel>> headsets;
  std::vector<PeripheralId> ids;
  for (int i = 1; i <= 3; ++i) {
    headsets.push_back(HeadsetModel::create(DeviceHardware::zentaV3, i));
    ids.push_back(radio->host(headsets.back()));
  }
  // These faults bring a slow answer on the second headset and a lost link on the third into the
  // same run, while the first works normally.
  radio->addFault(ids[1], SimulatedCentral::Fault::late(FaultMatch::on(OperationKind::read), 11'000 * kMs));
  radio->addFault(ids[2], SimulatedCentral::Fault::dropLink(FaultMatch::nth(9)));
  auto recorder = std::make_shared<Recorder>(queue);
  auto manager = radio->managerFactory()(recorder, queue);
  manager->scanForPeripherals(std::nullopt);
  std::vector<std::shared_ptr<Peripheral>> peripherals = manager->retrievePeripherals(ids);
  for (std::size_t i = 0; i < peripherals.size(); ++i) {
    peripherals[i]->setDelegate(recorder);
    manager->connect(peripherals[i], RequestId(1 + i));
    // Sent before any link is up, so the run also contains refused requests. The discovery that
    // counts follows after 40 ms, when the 30 ms connects are through.
    peripherals[i]->discoverServices(std::nullopt, RequestId(10 + i));
  }
  sim.advanceBy(40 * kMs);
  for (std::size_t i = 0; i < peripherals.size(); ++i) peripherals[i]->discoverServices(std::nullopt, RequestId(20 + i));
  sim.advanceBy(20 * kMs);
  for (const std::shared_ptr<Peripheral>& p : peripherals) {
    for (const Service& service : p->services()) p->discoverCharacteristics(service, RequestId(30));
  }
  sim.advanceBy(500 * kMs);
  for (const std::shared_ptr<Peripheral>& p : peripherals) {
    for (const Service& service : p->services()) {
      for (const Characteristic& c : service.characteristics()) {
        // Each characteristic is used for whatever it supports, possibly both, which loads the
        // three links with a long run of waiting requests.
        if (c.properties().contains(bluetooth::CharacteristicProperties::notify)) {
          p->setNotifyValue(true, c, RequestId(40));
        }
        if (c.properties().contains(bluetooth::CharacteristicProperties::read)) p->readValue(c, RequestId(50));
      }
    }
  }
  sim.advanceBy(100 * kMs);
  // Changes the level on all three headsets, including the one whose link was set up to drop.
  for (const std::shared_ptr<HeadsetModel>& headset : headsets) headset->setBatteryLevel(33);
  // Long enough for the answer that is 11 s late, so that it is part of the record before the
  // power goes off.
  sim.advanceBy(20'000 * kMs);
  radio->setState(ManagerState::poweredOff);
  sim.advanceBy(1'000 * kMs);
  return recorder->events;
}

// Runs the same scenario with seeds 0 to 5 and demands identical lines, times included. A
// difference means that a report depends on the order in which the runtime happens to run work
// that is ready at the same time.
TEST(SimulatedCentralDeterminismTest, EveryScheduleGivesTheSameReports) {
  const std::vector<std::string> first = scenario(0);
  // Guards the comparison below, which would also pass if each run recorded nothing.
  EXPECT_GT(first.size(), 100u);
  for (std::uint64_t seed = 1; seed < 6; ++seed) {
    SCOPED_TRACE(seed);
    EXPECT_EQ(scenario(seed), first);
  }
}

// The level changes and the headset hangs up within the same instant, 260 ms. The notification was
// sent first and must be reported first, and the disconnect must not overtake or discard it.
TEST_F(SimulatedCentralTest, ALinkTheHeadsetEndsIsReportedLostInOrderAfterItsNotifications) {
  connectAndDiscover();
  const Characteristic battery = characteristic(GattUuids::batteryLevelCharacteristic);
  peripheral->setNotifyValue(true, battery, RequestId(60));
  sim.advanceBy(15 * kMs);
  headset->setBatteryLevel(42);
  headset->disconnectLink("headset restarting");
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "260 notifying Battery Level Characteristic #60 ok",
                          "260 value Battery Level Characteristic [2A] #0 ok",
                          "260 disconnect MX PIKO 0001 #1 bluetooth.stack(7) headset restarting",
                      }));
  EXPECT_FALSE(radio->isConnected(id));
  EXPECT_FALSE(headset->linkAttached());

  // The headset is connectable again at once, on a fresh link.
  manager->connect(peripheral, RequestId(61));
  EXPECT_EQ(eventsAfter(30 * kMs), (std::vector<std::string>{"290 connect MX PIKO 0001 #61"}));
  EXPECT_TRUE(headset->linkAttached());
}

// The stall index counts from zero: chunk 0, A0, is acknowledged at 275 ms and chunk 1, A1, is
// not. The stalled write still takes its 15 ms turn, so the read behind it comes at 245 + 4 * 15 =
// 305 ms. With no report for #72, a caller needs its own time limit.
TEST_F(SimulatedCentralTest, AChunkTheHeadsetNeverAcknowledgesIsNeverAnsweredAndTheLinkGoesOn) {
  connectAndDiscover();
  headset->setFirmwareUpdateBehaviour({.stallAtChunk = 1});
  const Characteristic control = characteristic(GattUuids::firmwareUpdateControlCharacteristic);
  const Characteristic packet = characteristic(GattUuids::firmwareUpdatePacketCharacteristic);
  peripheral->writeValue(control, std::vector<std::uint8_t>{OtaControl::request}, WriteType::withResponse,
                         RequestId(70));
  peripheral->writeValue(packet, std::vector<std::uint8_t>{0xA0}, WriteType::withResponse, RequestId(71));
  peripheral->writeValue(packet, std::vector<std::uint8_t>{0xA1}, WriteType::withResponse, RequestId(72));
  peripheral->readValue(characteristic(GattUuids::streamStatusCharacteristic), RequestId(73));
  EXPECT_EQ(eventsAfter(60'000 * kMs), (std::vector<std::string>{
                                           "260 written Firmware Update Control Characteristic #70 ok",
                                           "275 written Firmware Update Packet Characteristic #71 ok",
                                           "305 value Stream Status Characteristic [00] #73 ok",
                                       }));
  // The chunk that was not acknowledged is not stored either.
  EXPECT_EQ(headset->firmwareReceived().image, (Bytes{0xA0}));
}

// The link's delay adds to the 15 ms of a request, making 23 ms each. The answers come at 245 + 23
// = 268 ms and 268 + 23 = 291 ms, so the second request waits for the first one's delayed answer.
TEST_F(SimulatedCentralTest, TheHeadsetsLinkJitterDelaysEachAnswerAndTheNextRequestWaitsForIt) {
  connectAndDiscover();
  // No random part: each way takes exactly its fixed 4 ms, 8 ms for the round trip.
  headset->setLinkJitter(HeadsetModel::LinkJitterSettings{.fixedUs = 4'000, .jitterUs = 0, .seed = 3});
  peripheral->readValue(characteristic(GattUuids::batteryLevelCharacteristic), RequestId(74));
  peripheral->readValue(characteristic(GattUuids::streamStatusCharacteristic), RequestId(75));
  EXPECT_EQ(eventsAfter(100 * kMs), (std::vector<std::string>{
                                        "268 value Battery Level Characteristic [50] #74 ok",
                                        "291 value Stream Status Characteristic [00] #75 ok",
                                    }));
}

TEST_F(SimulatedCentralTest, TheHeadsetReadsItsClockWhenTheRequestReachesItHalfwayThroughTheRoundTrip) {
  auto vario = HeadsetModel::create(DeviceHardware::vario, 2);
  // Replaces the fixture's peripheral, because connectAndDiscover() and characteristic() work on
  // that member and the fixture's headset has no time-sync service.
  peripheral = manager->retrievePeripherals(std::vector{radio->host(vario)}).at(0);
  peripheral->setDelegate(recorder);
  connectAndDiscover();
  auto stamp = std::make_shared<ValueStamp>();
  // Swapped in after discovery, so that the stamp holds the answer to the read below and nothing
  // earlier.
  peripheral->setDelegate(stamp);
  // The simulated start is at 1 s, so this is 1,245 ms. The request reaches the headset 7.5 ms
  // later, at 1,252.5 ms, and the reply should read 1,252,500 microseconds. A clock read at
  // sending or at arrival would be off by 7,500.
  const std::uint64_t sentNs = async::nowNs();
  peripheral->readValue(characteristic(GattUuids::timeSyncCharacteristic), RequestId(76));
  sim.advanceBy(100 * kMs);
  // Checks the full round trip first, as the halfway point below relies on it being 15 ms. An
  // empty stamp compares unequal and ends the test here, before the value is parsed.
  ASSERT_EQ(stamp->arrivedNs, sentNs + 15 * kMs);
  const std::optional<TimeSyncReply> reply = TimeSyncBlock::parse(stamp->value);
  ASSERT_TRUE(reply.has_value());
  // The headset's clock runs on host time (no offset, no drift), in microseconds modulo 2^32.
  EXPECT_EQ(reply->tNowUs(), static_cast<std::int64_t>(((sentNs + 7'500'000) / 1000) % (1ull << 32)));
}

}  // namespace
}  // namespace moxell::sim
