// Sample streams on the thread pool, for ThreadSanitizer: several sessions stream at once, their
// packets and battery levels fed from plain threads, some consumers stopping and starting again,
// some links dropped from a plain thread while packets are still arriving.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "core/config/InMemoryConfigStore.h"
#include "core/session/DeviceSession.h"
#include "platform/async/BlockOn.h"
#include "platform/async/Runtime.h"
#include "platform/async/TaskHandle.h"
#include "platform/async/ThreadPoolRuntime.h"
#include "sim/HeadsetModel.h"
#include "sim/SimulatedConnection.h"

namespace moxell {
namespace {

constexpr std::int64_t kPackets = 150;

struct Seen {
  std::int64_t rows = 0;
  std::int64_t dummies = 0;
  std::optional<Error> error;
};

// Takes chunks until `rows` rows have come (then stops listening) or the stream ends.
async::Task<Seen> take(async::AsyncThrowingStream<EegChunk> chunks, std::int64_t rows) {
  Seen seen;
  try {
    while (std::optional<EegChunk> chunk = co_await chunks.next()) {
      seen.rows += chunk->sampleCount();
      for (bool d : chunk->isDummy()) seen.dummies += d ? 1 : 0;
      if (seen.rows >= rows) break;
    }
  } catch (const Error& e) {
    seen.error = e;
  }
  co_return seen;
}

async::Task<void> untilState(std::shared_ptr<DeviceSession> session, DeviceState wanted) {
  async::AsyncStream<DeviceState> states = session->state()->stream();
  while (std::optional<DeviceState> s = co_await states.next()) {
    if (*s == wanted) co_return;
  }
}

struct Rig {
  std::shared_ptr<sim::HeadsetModel> headset;
  std::shared_ptr<sim::SimulatedConnection> connection;
  std::shared_ptr<DeviceSession> session;
};

TEST(SessionStreamStressTest, ConcurrentStreamsRestartsAndLinkLossesEndConsistently) {
  async::ThreadPoolRuntime pool(4);
  async::RuntimeScope scope(pool);
  std::vector<Rig> rigs;
  for (int i = 0; i < 6; ++i) {
    const DeviceHardware hw = i % 2 == 0 ? DeviceHardware::vario : DeviceHardware::grando;
    Rig rig;
    rig.headset = sim::HeadsetModel::create(hw, i + 1);
    rig.headset->setStreamTimer(false);
    rig.connection = sim::SimulatedConnection::create(rig.headset, pool);
    rig.session = DeviceSession::create(rig.connection->id(), rig.headset->advertisedName(),
                                        rig.headset->model(), rig.connection,
                                        std::make_shared<InMemoryConfigStore>(),
                                        DeviceSession::defaultHostClock());
    ASSERT_TRUE(async::blockOn(pool, rig.session->initialize()).has_value());
    rigs.push_back(std::move(rig));
  }

  // Round 1: every session streams; the first three drop their link half-way.
  std::vector<async::TaskHandle<Seen>> consumers;
  for (const Rig& rig : rigs) {
    consumers.push_back(async::spawn(pool, take(rig.session->stream(OutputMode::normal, false),
                                                std::numeric_limits<std::int64_t>::max())));
    async::blockOn(pool, untilState(rig.session, DeviceState::streaming()));
  }
  std::vector<std::thread> feeders;
  for (std::size_t i = 0; i < rigs.size(); ++i) {
    feeders.emplace_back([&rig = rigs[i], drop = i < 3] {
      for (std::int64_t p = 0; p < kPackets; ++p) {
        rig.headset->sendStreamPackets(1);
        if (p % 10 == 0) rig.headset->setBatteryLevel(static_cast<std::uint8_t>(90 - p / 10));
        if (drop && p == kPackets / 2) rig.connection->dropLink("device disconnected");
      }
    });
  }
  for (std::thread& f : feeders) f.join();
  feeders.clear();

  // The survivors' consumers stop listening once every fed row has come.
  for (std::size_t i = 0; i < rigs.size(); ++i) {
    SCOPED_TRACE(i);
    if (i < 3) {
      const Seen seen = consumers[i].wait();
      ASSERT_TRUE(seen.error.has_value());
      EXPECT_EQ(seen.error->description(),
                Error(MoxellError::disconnected("the link dropped while streaming")).description());
      async::blockOn(pool, untilState(rigs[i].session, DeviceState::disconnected()));
    }
  }
  for (std::size_t i = 3; i < rigs.size(); ++i) {
    SCOPED_TRACE(i);
    consumers[i].cancel();
    const Seen seen = consumers[i].wait();
    EXPECT_EQ(seen.error, std::nullopt);
    async::blockOn(pool, untilState(rigs[i].session, DeviceState::ready()));
  }

  // Round 2: the survivors stream again; every packet fed gives its rows, none filled in.
  consumers.clear();
  for (std::size_t i = 3; i < rigs.size(); ++i) {
    const std::int64_t rows =
        kPackets * rigs[i].headset->streamFormat()->framesPerPacket;
    consumers.push_back(
        async::spawn(pool, take(rigs[i].session->stream(OutputMode::normal, false), rows)));
    async::blockOn(pool, untilState(rigs[i].session, DeviceState::streaming()));
    feeders.emplace_back([&rig = rigs[i]] { rig.headset->sendStreamPackets(kPackets); });
  }
  for (std::thread& f : feeders) f.join();
  for (std::size_t i = 3; i < rigs.size(); ++i) {
    SCOPED_TRACE(i);
    const Seen seen = consumers[i - 3].wait();
    EXPECT_EQ(seen.error, std::nullopt);
    EXPECT_EQ(seen.rows, kPackets * rigs[i].headset->streamFormat()->framesPerPacket);
    EXPECT_EQ(seen.dummies, 0);
    async::blockOn(pool, untilState(rigs[i].session, DeviceState::ready()));
    EXPECT_FALSE(rigs[i].headset->isStreaming());
  }
}

// A program that exits while a stream runs on the shared runtime: its threads keep running while
// the static objects are destroyed, and the packet loop reads the process-wide raw capture for
// every packet. Runs in a child that exits with 0 once 50 chunks have come, the feeding thread
// still notifying; a process-wide object destroyed under the stream stops the child instead.
void exitWhileStreaming() {
  alarm(20);
  auto headset = sim::HeadsetModel::create(DeviceHardware::grando, 1);
  headset->setStreamTimer(false);
  auto connection = sim::SimulatedConnection::create(headset, async::Runtime::shared());
  auto session = DeviceSession::create(connection->id(), headset->advertisedName(),
                                       headset->model(), connection,
                                       std::make_shared<InMemoryConfigStore>(),
                                       DeviceSession::defaultHostClock());
  if (!async::blockOn(session->initialize())) std::_Exit(2);
  auto chunks = std::make_shared<std::atomic<int>>(0);
  auto count = [](async::AsyncThrowingStream<EegChunk> stream,
                  std::shared_ptr<std::atomic<int>> chunks) -> async::Task<void> {
    while (std::optional<EegChunk> chunk = co_await stream.next()) chunks->fetch_add(1);
  };
  async::spawn(count(session->stream(OutputMode::normal, false), chunks));
  async::blockOn(untilState(session, DeviceState::streaming()));
  std::thread([headset] {
    for (;;) headset->sendStreamPackets(1);
  }).detach();
  while (chunks->load() < 50) std::this_thread::yield();
  std::exit(0);
}

TEST(SessionStreamDeathTest, AProgramExitingWhileAStreamRunsExitsCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EXIT(exitWhileStreaming(), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace moxell
