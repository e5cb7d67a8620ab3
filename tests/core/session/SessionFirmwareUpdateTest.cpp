#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "core/session/DeviceSession.h"
#include "platform/async/TaskHandle.h"
#include "protocol/OtaControl.h"
#include "tests/core/session/ScriptedConnection.h"
#include "tests/core/session/SessionFixture.h"

namespace moxell {
namespace {

constexpr std::uint64_t kMs = 1'000'000;
constexpr std::uint64_t kSeconds = 1'000'000'000;

const std::string_view kControl = GattUuids::firmwareUpdateControlCharacteristic;
const std::string_view kStatus = GattUuids::firmwareUpdateStatusCharacteristic;
const std::string_view kPacket = GattUuids::firmwareUpdatePacketCharacteristic;

// How a progress stream went: its events, the what() of its error, and when it ended.
struct Outcome {
  std::vector<OtaProgress> events;
  std::optional<std::string> error;
  std::uint64_t endedNs = 0;
};

async::Task<Outcome> collect(async::AsyncThrowingStream<OtaProgress> progress) {
  Outcome outcome;
  try {
    while (std::optional<OtaProgress> event = co_await progress.next()) {
      outcome.events.push_back(*event);
    }
  } catch (const Error& e) {
    outcome.error = e.what();
  }
  outcome.endedNs = async::nowNs();
  co_return outcome;
}

// A brought-up headset whose firmware-update side is played by hand: after the kit's request and
// done writes the headset sends the notifications queued in `afterRequest` / `afterDone`, and the
// link drops after the write chosen by `dropLinkAfter`. MTU 23, so chunks of 20 bytes.
// When the hand-played headset drops the link.
enum class Drop { never, afterRequest, afterLastChunk };

class SessionFirmwareUpdateTest : public SessionFixture {
 protected:
  void startScripted(std::int64_t mtu) {
    start(DeviceHardware::vario);
    connection->setMtuAnswer(mtu);
    scripted = std::make_shared<ScriptedConnection>(
        connection, [this](std::string_view c, const Bytes& v) { headsetTook(c, v); });
    session = DeviceSession::create(connection->id(), headset->advertisedName(), headset->model(),
                                    scripted, store, DeviceSession::defaultHostClock());
    bringUp();
    before = connection->log().size();
  }

  void headsetTook(std::string_view characteristic, const Bytes& value) {
    // The preamble and three chunks of the 50-byte image.
    if (characteristic == kPacket && ++packetWrites == 4 && drop == Drop::afterLastChunk) {
      connection->dropLink();
    }
    if (characteristic == kControl && value == Bytes{OtaControl::request}) {
      for (const Bytes& b : afterRequest) headset->notify(kStatus, b);
      if (drop == Drop::afterRequest) connection->dropLink();
    }
    if (characteristic == kControl && value == Bytes{OtaControl::done}) {
      for (const Bytes& b : afterDone) headset->notify(kStatus, b);
    }
  }

  Outcome update(Bytes image) {
    const std::uint64_t startNs = runtime.nowNs();
    Outcome outcome = run(collect(session->updateFirmware(std::move(image))));
    outcome.endedNs -= startNs;
    return outcome;
  }

