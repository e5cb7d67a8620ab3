// SimulatedConnection on the simulated runtime: the GattConnection contract, each fault kind,
// the operation log and the read-versus-notification race.

#include "sim/SimulatedConnection.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/support/Error.h"
#include "platform/async/BlockOn.h"
#include "platform/async/SimulatedRuntime.h"
#include "platform/async/TaskHandle.h"
#include "protocol/GattUuids.h"
#include "sim/HeadsetModel.h"

namespace moxell::sim {
namespace {

using async::SimulatedRuntime;

// The MoxellError a task ended with; fails the test when it ended otherwise.
template <class T>
MoxellError errorOf(async::TaskHandle<T>& handle) {
  try {
    // Besides handing over the result, wait() moves simulated time forward as far as the task
    // needs, which is why tests can check sim.nowNs() right after errorOf().
    handle.wait();
  } catch (const Error& e) {
    // An Error holding something other than a MoxellError falls through to ADD_FAILURE. That call
    // doesn't stop the test, so a filler notConnected() is returned; the test still fails even if
    // notConnected() was the expected value.
    if (const MoxellError* m = e.as<MoxellError>()) return *m;
    ADD_FAILURE() << "ended with " << e.description();
    return MoxellError::notConnected();
  }
  ADD_FAILURE() << "ended without an error";
  return MoxellError::notConnected();
}

// GoogleTest builds a new fixture for each test, so the clock, faults, log and headset state never
// carry over. The member order matters: connection is initialised from headset and sim, so both
// must be declared before it.
class SimulatedConnectionTest : public ::testing::Test {
 protected:
  SimulatedRuntime sim{7};
  // Recording its requests: tests compare them with the connection's own log.
  std::shared_ptr<HeadsetModel> headset = [] {
    // The lambda runs at once as the member's initialiser, so recording is already on when the
    // connection is created with this headset.
    std::shared_ptr<HeadsetModel> h = HeadsetModel::create(DeviceModel::piko);
    h->setRecordsRequests(true);
    return h;
  }();
  std::shared_ptr<SimulatedConnection> connection = SimulatedConnection::create(headset, sim);
};

const std::string kBatteryLevel(GattUuids::batteryLevelCharacteristic);
const std::string kStreamControl(GattUuids::streamControlCharacteristic);
const std::string kStreamData(GattUuids::streamDataCharacteristic);
const std::string kSerialNumber(GattUuids::serialNumberCharacteristic);
const std::string kTimeSync(GattUuids::timeSyncCharacteristic);
// In nanoseconds, the unit of the runtime's clock. Ten seconds is 10'000'000'000, too large for 32
// bits, hence the 64-bit type.
constexpr std::uint64_t kSecond = 1'000'000'000;

// The shared_ptr is taken by value so that the coroutine frame keeps the connection alive across
// every suspension. Each step is awaited before the next begins, which fixes the order the log
// test expects.
async::Task<void> bringUpLikeExchange(std::shared_ptr<SimulatedConnection> c) {
  co_await c->discoverServices();
  co_await c->requestMtu(512);
  co_await c->requestHighThroughput();
  co_await c->setNotify(kBatteryLevel, true);
  co_await c->read(kBatteryLevel);
  Bytes start{0x01};
  co_await c->write(kStreamControl, start);
  co_await c->disconnect();
}

// The first `count` notifications of a stream (fewer if it ends).
async::Task<std::vector<Bytes>> collect(async::AsyncStream<Bytes> stream, std::size_t count) {
  // The stream parameter belongs to this coroutine, so the subscription ends with it. Once `count`
  // values are in, the loop finishes without asking for another; a count of 0 returns an empty
  // vector without waiting.
  std::vector<Bytes> values;
  while (values.size() < count) {
    std::optional<Bytes> value = co_await stream.next();
    // An empty optional means the stream has ended. Cancelling the task while it waits here leads
    // to the same exit, so the values gathered so far are returned rather than an exception
    // thrown.
    if (!value) break;
    values.push_back(std::move(*value));
  }
  co_return values;
}

TEST_F(SimulatedConnectionTest, LogsEveryOperationInOrderWithItsBytes) {
  async::blockOn(sim, bringUpLikeExchange(connection));

  // The comparison covers the whole log, so a missing, extra or reordered entry fails it. The
  // write entry carries its payload, not just its characteristic.
  EXPECT_EQ(connection->log(),
            (OperationLog{LoggedOperation::discoverServices(), LoggedOperation::requestMtu(512),
                          LoggedOperation::requestHighThroughput(),
                          LoggedOperation::setNotify(GattUuids::batteryLevelCharacteristic, true),
                          LoggedOperation::read(GattUuids::batteryLevelCharacteristic),
                          LoggedOperation::write(GattUuids::streamControlCharacteristic, Bytes{0x01}),
                          LoggedOperation::disconnect()}));
  EXPECT_FALSE(headset->isStreaming());  // the disconnect stopped it
}

TEST_F(SimulatedConnectionTest, PrintsTheLogWithDisplayNames) {
  std::ostringstream printed;
  printed << OperationLog{LoggedOperation::requestMtu(512),
                          LoggedOperation::setNotify(GattUuids::streamDataCharacteristic, false),
                          LoggedOperation::write(GattUuids::channelsConfigCharacteristic, Bytes{0x00, 0x0F})};
  // Entries are numbered from 1, the notify flag prints as on or off, and bytes print as two
  // upper-case hex digits, so 0x0F becomes 0F. No newline follows the last entry.
  EXPECT_EQ(printed.str(),
            "OperationLog of 3 entries\n"
            "  1. requestMtu 512\n"
            "  2. setNotify Stream Data Characteristic off\n"
            "  3. write Channels Config Characteristic [00 0F]");
}

TEST_F(SimulatedConnectionTest, AnAbsentCharacteristicFailsEveryOperationWithNotConnected) {
  EXPECT_FALSE(connection->has(kTimeSync));  // piko's revision has no time sync
  auto read = async::spawn(sim, connection->read(kTimeSync));
  auto write = async::spawn(sim, connection->write(kTimeSync, Bytes{0x01}));
  auto notify = async::spawn(sim, connection->setNotify(kTimeSync, true));
  EXPECT_EQ(errorOf(read), MoxellError::notConnected());
  EXPECT_EQ(errorOf(write), MoxellError::notConnected());
  EXPECT_EQ(errorOf(notify), MoxellError::notConnected());
  // Refused operations are still logged, while the has() call above adds no entry. The headset's
  // empty record shows that the connection refused them itself instead of passing them on.
  EXPECT_EQ(connection->log().size(), 3u);
  EXPECT_TRUE(headset->received().empty());
}

TEST_F(SimulatedConnectionTest, AttErrorsBecomeGattErrorsNamingTheBareOperation) {
  auto read = async::spawn(sim, connection->read(kStreamControl));
  auto write = async::spawn(sim, connection->write(kStreamData, Bytes{0x01}));
  auto notify = async::spawn(sim, connection->setNotify(kSerialNumber, true));
  // The text holds the operation name alone, without the characteristic, and it is part of the
  // comparison. Adding a display name to it would break these three checks.
  EXPECT_EQ(errorOf(read), MoxellError::gattError(0x02, "read"));
  EXPECT_EQ(errorOf(write), MoxellError::gattError(0x03, "write"));
  EXPECT_EQ(errorOf(notify), MoxellError::gattError(0x06, "setNotify"));
}

TEST_F(SimulatedConnectionTest, MtuRequestAnswersTheExchangeOrTheChosenValueAndUpdatesTheLink) {
  // The result is the agreed value, not the requested one: asking for 512 yields 247. The link
  // state must show the same number, so both are checked after each request.
  EXPECT_EQ(async::blockOn(sim, connection->requestMtu(512)), 247);
  EXPECT_EQ(connection->link()->value().mtu(), 247);
  connection->setMtuAnswer(23);
  EXPECT_EQ(async::blockOn(sim, connection->requestMtu(512)), 23);
  EXPECT_EQ(connection->link()->value().mtu(), 23);
}

TEST_F(SimulatedConnectionTest, AFailFaultGivesItsErrorAfterItsDelayAndKeepsTheRequestFromTheHeadset) {
  const MoxellError timeout = MoxellError::timeout("write Stream Control Characteristic");
  connection->addFault(SimulatedConnection::Fault::fail(
      FaultMatch::on(OperationKind::write, kStreamControl), timeout, 10 * kSecond));
  auto write = async::spawn(sim, connection->write(kStreamControl, Bytes{0x01}));
  EXPECT_EQ(errorOf(write), timeout);
  // The clock stands exactly 10 s after the start, so the fault's delay is the whole wait and no
  // ordinary answer time is added to it.
  EXPECT_EQ(sim.nowNs(), SimulatedRuntime::kStartNs + 10 * kSecond);
  EXPECT_EQ(headset->lastWrite(kStreamControl), std::nullopt);
  EXPECT_FALSE(headset->isStreaming());
}

TEST_F(SimulatedConnectionTest, AFailAfterDeliveryFaultLetsTheHeadsetActAndTheCallerFail) {
  const MoxellError timeout = MoxellError::timeout("write Stream Control Characteristic");
  // Same target, error and delay as in the previous test; only delivery differs. The headset
  // therefore starts streaming although the caller sees a timeout, and the link stays up because a
  // failed operation alone doesn't drop it.
  connection->addFault(SimulatedConnection::Fault::failAfterDelivery(
      FaultMatch::on(OperationKind::write, kStreamControl), timeout, 10 * kSecond));
  auto write = async::spawn(sim, connection->write(kStreamControl, Bytes{0x01}));
  EXPECT_EQ(errorOf(write), timeout);
  EXPECT_EQ(sim.nowNs(), SimulatedRuntime::kStartNs + 10 * kSecond);
  EXPECT_TRUE(headset->isStreaming());
  EXPECT_TRUE(connection->connected()->value());
}

TEST_F(SimulatedConnectionTest, ALateAnswerHoldsUpNoOtherOperation) {
  connection->addFault(SimulatedConnection::Fault::late(FaultMatch::on(OperationKind::read, kBatteryLevel), 2 * kSecond));
  auto late = async::spawn(sim, connection->read(kBatteryLevel));
  auto prompt = async::spawn(sim, connection->read(kSerialNumber));
  // Runs whatever is ready without moving the clock to the late answer, due at 2 s. The serial
  // number read can finish while the battery read stays pending; late.wait() below then advances
  // the time.
  sim.runUntilIdle();
  EXPECT_TRUE(prompt.isDone());
  EXPECT_FALSE(late.isDone());
  EXPECT_EQ(connection->pendingCount(), 1u);

  EXPECT_EQ(late.wait(), Bytes{80});
  EXPECT_EQ(sim.nowNs(), SimulatedRuntime::kStartNs + 2 * kSecond);
  EXPECT_EQ(prompt.wait(), Bytes({'M', 'X', 'P', 'I', 'K', 'O', '_', 'V', '2', '-', '0', '0', '0', '1'}));
}

TEST_F(SimulatedConnectionTest, AnUnansweredOperationFailsWithTheReasonWhenTheLinkDrops) {
  // With no characteristic given, the match covers a write to any of them.
  connection->addFault(SimulatedConnection::Fault::noAnswer(FaultMatch::on(OperationKind::write)));
  auto write = async::spawn(sim, connection->write(kStreamControl, Bytes{0x01}));
  // A minute passes without ending the write, so the connection has no timeout of its own; a
  // caller that needs one must supply it.
  sim.advanceBy(60 * kSecond);
  EXPECT_FALSE(write.isDone());
  EXPECT_TRUE(headset->isStreaming());  // the headset got it; only the answer is lost

  connection->dropLink("supervision timeout");
  EXPECT_EQ(errorOf(write), MoxellError::disconnected("supervision timeout"));
  EXPECT_FALSE(connection->connected()->value());
  EXPECT_FALSE(headset->linkAttached());
  EXPECT_FALSE(headset->isStreaming());

  // Only operations pending at the drop get its reason. One begun afterwards fails with
  // notConnected(), although has() still knows the characteristics found earlier.
  auto after = async::spawn(sim, connection->read(kBatteryLevel));
  EXPECT_EQ(errorOf(after), MoxellError::notConnected());
  EXPECT_TRUE(connection->has(kBatteryLevel));
}

async::Task<std::vector<std::string>> fourReads(std::shared_ptr<SimulatedConnection> c) {
  std::vector<std::string> outcomes;
  for (int i = 0; i < 4; ++i) {
    // Each failure is turned into text inside the loop, so a failed read doesn't end the sequence
    // and the fourth read still runs on the dropped link.
    std::optional<Error> failure;
    try {
      co_await c->read(kBatteryLevel);
    } catch (const Error& e) {
      failure = e;
    }
    outcomes.push_back(failure ? failure->description() : "ok");
  }
  co_return outcomes;
}

TEST_F(SimulatedConnectionTest, TheLinkDropsAtTheChosenOperationFailingItAndEveryPendingOne) {
  connection->addFault(SimulatedConnection::Fault::noAnswer(FaultMatch::on(OperationKind::write)));
  auto pending = async::spawn(sim, connection->write(kStreamControl, Bytes{0x01}));
  // The write must reach the connection before dropLinkAt() starts counting. Then reads one and
  // two succeed, the third drops the link and fails with the reason, and the fourth finds no link.
  sim.runUntilIdle();
  connection->dropLinkAt(3);  // the pending write came before: the third read is the third op

  EXPECT_EQ(async::blockOn(sim, fourReads(connection)),
            (std::vector<std::string>{"ok", "ok", "disconnected(reason: \"device disconnected\")",
                                      "notConnected"}));
  EXPECT_EQ(errorOf(pending), MoxellError::disconnected("device disconnected"));
  // Two reads, not three: the one that triggers the drop never reaches the headset.
  EXPECT_EQ(headset->received().only(OperationKind::read).size(), 2u);
}

TEST_F(SimulatedConnectionTest, ALinkDropAfterDeliveryLosesOnlyTheAnswer) {
  connection->addFault(SimulatedConnection::Fault::dropLink(FaultMatch::on(OperationKind::write, kStreamControl),
                                                            LinkDrop::afterDelivery, "link lost", kSecond));
  auto write = async::spawn(sim, connection->write(kStreamControl, Bytes{0x00}));
  EXPECT_EQ(errorOf(write), MoxellError::disconnected("link lost"));
  EXPECT_EQ(sim.nowNs(), SimulatedRuntime::kStartNs + kSecond);
  EXPECT_EQ(headset->lastWrite(kStreamControl), Bytes{0x00});
}

TEST_F(SimulatedConnectionTest, AFaultFiresOnItsOccurrenceAndLaterOnlyWhenAskedOnItsTargetOnly) {
  const MoxellError refused = MoxellError::gattError(0x0E, "read");
  // Occurrences count matching operations only. Battery read 1 succeeds and reads 2 and 3 are
  // refused; the serial number read in between neither counts nor fails.
  connection->addFault(SimulatedConnection::Fault::fail(
      FaultMatch::on(OperationKind::read, kBatteryLevel).at(2).andLater(), refused));
  auto first = async::spawn(sim, connection->read(kBatteryLevel));
  // Lets the first read through before the others are spawned, so that it is surely occurrence 1.
  sim.runUntilIdle();
  auto other = async::spawn(sim, connection->read(kSerialNumber));
  auto second = async::spawn(sim, connection->read(kBatteryLevel));
  auto third = async::spawn(sim, connection->read(kBatteryLevel));
  EXPECT_EQ(first.wait(), Bytes{80});
  EXPECT_NO_THROW(other.wait());
  EXPECT_EQ(errorOf(second), refused);
  EXPECT_EQ(errorOf(third), refused);
}

TEST_F(SimulatedConnectionTest, TheNewestSubscriberReceivesTheOlderStaysOpenWithNothing) {
  async::blockOn(sim, connection->setNotify(kBatteryLevel, true));
  auto older = async::spawn(sim, collect(connection->observe(kBatteryLevel), 1));
  auto newer = async::spawn(sim, collect(connection->observe(kBatteryLevel), 2));
  // Both collectors must be waiting on their streams before the level changes. The two changes
  // then follow each other with no run in between, and the newer collector still receives both, in
  // order.
  sim.runUntilIdle();
  headset->setBatteryLevel(70);
  headset->setBatteryLevel(69);
  EXPECT_EQ(newer.wait(), (std::vector<Bytes>{{70}, {69}}));
  sim.runUntilIdle();
  EXPECT_FALSE(older.isDone());
  // The newer consumer has stopped listening: nobody is subscribed, the older stays as it was.
  EXPECT_FALSE(connection->isObserved(kBatteryLevel));
  // The older collector would otherwise wait forever, since its stream neither ends nor delivers.
  // Cancelling makes it return its empty list.
  older.cancel();
  EXPECT_EQ(older.wait(), std::vector<Bytes>{});
}

TEST_F(SimulatedConnectionTest, AReadAnsweredWhileANotificationArrivesGoesToTheRead) {
  async::blockOn(sim, connection->setNotify(kBatteryLevel, true));
  auto subscriber = async::spawn(sim, collect(connection->observe(kBatteryLevel), 1));
  connection->addFault(SimulatedConnection::Fault::late(FaultMatch::on(OperationKind::read, kBatteryLevel), kSecond));
  auto read = async::spawn(sim, connection->read(kBatteryLevel));
  // The read must reach the headset before the level changes. Its value, 80, is fixed at that
  // point and only the answer is held back for a second, so the later 42 goes to the subscriber
  // alone.
  sim.runUntilIdle();
  headset->setBatteryLevel(42);  // while the read waits for its answer

  EXPECT_EQ(read.wait(), Bytes{80});
  EXPECT_EQ(subscriber.wait(), std::vector<Bytes>{{42}});
}

TEST_F(SimulatedConnectionTest, NotificationStreamsStayOpenAcrossALinkLossAndReceiveNothingAfterIt) {
  async::blockOn(sim, connection->setNotify(kBatteryLevel, true));
  // Asks for two values on purpose: 60 arrives before the drop, so a delivered 59 would complete
  // the task and fail the isDone() check.
  auto subscriber = async::spawn(sim, collect(connection->observe(kBatteryLevel), 2));
  sim.runUntilIdle();
  headset->setBatteryLevel(60);
  connection->dropLink();
  headset->setBatteryLevel(59);
  sim.advanceBy(kSecond);
  EXPECT_FALSE(subscriber.isDone());
  EXPECT_TRUE(connection->isObserved(kBatteryLevel));
}

TEST_F(SimulatedConnectionTest, DisconnectFailsPendingOperationsAndLeavesTheLinkDown) {
  connection->addFault(SimulatedConnection::Fault::noAnswer(FaultMatch::on(OperationKind::read)));
  auto pending = async::spawn(sim, connection->read(kBatteryLevel));
  sim.runUntilIdle();
  async::blockOn(sim, connection->disconnect());
  EXPECT_EQ(errorOf(pending), MoxellError::disconnected("device disconnected"));
  EXPECT_FALSE(connection->connected()->value());
  EXPECT_FALSE(headset->linkAttached());
  // Disconnecting again on a link already down succeeds quietly, unlike other operations, which
  // fail with notConnected().
  EXPECT_NO_THROW(async::blockOn(sim, connection->disconnect()));
  auto after = async::spawn(sim, connection->discoverServices());
  EXPECT_EQ(errorOf(after), MoxellError::notConnected());
}

async::Task<void> stopCommandInCancelledTask(std::shared_ptr<SimulatedConnection> c) {
  Bytes stop{0x00};
  co_await c->write(kStreamControl, stop);
}

TEST_F(SimulatedConnectionTest, OperationsOfACancelledTaskStillEndWithTheirAnswer) {
  connection->setAnswerDelayNs(5'000'000);
  auto task = async::spawn(sim, stopCommandInCancelledTask(connection));
  // Cancelled before any simulated time has passed, so the 5 ms answer is still outstanding. The
  // write must nevertheless reach the headset and finish normally, which lets a stop command
  // survive the cancelling of its task.
  task.cancel();
  EXPECT_NO_THROW(task.wait());
  EXPECT_EQ(headset->lastWrite(kStreamControl), Bytes{0x00});
}

TEST_F(SimulatedConnectionTest, ReadTimedBracketsTheAnswerDelay) {
  connection->setAnswerDelayNs(3'000'000);
  const TimedRead timed = async::blockOn(sim, connection->readTimed(kBatteryLevel));
  EXPECT_EQ(timed.value(), Bytes{80});
  // The send time is taken before the answer delay and the receive time after it, so the two
  // differ by exactly the 3 ms set above.
  EXPECT_EQ(timed.sentNs(), SimulatedRuntime::kStartNs);
  EXPECT_EQ(timed.receivedNs(), SimulatedRuntime::kStartNs + 3'000'000);
}

}  // namespace
}  // namespace moxell::sim
