/*
 * Drives firmware updates on a simulated headset and checks the progress events, the final error,
 * the simulated time taken, the session state and the traffic. An update switches status
 * notifications on, writes a preamble and a request, waits for the answer, sends the image in
 * chunks with a pause after each, writes the done opcode, waits again and switches notifications
 * off. A table covers the ways this can end, and separate tests cover restart, chunk size,
 * competing updates and an abandoned stream. Times are exact because they come from the simulated
 * runtime's clock, so a wait of 20 seconds costs no real time.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "core/session/DeviceSession.h"
#include "core/session/DeviceSessionInternals.h"
#include "platform/async/TaskHandle.h"
#include "protocol/OtaControl.h"
#include "sim/FirmwareUpdateBehaviour.h"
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
  // An absolute clock reading when collect() fills it in; update() turns it into the time since
  // the update was started.
  std::uint64_t endedNs = 0;
};

// Drains the stream to its end. Events received before an error are kept, and the end time is read
// after the catch, so failed updates are timed as well. The stream is taken by value, which keeps
// it alive inside the coroutine while the task is suspended.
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

// A brought-up vario at a chosen MTU (23 in most tests: chunks of 20 bytes); the headset plays
// its side of the exchange as its FirmwareUpdateBehaviour says (by default it accepts the request
// and the image).
class SessionFirmwareUpdateTest : public SessionFixture {
 protected:
  // Replaces the headset, connection and session, so a test may call it once per table row and
  // start afresh. The MTU answer has to be set between the two calls: start() creates the
  // connection, and bringUp() already runs initialize() on it.
  void startWithMtu(std::int64_t mtu) {
    start(DeviceHardware::vario);
    connection->setMtuAnswer(mtu);
    bringUp();
    before = connection->log().size();
  }

  Outcome update(Bytes image) {
    // The runtime's clock keeps running from one table row to the next, so the duration has to be
    // measured from here.
    const std::uint64_t startNs = runtime.nowNs();
    Outcome outcome = run(collect(session->updateFirmware(std::move(image))));
    outcome.endedNs -= startNs;
    return outcome;
  }

  std::size_t before = 0;
};

// The bytes 0, 1, 2, ...
Bytes image(std::size_t size) {
  Bytes bytes(size);
  // Values wrap after 255, but the 50 bytes used in most tests are all different, so a swapped or
  // repeated chunk changes the received image.
  std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
  return bytes;
}

// Every event of a successful update of 50 bytes in chunks of 20, in order.
const std::vector<OtaProgress> kAllEvents = {
    OtaProgress::requesting(),          OtaProgress::transferring(0, 50),
    OtaProgress::transferring(20, 50),  OtaProgress::transferring(40, 50),
    OtaProgress::transferring(50, 50),  OtaProgress::finalizing(),
    OtaProgress::done()};

// What a row sets up besides the headset's behaviour: the refusals, and failures of the link.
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
  doneWriteFails,
  doneAckLost,            // the headset takes the done opcode, but the kit sees the write fail
};

// These setups must end the update before it sends anything. notifyOnFails is not among them: its
// setNotify is attempted, and the notifications are switched off again at the end.
bool isRefusal(Setup setup) {
  return setup == Setup::emptyImage || setup == Setup::noPacketCharacteristic ||
         setup == Setup::streaming || setup == Setup::streamStartUnderWay;
}

// The defaults describe an update that yields no events or error, takes no time and leaves the
// session ready, so a row names just what differs. Designated initializers must follow the order
// in which the fields are declared.
struct Row {
  const char* scenario;
  Setup setup = Setup::none;
  sim::FirmwareUpdateBehaviour headset = {};
  // Works as a prefix length: 3 means requesting, transferring(0, 50) and transferring(20, 50), so
  // the update stopped at the second chunk.
  std::size_t events = 0;  // how many of kAllEvents the stream yields
  std::optional<std::string> error = std::nullopt;
  DeviceState state = DeviceState::ready();
  std::uint64_t elapsedNs = 0;
};

using sim::FirmwareLinkDrop;
using sim::FirmwareStep;
using sim::FirmwareUpdateBehaviour;

const MoxellError kWriteFailure = MoxellError::gattError(14, "write");
const MoxellError kNotifyFailure = MoxellError::gattError(14, "setNotify");

// Three chunks, each followed by its 10 ms pause; the headset drops a link 1 ms after the write
// that makes it do so.
constexpr std::uint64_t kTransferNs = 30 * kMs;
constexpr std::uint64_t kLinkDropNs = 1 * kMs;

// The rows roughly follow the exchange. Chunk numbers count from 0, so failChunk = 1 is the second
// chunk, reached after one 10 ms pause; if it stalls, 20 s more pass before the update gives up. A
// failed done write is not reported at once: the session still waits up to 10 s for the headset's
// verdict, and an acceptance in that time makes the update a success. A link lost at or after the
// last chunk also counts as success, while an earlier loss is an error.
const std::vector<Row> kOutcomes = {
    {.scenario = "accepted", .events = 7, .elapsedNs = kTransferNs},
    {.scenario = "accepted, with echoes of both opcodes", .headset = {.echoes = true},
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
    {.scenario = "the link drops as the request is delivered",
     .setup = Setup::requestWriteLosesLink, .events = 1,
     .error = "disconnected: device disconnected", .state = DeviceState::disconnected()},
    {.scenario = "no answer to the request", .headset = {.requestAnswer = std::nullopt},
     .events = 1, .error = "timed out: firmware update request ack", .elapsedNs = 10 * kSeconds},
    {.scenario = "only an echo of the request",
     .headset = {.requestAnswer = std::nullopt, .echoes = true}, .events = 1,
     .error = "timed out: firmware update request ack", .elapsedNs = 10 * kSeconds},
    {.scenario = "the link drops while the request waits",
     .headset = {.dropLink = FirmwareLinkDrop{.at = FirmwareStep::request}}, .events = 1,
     .error = "disconnected: link dropped during update request",
     .state = DeviceState::disconnected(), .elapsedNs = kLinkDropNs},
    {.scenario = "request rejected", .headset = {.requestAnswer = OtaControl::requestNak},
     .events = 1, .error = "device rejected the firmware update request"},
    {.scenario = "an unknown answer to the request", .headset = {.requestAnswer = 7},
     .events = 1, .error = "firmware update failed: unexpected status 7 for update request"},
    {.scenario = "the second chunk fails", .headset = {.failChunk = 1}, .events = 3,
     .error = "GATT error 14 during write", .elapsedNs = 10 * kMs},
    {.scenario = "the second chunk stalls", .headset = {.stallAtChunk = 1}, .events = 3,
     .error = "firmware update failed: no ATT response for packet at 20/50 B (stack stalled)",
     .elapsedNs = 10 * kMs + 20 * kSeconds},
    {.scenario = "the link drops mid-transfer",
     .headset = {.dropLink = FirmwareLinkDrop{.at = FirmwareStep::chunk, .chunk = 1}},
     .events = 3, .error = "disconnected: device disconnected",
     .state = DeviceState::disconnected(), .elapsedNs = 10 * kMs},
    // A status queued while nobody waited is the first candidate answer of the next wait.
    {.scenario = "progress codes during the transfer", .headset = {.progressCode = 7},
     .events = 6, .error = "firmware update failed: unexpected status 7 for update completion",
     .elapsedNs = kTransferNs},
    {.scenario = "image rejected", .headset = {.doneAnswer = OtaControl::doneNak}, .events = 6,
     .error = "firmware update failed: device rejected the transferred image",
     .elapsedNs = kTransferNs},
    {.scenario = "an unknown answer to done", .headset = {.doneAnswer = 9}, .events = 6,
     .error = "firmware update failed: unexpected status 9 for update completion",
     .elapsedNs = kTransferNs},
    {.scenario = "no answer to done", .headset = {.doneAnswer = std::nullopt}, .events = 6,
     .error = "timed out: firmware update done ack", .elapsedNs = kTransferNs + 10 * kSeconds},
    {.scenario = "the done write fails and nothing comes", .setup = Setup::doneWriteFails,
     .headset = {.doneAnswer = std::nullopt}, .events = 6, .error = "GATT error 14 during write",
     .elapsedNs = kTransferNs + 10 * kSeconds},
    {.scenario = "the done write fails but the image is accepted", .setup = Setup::doneAckLost,
     .events = 7, .elapsedNs = kTransferNs},
    {.scenario = "the headset restarts on done",
     .headset = {.dropLink = FirmwareLinkDrop{.at = FirmwareStep::done}}, .events = 7,
     .state = DeviceState::disconnected(), .elapsedNs = kTransferNs + kLinkDropNs},
    // The drop is queued during the last pause; the done write then fails on the dead link.
    {.scenario = "the headset restarts on the last chunk",
     .headset = {.dropLink = FirmwareLinkDrop{.at = FirmwareStep::afterChunk, .chunk = 2}},
     .events = 7, .state = DeviceState::disconnected(), .elapsedNs = kTransferNs},
};

TEST_F(SessionFirmwareUpdateTest, EveryOutcomeEndsTheStreamAndRestoresTheState) {
  for (const Row& row : kOutcomes) {
    SCOPED_TRACE(row.scenario);
    startWithMtu(23);
    headset->setFirmwareUpdateBehaviour(row.headset);
    // `n` picks the matching operation, counted from 1. On the control characteristic, write 1 is
    // the request and write 2 the done opcode; on the packet characteristic, write 1 is the
    // preamble, ahead of the chunks.
    const auto on = [](OperationKind kind, std::string_view c, std::int64_t n) {
      return FaultMatch::on(kind, c).at(n);
    };
    // The size has to match kAllEvents, whose totals are written for 50 bytes.
    Bytes firmware = image(50);
    switch (row.setup) {
      case Setup::none: break;
      case Setup::emptyImage: firmware.clear(); break;
      case Setup::noPacketCharacteristic: headset->removeCharacteristic(kPacket); break;
      // Only the state value is set and no stream is running, which is enough to have the update
      // refused.
      case Setup::streaming: session->state()->setValue(DeviceState::streaming()); break;
      case Setup::streamStartUnderWay:
        // The claim is taken and never given back, while the state stays ready. The refusal
        // therefore comes from the claim alone, and the check at the end of the loop leaves this
        // row out.
        ASSERT_TRUE(DeviceSessionInternals::claimIfReady(*session));
        break;
      case Setup::notifyOnFails:
        connection->addFault(SimulatedConnection::Fault::fail(
            on(OperationKind::setNotify, kStatus, 1), kNotifyFailure));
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
      case Setup::doneWriteFails:
        connection->addFault(SimulatedConnection::Fault::fail(
            on(OperationKind::write, kControl, 2), kWriteFailure));
        break;
      case Setup::doneAckLost:
        // Unlike the plain failure above, the headset receives this write and answers it, so the
        // update can still finish with success.
        connection->addFault(SimulatedConnection::Fault::failAfterDelivery(
            on(OperationKind::write, kControl, 2), kWriteFailure));
        break;
    }

    const Outcome outcome = update(firmware);

    EXPECT_EQ(outcome.events, std::vector<OtaProgress>(kAllEvents.begin(),
                                                       kAllEvents.begin() + row.events));
    EXPECT_EQ(outcome.error, row.error);
    EXPECT_EQ(session->state()->value(), row.state);
    EXPECT_EQ(outcome.endedNs, row.elapsedNs);
    const std::vector<LoggedOperation> ops = logAfter(before).entries();
    if (isRefusal(row.setup)) {
      EXPECT_EQ(ops, std::vector<LoggedOperation>{});  // refused before anything was sent
    } else {
      ASSERT_FALSE(ops.empty());
      // Holds for failed updates and dropped links too: switching notifications off is the last
      // operation attempted, however the exchange ended.
      EXPECT_EQ(ops.back(), LoggedOperation::setNotify(kStatus, false));
    }
    // The update released the start claim once its compare-and-set had run.
    if (row.state == DeviceState::ready() && row.setup != Setup::streamStartUnderWay) {
      // A claim left behind would make this return false and would block later updates and stream
      // starts. The claim taken here does no harm, as the next row builds a new session.
      EXPECT_TRUE(DeviceSessionInternals::claimIfReady(*session));
    }
  }
}

TEST_F(SessionFirmwareUpdateTest, TheHeadsetRestartsWithTheImageAsSent) {
  startWithMtu(23);
  headset->setFirmwareUpdateBehaviour({.restartsAfterDone = true});
  const Bytes firmware = image(50);

  const Outcome outcome = update(firmware);
  // The update has already ended by now; the restart drops the link 1 ms after the done write, so
  // the clock must move on before the restart and the disconnected state can be seen.
  runtime.advanceBy(kLinkDropNs);

  EXPECT_EQ(outcome.events, kAllEvents);
  EXPECT_EQ(outcome.error, std::nullopt);
  // The preamble holds the chunk size in two bytes, low byte first: 0x14, 0x00 is 20. The 50 bytes
  // therefore arrive as 20, 20 and 10.
  EXPECT_EQ(headset->firmwareReceived(),
            (sim::FirmwareReceived{.preamble = Bytes{0x14, 0x00}, .requests = 1,
                                   .chunkSizes = {20, 20, 10}, .image = firmware, .dones = 1,
                                   .restarts = 1}));
  EXPECT_EQ(session->state()->value(), DeviceState::disconnected());

  // Connected again, the headset reports its new firmware.
  connection = SimulatedConnection::create(headset, runtime);
  // A new connection and session on the same headset object, which is what carries the new
  // firmware across the restart.
  session = DeviceSession::create(connection->id(), headset->advertisedName(), headset->model(),
                                  connection, store, DeviceSession::defaultHostClock());
  bringUp();
  EXPECT_EQ(session->info()->value()->firmwareVersion(), "3.3.0");
}

TEST_F(SessionFirmwareUpdateTest, AnEmptyStatusIsIgnored) {
  startWithMtu(23);
  headset->setFirmwareUpdateBehaviour({.requestAnswer = std::nullopt});
  // Spawned instead of run through update(), which would block until the end; the test has to send
  // the answer itself while the request is waiting.
  async::TaskHandle<Outcome> progress = async::spawn(collect(session->updateFirmware(image(50))));
  runtime.runUntilIdle();  // the request is written and waits for its answer

  // An empty value has no status byte to read. If it were taken as the answer, the update would
  // fail before the real acknowledgement on the next line arrived.
  headset->notify(kStatus, Bytes{});
  headset->notify(kStatus, Bytes{OtaControl::requestAck});

  const Outcome outcome = progress.wait();
  EXPECT_EQ(outcome.events, kAllEvents);
  EXPECT_EQ(outcome.error, std::nullopt);
}

TEST_F(SessionFirmwareUpdateTest, ThePreambleCarriesTheChunkSizeForEveryMtu) {
  struct Case {
    std::int64_t mtu;
    Bytes preamble;
  };
  // The chunk size is the MTU less 3, kept between 1 and 514. So 247 gives 244, or 0xF4; 517 gives
  // 514, or 0x0202; 4 gives 1, and 0 is raised to 1.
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
    startWithMtu(c.mtu);
    // The preamble goes out before the request, so a rejected request ends each case early with
    // the bytes of interest already received.
    headset->setFirmwareUpdateBehaviour({.requestAnswer = OtaControl::requestNak});

    update(image(5));

    EXPECT_EQ(headset->firmwareReceived().preamble, c.preamble);
  }
}

TEST_F(SessionFirmwareUpdateTest, OfTwoUpdatesStartedTogetherOneRunsAndTheOtherIsRefused) {
  startWithMtu(23);
  async::TaskHandle<Outcome> first = async::spawn(collect(session->updateFirmware(image(50))));
  async::TaskHandle<Outcome> second = async::spawn(collect(session->updateFirmware(image(50))));

  Outcome a = first.wait();
  Outcome b = second.wait();
  // The test does not depend on which update wins; after the swap, the one that failed is in `b`.
  // If both had failed, the checks on `a` would catch it.
  if (a.error) std::swap(a, b);

  EXPECT_EQ(a.events, kAllEvents);
  EXPECT_EQ(a.error, std::nullopt);
  EXPECT_EQ(b.events, std::vector<OtaProgress>{});
  EXPECT_EQ(b.error, "device is not connected");
  // The refused update must not reset or hold on to the state that belongs to the running one.
  EXPECT_EQ(session->state()->value(), DeviceState::ready());
}

// Reads events until `last` has been seen.
async::Task<void> readUntil(async::AsyncThrowingStream<OtaProgress>& progress, OtaProgress last) {
  // Takes the stream by reference so that the caller keeps it and decides when it is destroyed; it
  // must outlive this task. Also returns if the stream ends without `last`.
  while (std::optional<OtaProgress> event = co_await progress.next()) {
    if (*event == last) co_return;
  }
}

TEST_F(SessionFirmwareUpdateTest, AConsumerThatStopsListeningLeavesTheExchangeToEndWithoutPauses) {
  startWithMtu(23);
  const std::uint64_t startNs = runtime.nowNs();
  {
    // Lives only in this block. Its destruction at the closing brace is what tells the session
    // that nobody listens any more.
    async::AsyncThrowingStream<OtaProgress> progress = session->updateFirmware(image(50));
    run(readUntil(progress, OtaProgress::transferring(20, 50)));
  }
  // Dropping the stream does not cancel the update: the session stays in updating and the exchange
  // goes on without a consumer.
  EXPECT_EQ(session->state()->value(), DeviceState::updating());

  runtime.runUntilIdle();

  // With a listener the three pauses would add up to 30 ms. Here the remaining chunks follow one
  // another without a pause, yet the whole image and the done opcode still reach the headset.
  EXPECT_EQ(runtime.nowNs(), startNs + 10 * kMs);  // only the first chunk's pause was waited for
  EXPECT_EQ(headset->firmwareReceived().chunkSizes, (std::vector<std::int64_t>{20, 20, 10}));
  EXPECT_EQ(headset->firmwareReceived().dones, 1);
  EXPECT_EQ(logAfter(before).entries().back(), LoggedOperation::setNotify(kStatus, false));
  EXPECT_EQ(session->state()->value(), DeviceState::ready());
}

}  // namespace
}  // namespace moxell