  std::shared_ptr<ScriptedConnection> scripted;
  std::size_t before = 0;
  std::vector<Bytes> afterRequest;
  std::vector<Bytes> afterDone;
  Drop drop = Drop::never;
  int packetWrites = 0;
};

// The bytes 0, 1, 2, ...
Bytes image(std::size_t size) {
  Bytes bytes(size);
  std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
  return bytes;
}

// Every event of a successful update of 50 bytes in chunks of 20, in order.
const std::vector<OtaProgress> kAllEvents = {
    OtaProgress::requesting(),          OtaProgress::transferring(0, 50),
    OtaProgress::transferring(20, 50),  OtaProgress::transferring(40, 50),
    OtaProgress::transferring(50, 50),  OtaProgress::finalizing(),
    OtaProgress::done()};

// What the table's rows set up besides the headset's answers.
enum class Setup {
  none,
  emptyImage,
  noPacketCharacteristic,
  streaming,              // state is streaming
  streamStartUnderWay,    // a stream start holds the start claim
  notifyOnFails,
  preambleFails,
  requestWriteFails,
  requestWriteLosesLink,  // the link drops as the request is delivered
  secondChunkFails,
  secondChunkStalls,
  secondChunkLosesLink,   // the link drops as the second chunk is sent
  doneWriteFails,
  doneWriteLosesLink,     // the headset restarts as it takes the done opcode
};

struct Row {
  const char* scenario;
  Setup setup = Setup::none;
  std::vector<Bytes> afterRequest = {};
  std::vector<Bytes> afterDone = {};
  Drop drop = Drop::never;
  std::size_t events = 0;  // how many of kAllEvents the stream yields
  std::optional<std::string> error = std::nullopt;
  DeviceState state = DeviceState::ready();
  std::uint64_t elapsedNs = 0;
};

const Bytes kEchoRequest{OtaControl::request};
const Bytes kRequestAck{OtaControl::requestAck};
const Bytes kEchoDone{OtaControl::done};
const Bytes kDoneAck{OtaControl::doneAck};
const MoxellError kWriteFailure = MoxellError::gattError(14, "write");
const MoxellError kNotifyFailure = MoxellError::gattError(14, "setNotify");

// Three chunks, each followed by its 10 ms pause.
constexpr std::uint64_t kTransferNs = 30 * kMs;

const std::vector<Row> kOutcomes = {
    {.scenario = "accepted, with echoes of both opcodes",
     .afterRequest = {kEchoRequest, kRequestAck}, .afterDone = {kEchoDone, kDoneAck},
     .events = 7, .elapsedNs = kTransferNs},
    {.scenario = "an empty image", .setup = Setup::emptyImage, .error = "EmptyFirmwareImage()"},
    {.scenario = "no packet characteristic", .setup = Setup::noPacketCharacteristic,
     .error = "device does not support firmware update"},
    {.scenario = "streaming", .setup = Setup::streaming, .error = "device is not connected",
     .state = DeviceState::streaming()},
    {.scenario = "a stream start under way", .setup = Setup::streamStartUnderWay,
     .error = "device is not connected"},
    {.scenario = "status notifications cannot be switched on", .setup = Setup::notifyOnFails,
     .error = "GATT error 14 during setNotify"},
    {.scenario = "the preamble write fails", .setup = Setup::preambleFails, .events = 1,
     .error = "GATT error 14 during write"},
    {.scenario = "the request write fails", .setup = Setup::requestWriteFails, .events = 1,
     .error = "GATT error 14 during write"},
    {.scenario = "the link drops as the request is delivered", .setup = Setup::requestWriteLosesLink,
     .events = 1, .error = "disconnected: device disconnected",
     .state = DeviceState::disconnected()},
    {.scenario = "no answer to the request", .events = 1,
     .error = "timed out: firmware update request ack", .elapsedNs = 10 * kSeconds},
    {.scenario = "only an echo of the request", .afterRequest = {kEchoRequest}, .events = 1,
     .error = "timed out: firmware update request ack", .elapsedNs = 10 * kSeconds},
    {.scenario = "the link drops while the request waits", .drop = Drop::afterRequest,
     .events = 1, .error = "disconnected: link dropped during update request",
     .state = DeviceState::disconnected()},
    {.scenario = "request rejected", .afterRequest = {{OtaControl::requestNak}}, .events = 1,
     .error = "device rejected the firmware update request"},
    {.scenario = "an unknown answer to the request", .afterRequest = {{7}}, .events = 1,
     .error = "firmware update failed: unexpected status 7 for update request"},
    {.scenario = "an empty status is ignored", .afterRequest = {{}, kRequestAck},
     .afterDone = {kDoneAck}, .events = 7, .elapsedNs = kTransferNs},
    {.scenario = "the second chunk fails", .setup = Setup::secondChunkFails,
     .afterRequest = {kRequestAck}, .events = 3, .error = "GATT error 14 during write",
     .elapsedNs = 10 * kMs},
    {.scenario = "the second chunk stalls", .setup = Setup::secondChunkStalls,
     .afterRequest = {kRequestAck}, .events = 3,
     .error = "firmware update failed: no ATT response for packet at 20/50 B (stack stalled)",
     .elapsedNs = 10 * kMs + 20 * kSeconds},
    {.scenario = "the link drops mid-transfer", .setup = Setup::secondChunkLosesLink,
     .afterRequest = {kRequestAck}, .events = 3, .error = "disconnected: device disconnected",
     .state = DeviceState::disconnected(), .elapsedNs = 10 * kMs},
    {.scenario = "image rejected", .afterRequest = {kRequestAck},
     .afterDone = {{OtaControl::doneNak}}, .events = 6,
     .error = "firmware update failed: device rejected the transferred image",
     .elapsedNs = kTransferNs},
    {.scenario = "an unknown answer to done", .afterRequest = {kRequestAck}, .afterDone = {{9}},
     .events = 6, .error = "firmware update failed: unexpected status 9 for update completion",
     .elapsedNs = kTransferNs},
    {.scenario = "no answer to done", .afterRequest = {kRequestAck}, .events = 6,
     .error = "timed out: firmware update done ack", .elapsedNs = kTransferNs + 10 * kSeconds},
    {.scenario = "the done write fails and nothing comes", .setup = Setup::doneWriteFails,
     .afterRequest = {kRequestAck}, .events = 6, .error = "GATT error 14 during write",
     .elapsedNs = kTransferNs + 10 * kSeconds},
    {.scenario = "the done write fails but the image is accepted", .setup = Setup::doneWriteFails,
     .afterRequest = {kRequestAck}, .afterDone = {kDoneAck}, .events = 7,
     .elapsedNs = kTransferNs},
    {.scenario = "the headset restarts on done", .setup = Setup::doneWriteLosesLink,
     .afterRequest = {kRequestAck}, .events = 7, .state = DeviceState::disconnected(),
     .elapsedNs = kTransferNs},
    {.scenario = "the headset restarts on the last chunk", .afterRequest = {kRequestAck},
     .drop = Drop::afterLastChunk, .events = 7, .state = DeviceState::disconnected(),
     .elapsedNs = kTransferNs},
    {.scenario = "the completion answer came with the request answer",
     .afterRequest = {kRequestAck, kDoneAck}, .events = 7, .elapsedNs = kTransferNs},
};

TEST_F(SessionFirmwareUpdateTest, EveryOutcomeEndsTheStreamAndRestoresTheState) {
  for (const Row& row : kOutcomes) {
    SCOPED_TRACE(row.scenario);
    afterRequest = row.afterRequest;
    afterDone = row.afterDone;
    drop = row.drop;
    packetWrites = 0;
    startScripted(23);
    const auto on = [](OperationKind kind, std::string_view c, std::int64_t n) {
      return FaultMatch::on(kind, c).at(n);
    };
    Bytes firmware = image(50);
    switch (row.setup) {
      case Setup::none: break;
      case Setup::emptyImage: firmware.clear(); break;
      case Setup::noPacketCharacteristic: headset->removeCharacteristic(kPacket); break;
      case Setup::streaming: session->state()->setValue(DeviceState::streaming()); break;
      case Setup::streamStartUnderWay: ASSERT_TRUE(session->claimIfReady()); break;
      case Setup::notifyOnFails:
        connection->addFault(
            SimulatedConnection::Fault::fail(on(OperationKind::setNotify, kStatus, 1), kNotifyFailure));
        break;
      case Setup::preambleFails:
        connection->addFault(
            SimulatedConnection::Fault::fail(on(OperationKind::write, kPacket, 1), kWriteFailure));
        break;
      case Setup::requestWriteFails:
        connection->addFault(
            SimulatedConnection::Fault::fail(on(OperationKind::write, kControl, 1), kWriteFailure));
        break;
      case Setup::requestWriteLosesLink:
        connection->addFault(SimulatedConnection::Fault::dropLink(
            on(OperationKind::write, kControl, 1), sim::LinkDrop::afterDelivery));
        break;
      case Setup::secondChunkFails:
        connection->addFault(
            SimulatedConnection::Fault::fail(on(OperationKind::write, kPacket, 3), kWriteFailure));
        break;
      case Setup::secondChunkStalls:
        connection->addFault(
            SimulatedConnection::Fault::noAnswer(on(OperationKind::write, kPacket, 3)));
        break;
      case Setup::secondChunkLosesLink:
        connection->addFault(
            SimulatedConnection::Fault::dropLink(on(OperationKind::write, kPacket, 3)));
        break;
      case Setup::doneWriteFails:
        connection->addFault(
            SimulatedConnection::Fault::fail(on(OperationKind::write, kControl, 2), kWriteFailure));
        break;
      case Setup::doneWriteLosesLink:
        connection->addFault(SimulatedConnection::Fault::dropLink(
            on(OperationKind::write, kControl, 2), sim::LinkDrop::afterDelivery));
        break;
    }

    const Outcome outcome = update(firmware);

    EXPECT_EQ(outcome.events, std::vector<OtaProgress>(kAllEvents.begin(),
                                                       kAllEvents.begin() + row.events));
    EXPECT_EQ(outcome.error, row.error);
    EXPECT_EQ(session->state()->value(), row.state);
    EXPECT_EQ(outcome.endedNs, row.elapsedNs);
    const std::vector<LoggedOperation> ops = logAfter(before).entries();
    if (row.setup == Setup::emptyImage || row.setup == Setup::noPacketCharacteristic ||
        row.setup == Setup::streaming || row.setup == Setup::streamStartUnderWay) {
      EXPECT_EQ(ops, std::vector<LoggedOperation>{});  // refused before anything was sent
    } else {
      ASSERT_FALSE(ops.empty());
      EXPECT_EQ(ops.back(), LoggedOperation::setNotify(kStatus, false));
    }
    // The update released the start claim once its compare-and-set had run.
    if (row.state == DeviceState::ready() && row.setup != Setup::streamStartUnderWay) {
      EXPECT_TRUE(session->claimIfReady());
    }
  }
}

TEST_F(SessionFirmwareUpdateTest, ThePreambleCarriesTheChunkSizeForEveryMtu) {
  struct Case {
    std::int64_t mtu;
    Bytes preamble;
  };
  const std::vector<Case> cases = {
      {23, {0x14, 0x00}},
      {247, {0xF4, 0x00}},
      {517, {0x02, 0x02}},
      {4, {0x01, 0x00}},
      {0, {0x01, 0x00}},
      {518, {0x02, 0x02}},    // above the largest ATT MTU
      {65539, {0x02, 0x02}},  // 65536 would not fit the preamble's 16 bits
      {std::numeric_limits<std::int64_t>::max(), {0x02, 0x02}},
      {std::numeric_limits<std::int64_t>::min(), {0x01, 0x00}},  // MTU - 3 would overflow
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "MTU " << c.mtu);
    startScripted(c.mtu);
    afterRequest = {{OtaControl::requestNak}};

    update(image(5));

    const std::vector<LoggedOperation> ops = logAfter(before).entries();
    ASSERT_GE(ops.size(), 2u);
    EXPECT_EQ(ops[1], LoggedOperation::write(kPacket, c.preamble));
  }
}

TEST_F(SessionFirmwareUpdateTest, OfTwoUpdatesStartedTogetherOneRunsAndTheOtherIsRefused) {
  startScripted(23);
  afterRequest = {kRequestAck};
  afterDone = {kDoneAck};
  async::TaskHandle<Outcome> first = async::spawn(collect(session->updateFirmware(image(50))));
  async::TaskHandle<Outcome> second = async::spawn(collect(session->updateFirmware(image(50))));

  Outcome a = first.wait();
  Outcome b = second.wait();
  if (a.error) std::swap(a, b);

  EXPECT_EQ(a.events, kAllEvents);
  EXPECT_EQ(a.error, std::nullopt);
  EXPECT_EQ(b.events, std::vector<OtaProgress>{});
  EXPECT_EQ(b.error, "device is not connected");
  EXPECT_EQ(session->state()->value(), DeviceState::ready());
}

// Reads events until `last` has been seen.
async::Task<void> readUntil(async::AsyncThrowingStream<OtaProgress>& progress, OtaProgress last) {
  while (std::optional<OtaProgress> event = co_await progress.next()) {
    if (*event == last) co_return;
  }
}

TEST_F(SessionFirmwareUpdateTest, AConsumerThatStopsListeningLeavesTheExchangeToEndWithoutPauses) {
  startScripted(23);
  afterRequest = {kRequestAck};
  afterDone = {kDoneAck};
  const std::uint64_t startNs = runtime.nowNs();
  {
    async::AsyncThrowingStream<OtaProgress> progress = session->updateFirmware(image(50));
    run(readUntil(progress, OtaProgress::transferring(20, 50)));
  }
  EXPECT_EQ(session->state()->value(), DeviceState::updating());

  runtime.runUntilIdle();

  EXPECT_EQ(runtime.nowNs(), startNs + 10 * kMs);  // only the first chunk's pause was waited for
  EXPECT_EQ(packetWrites, 4);                       // the preamble and all three chunks
  EXPECT_EQ(headset->lastWrite(kControl), Bytes{OtaControl::done});
  EXPECT_EQ(logAfter(before).entries().back(), LoggedOperation::setNotify(kStatus, false));
  EXPECT_EQ(session->state()->value(), DeviceState::ready());
}

}  // namespace
}  // namespace moxell
