// The headset's side of the firmware-update exchange: what it notifies, acknowledges, keeps and
// drops, for each behaviour a test can choose.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/support/Error.h"
#include "platform/async/BlockOn.h"
#include "platform/async/SimulatedRuntime.h"
#include "platform/async/TaskHandle.h"
#include "protocol/GattUuids.h"
#include "protocol/OtaControl.h"
#include "sim/HeadsetModel.h"
#include "sim/SimulatedConnection.h"

namespace moxell::sim {
namespace {

namespace U = GattUuids;
// Nanoseconds in a millisecond, the unit of answerDelayNs and of the simulated clock: 300 * kMs is
// 300 ms.
constexpr std::uint64_t kMs = 1'000'000;

// What reached the link, in order: "status <code>" or "drop <reason>".
class EventLink final : public HeadsetLink {
 public:
  // Records the first byte of a status notification in decimal and ignores other characteristics.
  // at(0) throws if a status arrives without any byte.
  void onNotification(const std::string& characteristic, Bytes value) override {
    std::lock_guard lock(mutex);
    if (characteristic == U::firmwareUpdateStatusCharacteristic) events.push_back("status " + std::to_string(value.at(0)));
  }
  void onHeadsetDisconnect(const std::string& reason) override {
    std::lock_guard lock(mutex);
    events.push_back("drop " + reason);
  }
  // Hands over the events and leaves the list empty, so each expectation sees just what arrived
  // since the previous take().
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(events, {});
  }

  // Guards events, and is held by both callbacks and take(), so they may run on different threads.
  std::mutex mutex;
  std::vector<std::string> events;
};

// Drives one headset directly, without a connection, and advances sim to release its delayed
// events. sim is declared first, so it is constructed before the headset and destroyed after it,
// although it is never passed to create().
class HeadsetFirmwareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    headset->attach(link);
    // Without this subscription the tests could not count on seeing any status. A failure here is
    // fatal, so GoogleTest skips the test body.
    ASSERT_TRUE(headset->setNotify(U::firmwareUpdateStatusCharacteristic, true));
  }

  AttResult<void> control(std::uint8_t opcode) {
    return headset->write(U::firmwareUpdateControlCharacteristic, Bytes{opcode}, true, &timing);
  }
  AttResult<void> packet(const Bytes& bytes) {
    // Cleared before the write, so that timing.answered tells about this packet and not an earlier
    // one.
    timing = {};
    return headset->write(U::firmwareUpdatePacketCharacteristic, bytes, true, &timing);
  }
  // Preamble and request, as the kit starts an update with chunks of 20 bytes.
  void request() {
    ASSERT_TRUE(packet(Bytes{20, 0}));
    ASSERT_TRUE(control(OtaControl::request));
  }

  async::SimulatedRuntime sim{3};
  std::shared_ptr<HeadsetModel> headset = HeadsetModel::create(DeviceHardware::vario);
  std::shared_ptr<EventLink> link = std::make_shared<EventLink>();
  HeadsetModel::AnswerTiming timing;
};

// The bytes run 3, 10, 17 and so on, modulo 256: index 36 gives 255 and index 37 gives 6. As 7 is
// odd, no value repeats within 256 bytes, so a lost or swapped chunk changes the image.
Bytes imageOf(std::size_t size) {
  Bytes image(size);
  for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return image;
}

