/*
 * Runs the firmware chunk transfer against a simulated headset and checks its writes, progress
 * events, error and duration. The transfer helper spawns the coroutine, waits for it, closes the
 * progress stream and then collects the buffered events into an Outcome. Time is simulated, so
 * pauses and the stall limit can be compared exactly and cost no real waiting. Faults are attached
 * to the n-th packet write and must be added before the transfer starts.
 */
#include "core/session/FirmwareImageTransfer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "core/support/Error.h"
#include "platform/async/BlockOn.h"
#include "platform/async/SimulatedRuntime.h"
#include "platform/async/TaskHandle.h"
#include "protocol/GattUuids.h"
#include "sim/HeadsetModel.h"
#include "sim/OperationLog.h"
#include "sim/SimulatedConnection.h"

namespace moxell {
namespace {

using sim::Fault;
using sim::FaultMatch;
using sim::LoggedOperation;
using sim::OperationKind;
using sim::SimulatedConnection;

// In nanoseconds: 10 ms after each chunk, and below it 20 s as the longest wait for an answer.
constexpr std::uint64_t kPauseNs = 10'000'000;
constexpr std::uint64_t kWatchdogNs = 20'000'000'000;

// The bytes 0, 1, 2, ... so that every chunk's slice is recognisable.
Bytes countingImage(std::size_t size) {
  Bytes image(size);
  // The values would wrap to 0 after 255; the images here have at most 50 bytes, so each byte is
  // unique.
  std::iota(image.begin(), image.end(), std::uint8_t{0});
  return image;
}

// The n-th write to the packet characteristic, counted from 1.
FaultMatch packetWrite(std::int64_t n) {
  return FaultMatch::on(OperationKind::write, GattUuids::firmwareUpdatePacketCharacteristic).at(n);
}

class FirmwareImageTransferTest : public ::testing::Test {
 protected:
  struct Outcome {
    std::vector<OtaProgress> events;
    // Stays nullopt when the transfer ends normally.
    std::optional<std::string> error;  // what() of the transfer's error
    std::uint64_t elapsedNs = 0;       // from the start to the transfer's end
  };

  // Runs the transfer to its end in a task of its own (cancelled first when `cancelled`).
  Outcome transfer(const Bytes& image, std::int64_t chunkSize, bool cancelled = false) {
    auto [stream, feeder] = async::AsyncThrowingStream<OtaProgress>::makeStream();
    const std::uint64_t startNs = runtime.nowNs();
    // Shared between this function and the coroutine, which writes the error text into it.
    auto ended = std::make_shared<std::optional<std::string>>();
    async::TaskHandle<void> task =
        async::spawn(runTransfer(connection, image, chunkSize, feeder, ended));
    if (cancelled) task.cancel();
    task.wait();
    // The duration is taken before the events are drained, so collecting them cannot add to it.
    Outcome outcome{{}, *ended, runtime.nowNs() - startNs};
    // Without this the stream would have no end, and drain would wait for another event after the
    // last one.
    feeder.finish();
    outcome.events = async::blockOn(runtime, drain(std::move(stream)));
    return outcome;
  }

  // The chunk writes the connection was asked for, in order.
  std::size_t chunkWrites() const { return connection->log().entries().size(); }

  // Parameters are taken by value so that the coroutine frame owns them across suspensions. An
  // Error becomes text here, so waiting for the task does not have to deal with it.
  static async::Task<void> runTransfer(std::shared_ptr<GattConnection> connection, Bytes image,
                                       std::int64_t chunkSize,
                                       async::ThrowingStreamFeeder<OtaProgress> feeder,
                                       std::shared_ptr<std::optional<std::string>> ended) {
    try {
      co_await transferFirmwareImage(connection, image, chunkSize, feeder);
    } catch (const Error& e) {
      *ended = e.what();
    }
  }
  static async::Task<std::vector<OtaProgress>> drain(async::AsyncThrowingStream<OtaProgress> s) {
    std::vector<OtaProgress> events;
    while (std::optional<OtaProgress> e = co_await s.next()) events.push_back(*e);
    co_return events;
  }

