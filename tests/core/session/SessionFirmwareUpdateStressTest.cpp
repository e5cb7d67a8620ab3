// The firmware update's start on the thread pool, for ThreadSanitizer: several updateFirmware
// calls and a stream start's claim racing on one ready session.

#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/config/InMemoryConfigStore.h"
#include "core/session/DeviceSession.h"
#include "platform/async/BlockOn.h"
#include "platform/async/ThreadPoolRuntime.h"
#include "protocol/OtaControl.h"
#include "sim/FirmwareUpdateBehaviour.h"
#include "sim/HeadsetModel.h"
#include "sim/SimulatedConnection.h"

namespace moxell {
namespace {

// The what() of the stream's error, absent when it ended without one.
async::Task<std::optional<std::string>> endOf(async::AsyncThrowingStream<OtaProgress> progress) {
  try {
    while (std::optional<OtaProgress> event = co_await progress.next()) {
    }
  } catch (const Error& e) {
    co_return std::string(e.what());
  }
  co_return std::nullopt;
}

TEST(SessionFirmwareUpdateStressTest, OfConcurrentUpdatesAndAStreamStartExactlyOneStarts) {
  constexpr int kUpdaters = 3;
  constexpr int kRounds = 200;
  async::ThreadPoolRuntime pool(4);
  async::RuntimeScope scope(pool);
  auto headset = sim::HeadsetModel::create(DeviceHardware::vario);
  auto connection = sim::SimulatedConnection::create(headset, pool);
  // The headset refuses every request, so a started update ends without a pause or a time-out.
  headset->setFirmwareUpdateBehaviour({.requestAnswer = OtaControl::requestNak});
  auto session = DeviceSession::create(connection->id(), headset->advertisedName(),
                                       headset->model(), connection,
                                       std::make_shared<InMemoryConfigStore>(),
                                       DeviceSession::defaultHostClock());
  const Result<void> up = async::blockOn(pool, session->initialize());
  ASSERT_TRUE(up.has_value()) << up.error();

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::latch go(kUpdaters + 1);
    std::vector<std::optional<async::AsyncThrowingStream<OtaProgress>>> streams(kUpdaters);
    bool claimed = false;
    std::vector<std::thread> threads;
    for (int i = 0; i < kUpdaters; ++i) {
      threads.emplace_back([&, i] {
        go.arrive_and_wait();
        streams[static_cast<std::size_t>(i)] = session->updateFirmware(Bytes{0x01});
      });
    }
    threads.emplace_back([&] {
      go.arrive_and_wait();
      claimed = session->claimIfReady();
    });
    for (std::thread& t : threads) t.join();

    int started = claimed ? 1 : 0;
    for (auto& stream : streams) {
      const std::optional<std::string> end = async::blockOn(pool, endOf(std::move(*stream)));
      if (end == "device rejected the firmware update request") {
        ++started;
      } else {
        EXPECT_EQ(end, "device is not connected");
      }
    }
    EXPECT_EQ(started, 1);
    if (claimed) session->releaseStartClaim();
    EXPECT_EQ(session->state()->value(), DeviceState::ready());
  }
}

}  // namespace
}  // namespace moxell