TEST_F(HeadsetFirmwareTest, AcceptsTheRequestKeepsEveryChunkAndAcceptsTheImage) {
  headset->setFirmwareUpdateBehaviour(FirmwareUpdateBehaviour{.echoes = true});
  const Bytes image = imageOf(50);
  request();
  // With echoes set, the opcode comes back first and the answer follows: 1 then 2 here, 4 then 5
  // for done.
  EXPECT_EQ(link->take(), (std::vector<std::string>{"status 1", "status 2"}));
  for (std::size_t start = 0; start < image.size(); start += 20) {
    // For 50 bytes the loop starts at 0, 20 and 40, and min() cuts the last end from 60 to 50,
    // which gives the sizes 20, 20 and 10.
    const Bytes chunk(image.begin() + static_cast<std::ptrdiff_t>(start),
                      image.begin() + static_cast<std::ptrdiff_t>(std::min(image.size(), start + 20)));
    EXPECT_TRUE(packet(chunk));
    EXPECT_TRUE(timing.answered);
  }
  EXPECT_TRUE(link->take().empty());
  EXPECT_TRUE(control(OtaControl::done));
  EXPECT_EQ(link->take(), (std::vector<std::string>{"status 4", "status 5"}));
  EXPECT_EQ(headset->firmwareReceived(),
            (FirmwareReceived{Bytes{20, 0}, 1, {20, 20, 10}, image, 1, 0}));
  // A restart would show up as a drop after the answer to done, so the clock has to move before
  // its absence means anything.
  sim.advanceBy(1000 * kMs);
  EXPECT_TRUE(link->take().empty()) << "no restart unless asked";
}

TEST_F(HeadsetFirmwareTest, AnswersTheRequestAndTheDoneOpcodeAsChosen) {
  struct Case {
    // An empty optional makes the headset notify nothing for that step. Other codes, such as 7 and
    // 9, must be passed on as they are.
    std::optional<std::uint8_t> requestAnswer;
    std::optional<std::uint8_t> doneAnswer;
    std::vector<std::string> afterRequest;
    std::vector<std::string> afterDone;
    std::vector<std::int64_t> chunksKept;
  };
  const Case cases[] = {
      {OtaControl::requestNak, OtaControl::doneAck, {"status 3"}, {"status 5"}, {}},
      {7, OtaControl::doneAck, {"status 7"}, {"status 5"}, {}},
      {std::nullopt, OtaControl::doneAck, {}, {"status 5"}, {}},
      {OtaControl::requestAck, OtaControl::doneNak, {"status 2"}, {"status 6"}, {3}},
      {OtaControl::requestAck, 9, {"status 2"}, {"status 9"}, {3}},
      {OtaControl::requestAck, std::nullopt, {"status 2"}, {}, {3}},
  };
  // The rows share one headset, so what it kept has to start afresh for each: the fifth row
  // expects {3} and not {3, 3}. done is answered even where the request was refused.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "request " << (c.requestAnswer ? int(*c.requestAnswer) : -1)
                                      << ", done " << (c.doneAnswer ? int(*c.doneAnswer) : -1));
    headset->setFirmwareUpdateBehaviour({.requestAnswer = c.requestAnswer, .doneAnswer = c.doneAnswer});
    request();
    EXPECT_EQ(link->take(), c.afterRequest);
    // Only an accepted request makes the next packet write a chunk; otherwise it is a preamble.
    EXPECT_TRUE(packet(Bytes{1, 2, 3}));
    EXPECT_TRUE(control(OtaControl::done));
    EXPECT_EQ(link->take(), c.afterDone);
    EXPECT_EQ(headset->firmwareReceived().chunkSizes, c.chunksKept);
  }
}

TEST_F(HeadsetFirmwareTest, AnswersAfterTheChosenDelayAndReportsProgressPerChunk) {
  headset->setFirmwareUpdateBehaviour(
      {.echoes = true, .progressCode = OtaControl::request, .answerDelayNs = 300 * kMs});
  request();
  EXPECT_EQ(link->take(), (std::vector<std::string>{"status 1"}));
  // 299 ms and then 1 ms more pin the delay from both sides. The echo is not delayed, since status
  // 1 arrived before the clock moved.
  sim.advanceBy(299 * kMs);
  EXPECT_TRUE(link->take().empty());
  sim.advanceBy(1 * kMs);
  EXPECT_EQ(link->take(), (std::vector<std::string>{"status 2"}));
  EXPECT_TRUE(packet(imageOf(20)));
  EXPECT_TRUE(packet(imageOf(20)));
  // progressCode is notified once per chunk and at once, without waiting for answerDelayNs.
  EXPECT_EQ(link->take(), (std::vector<std::string>{"status 1", "status 1"}));
}

