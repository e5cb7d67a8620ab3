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
#include "core/session/DeviceSessionInternals.h"
#include "platform/async/BlockOn.h"
#include "platform/async/ThreadPoolRuntime.h"
#include "protocol/GattUuids.h"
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

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    auto headset = sim::HeadsetModel::create(DeviceHardware::vario);
    auto connection = sim::SimulatedConnection::create(headset, pool);
    auto session = DeviceSession::create(connection->id(), headset->advertisedName(),
                                         headset->model(), connection,
                                         std::make_shared<InMemoryConfigStore>(),
                                         DeviceSession::defaultHostClock());
    const Result<void> up = async::blockOn(pool, session->initialize());
    ASSERT_TRUE(up.has_value()) << up.error();
    // A started update stays at its first step until the link drops below, so it cannot end
    // and free the session for a later contender while the others are still trying; the state
    // then tells whether an update started.
    connection->addFault(sim::SimulatedConnection::Fault::noAnswer(sim::FaultMatch::on(
        sim::OperationKind::setNotify, GattUuids::firmwareUpdateStatusCharacteristic)));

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
      claimed = DeviceSessionInternals::claimIfReady(*session);
    });
    for (std::thread& t : threads) t.join();
    const bool updating = session->state()->value() == DeviceState::updating();
    EXPECT_NE(claimed, updating) << "exactly one of the stream start and the updates starts";

    // The started update, if any, fails on the dropped link (its setNotify pending or refused).
    connection->dropLink();
    for (auto& stream : streams) {
      const std::optional<std::string> end = async::blockOn(pool, endOf(std::move(*stream)));
      EXPECT_TRUE(end == "device is not connected" || end == "disconnected: device disconnected")
          << end.value_or("no error");
    }
  }
}

}  // namespace
}  // namespace moxell