  // Declared first because the connection is built from the runtime and the headset; members are
  // also destroyed in reverse order, so the runtime outlives both.
  async::SimulatedRuntime runtime{1};
  std::shared_ptr<sim::HeadsetModel> headset = sim::HeadsetModel::create(DeviceModel::piko);
  std::shared_ptr<SimulatedConnection> connection = SimulatedConnection::create(headset, runtime);
};

TEST_F(FirmwareImageTransferTest, ChunksCoverTheImageOnceWithAPauseAfterEach) {
  struct Case {
    std::size_t size;
    std::int64_t chunkSize;
    std::vector<std::size_t> chunkStarts;  // the last chunk ends at size
  };
  const std::vector<Case> cases = {
      {50, 20, {0, 20, 40}},
      {5, 20, {0}},    // shorter than a chunk: the whole image at once
      {40, 20, {0, 20}},  // an exact multiple: no empty third chunk
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes in chunks of " << c.chunkSize);
    // A new connection starts with an empty log, so each case sees only its own writes.
    connection = SimulatedConnection::create(headset, runtime);
    const Bytes image = countingImage(c.size);

    const Outcome outcome = transfer(image, c.chunkSize);

    std::vector<LoggedOperation> expectedWrites;
    // Progress of 0 is reported before the first write, so n chunks give n + 1 events.
    std::vector<OtaProgress> expectedEvents{OtaProgress::transferring(0, std::ssize(image))};
    for (std::size_t i = 0; i < c.chunkStarts.size(); ++i) {
      // A chunk ends where the next one starts, and the last ends at the image size: for 50 bytes
      // in chunks of 20, the third covers 40 to 50.
      const std::size_t end = i + 1 < c.chunkStarts.size() ? c.chunkStarts[i + 1] : c.size;
      expectedWrites.push_back(LoggedOperation::write(
          GattUuids::firmwareUpdatePacketCharacteristic,
          Bytes(image.begin() + static_cast<std::ptrdiff_t>(c.chunkStarts[i]),
                image.begin() + static_cast<std::ptrdiff_t>(end))));
      expectedEvents.push_back(OtaProgress::transferring(static_cast<std::int64_t>(end),
                                                         std::ssize(image)));
    }
    EXPECT_EQ(outcome.error, std::nullopt);
    EXPECT_EQ(connection->log(), sim::OperationLog(expectedWrites));
    EXPECT_EQ(outcome.events, expectedEvents);
    // The last chunk is followed by a pause too, so three chunks take 30 ms; the simulated writes
    // themselves take no time.
    EXPECT_EQ(outcome.elapsedNs, c.chunkStarts.size() * kPauseNs);
  }
}

TEST_F(FirmwareImageTransferTest, AFailingChunkWriteEndsTheTransferWithItsError) {
  connection->addFault(Fault<MoxellError>::fail(
      packetWrite(2), MoxellError::timeout("write Firmware Update Packet")));

  const Outcome outcome = transfer(countingImage(50), 20);

  EXPECT_EQ(outcome.error, "timed out: write Firmware Update Packet");
  // The second chunk's event, at 40, is missing because progress is reported only after a write
  // succeeds.
  EXPECT_EQ(outcome.events, (std::vector<OtaProgress>{OtaProgress::transferring(0, 50),
                                                      OtaProgress::transferring(20, 50)}));
  // The log holds two entries, the failed write included, so the third chunk was not sent and the
  // second was not retried.
  EXPECT_EQ(chunkWrites(), 2u);
}

TEST_F(FirmwareImageTransferTest, AChunkWithoutAnAnswerWithinTwentySecondsStallsTheTransfer) {
  struct Case {
    const char* answer;
    Fault<MoxellError> fault;
  };
  // 25 s lies beyond the 20 s limit, so a late success and a late failure must look the same as no
  // answer.
  const std::vector<Case> cases = {
      {"never", Fault<MoxellError>::noAnswer(packetWrite(3))},
      {"success after 25 s", Fault<MoxellError>::late(packetWrite(3), 25'000'000'000)},
      {"failure after 25 s",
       Fault<MoxellError>::fail(packetWrite(3), MoxellError::gattError(3, "write"), 25'000'000'000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    connection = SimulatedConnection::create(headset, runtime);
    connection->addFault(c.fault);

    const Outcome outcome = transfer(countingImage(50), 20);
    // The transfer gave up 20 s after the write; another 20 s passes the 25 s mark, so the late
    // answer is delivered while the test is still watching.
    runtime.advanceBy(kWatchdogNs);  // the late answer, if any, arrives and changes nothing

    // The position is the start of the unanswered chunk: two writes of 20 bytes were confirmed, so
    // it reads 40 of 50.
    EXPECT_EQ(outcome.error,
              "firmware update failed: no ATT response for packet at 40/50 B (stack stalled)");
    EXPECT_EQ(outcome.events, (std::vector<OtaProgress>{OtaProgress::transferring(0, 50),
                                                        OtaProgress::transferring(20, 50),
                                                        OtaProgress::transferring(40, 50)}));
    // Two pauses after the confirmed chunks plus the full wait for the third, 20.02 s in all; the
    // stalled chunk gets no pause.
    EXPECT_EQ(outcome.elapsedNs, 2 * kPauseNs + kWatchdogNs);
    EXPECT_EQ(chunkWrites(), 3u);
  }
}

TEST_F(FirmwareImageTransferTest, ACancelledTaskSendsEveryChunkWithoutThePauses) {
  // Cancelling does not stop the transfer or raise an error: all three chunks still go out and
  // progress reaches 50 of 50.
  const Outcome outcome = transfer(countingImage(50), 20, /*cancelled=*/true);

  EXPECT_EQ(outcome.error, std::nullopt);
  EXPECT_EQ(chunkWrites(), 3u);
  EXPECT_EQ(outcome.events.back(), OtaProgress::transferring(50, 50));
  // In a cancelled task the pauses end at once, so simulated time does not move.
  EXPECT_EQ(outcome.elapsedNs, 0u);
}

}  // namespace
}  // namespace moxell