TEST_F(HeadsetFirmwareTest, AChosenChunkStallsFailsOrEndsTheLinkAndIsNotKept) {
  // Chunks are counted from 0, and a stalled one still counts: the first packet is kept, the
  // second stalls and the third, number 2, fails.
  headset->setFirmwareUpdateBehaviour({.stallAtChunk = 1, .failChunk = 2});
  request();
  // Throws away the answer to the request, so that later checks see just what the chunks cause.
  link->take();
  EXPECT_TRUE(packet(imageOf(20)));
  EXPECT_TRUE(timing.answered);
  // A stall is not an error: the write returns success, and only timing.answered shows that no
  // acknowledgement will come.
  EXPECT_TRUE(packet(imageOf(20)));
  EXPECT_FALSE(timing.answered) << "the stalled chunk is never acknowledged";
  EXPECT_EQ(packet(imageOf(20)), AttResult<void>(std::unexpected(AttError(0x0E))));
  EXPECT_EQ(headset->firmwareReceived().chunkSizes, (std::vector<std::int64_t>{20}));

  headset->setFirmwareUpdateBehaviour({.dropLink = FirmwareLinkDrop{FirmwareStep::chunk, 1, "radio lost"}});
  request();
  link->take();
  EXPECT_TRUE(packet(imageOf(20)));
  EXPECT_TRUE(link->take().empty());
  EXPECT_TRUE(packet(imageOf(20)));
  // For FirmwareStep::chunk the drop is there without advancing the clock, unlike the steps in the
  // next test, which take a millisecond.
  EXPECT_EQ(link->take(), (std::vector<std::string>{"drop radio lost"}));
  EXPECT_EQ(headset->firmwareReceived().chunkSizes, (std::vector<std::int64_t>{20}));
}

// The link here merely records the drop and stays attached, so each row can go on writing
// afterwards. That is why the first two rows still expect status 5 after their drop.
TEST_F(HeadsetFirmwareTest, EndsTheLinkAMillisecondAfterTheChosenStepInsteadOfAnsweringIt) {
  struct Case {
    FirmwareStep step;
    std::vector<std::string> atRequest;
    std::vector<std::string> afterRequest;
    std::vector<std::string> afterLastChunk;
    std::vector<std::string> afterDone;
  };
  const Case cases[] = {
      {FirmwareStep::request, {}, {"drop gone"}, {}, {"status 5"}},
      {FirmwareStep::afterChunk, {"status 2"}, {}, {"drop gone"}, {"status 5"}},
      {FirmwareStep::done, {"status 2"}, {}, {}, {"drop gone"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.step));
    // Chunk number 1 is the second packet below, so the afterChunk row must drop after that one
    // and not after the first.
    headset->setFirmwareUpdateBehaviour({.dropLink = FirmwareLinkDrop{c.step, 1, "gone"}});
    request();
    EXPECT_EQ(link->take(), c.atRequest);
    sim.advanceBy(1 * kMs);
    EXPECT_EQ(link->take(), c.afterRequest);
    EXPECT_TRUE(packet(imageOf(20)));
    EXPECT_TRUE(packet(imageOf(10)));
    // Checked before the clock moves, which shows that the afterChunk drop comes later than the
    // write itself.
    EXPECT_TRUE(link->take().empty());
    sim.advanceBy(1 * kMs);
    EXPECT_EQ(link->take(), c.afterLastChunk);
    EXPECT_TRUE(control(OtaControl::done));
    sim.advanceBy(1 * kMs);
    EXPECT_EQ(link->take(), c.afterDone);
  }
}

TEST_F(HeadsetFirmwareTest, RestartsWithTheNewVersionAfterAnsweringDone) {
  headset->setFirmwareUpdateBehaviour({.restartsAfterDone = true, .newFirmwareVersion = "4.0.1"});
  request();
  EXPECT_TRUE(control(OtaControl::done));
  EXPECT_EQ(link->take(), (std::vector<std::string>{"status 2", "status 5"}));
  // The old version must still be readable between the answer to done and the restart a
  // millisecond later.
  EXPECT_EQ(headset->read(U::firmwareVersionCharacteristic), AttResult<Bytes>(Bytes{'3', '.', '2', '.', '1'}));
  sim.advanceBy(1 * kMs);
  EXPECT_EQ(link->take(), (std::vector<std::string>{"drop headset restarting"}));
  EXPECT_EQ(headset->read(U::firmwareVersionCharacteristic), AttResult<Bytes>(Bytes{'4', '.', '0', '.', '1'}));
  EXPECT_EQ(headset->firmwareReceived().restarts, 1);
}

// Through a connection: the stall holds the write for ever, the restart drops the link with its
// reason, and a new connection reads the new version.
async::Task<void> requestOverConnection(std::shared_ptr<SimulatedConnection> c) {
  co_await c->setNotify(std::string(U::firmwareUpdateStatusCharacteristic), true);
  Bytes preamble{20, 0};
  co_await c->write(std::string(U::firmwareUpdatePacketCharacteristic), preamble);
  Bytes opcode{OtaControl::request};
  co_await c->write(std::string(U::firmwareUpdateControlCharacteristic), opcode);
}

async::Task<void> writeChunk(std::shared_ptr<SimulatedConnection> c, Bytes chunk) {
  co_await c->write(std::string(U::firmwareUpdatePacketCharacteristic), std::move(chunk));
}

async::Task<void> writeDone(std::shared_ptr<SimulatedConnection> c) {
  Bytes opcode{OtaControl::done};
  co_await c->write(std::string(U::firmwareUpdateControlCharacteristic), opcode);
}

async::Task<Bytes> readVersion(std::shared_ptr<SimulatedConnection> c) {
  co_return co_await c->read(std::string(U::firmwareVersionCharacteristic));
}

TEST(HeadsetFirmwareOverConnection, AStalledChunkIsNeverAnsweredAndARestartDropsTheLink) {
  async::SimulatedRuntime sim(5);
  const auto headset = HeadsetModel::create(DeviceHardware::pikoV2);
  headset->setFirmwareUpdateBehaviour({.stallAtChunk = 1, .restartsAfterDone = true});
  auto connection = SimulatedConnection::create(headset, sim);
  async::blockOn(sim, requestOverConnection(connection));
  async::blockOn(sim, writeChunk(connection, imageOf(20)));
  // Spawned instead of run with blockOn, which would wait for a write that gets no answer.
  auto stalled = async::spawn(writeChunk(connection, imageOf(20)));
  sim.advanceBy(60'000 * kMs);
  EXPECT_FALSE(stalled.isDone());
  // After a simulated minute the stalled write is the one operation still pending, so no timeout
  // has ended it.
  EXPECT_EQ(connection->pendingCount(), 1u);

  // done gets through while the chunk is still held up, and its answer is followed by the restart.
  async::blockOn(sim, writeDone(connection));
  sim.advanceBy(1 * kMs);
  EXPECT_FALSE(connection->connected()->value());
  try {
    // Waited for only after the drop, which is what ends the write; before that it would not
    // return. The error must carry the headset's own reason for the drop.
    stalled.wait();
    ADD_FAILURE() << "the stalled write ended without an error";
  } catch (const Error& e) {
    EXPECT_EQ(e.description(), Error(MoxellError::disconnected("headset restarting")).description());
  }
  // A second connection to the same headset shows that the version outlives the link. No
  // newFirmwareVersion was chosen above, and the headset then reports 3.3.0.
  auto again = SimulatedConnection::create(headset, sim);
  EXPECT_EQ(async::blockOn(sim, readVersion(again)), (Bytes{'3', '.', '3', '.', '0'}));
}

}  // namespace
}  // namespace moxell::sim
