// SimulatedConnection on the thread-pool runtime, for ThreadSanitizer: concurrent operations,
// notifications fed from a plain thread, and a link loss while operations are in flight.

#include "sim/SimulatedConnection.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/support/Error.h"
#include "platform/async/BlockOn.h"
#include "platform/async/TaskHandle.h"
#include "platform/async/ThreadPoolRuntime.h"
#include "protocol/GattUuids.h"
#include "sim/HeadsetModel.h"

namespace moxell::sim {
namespace {

const std::string kBatteryLevel(GattUuids::batteryLevelCharacteristic);
const std::string kIdlePowerOff(GattUuids::idlePowerOffCharacteristic);
// The levels sent run from 1 to 200, which fit in a byte, so each notification has its own value.
constexpr int kNotifications = 200;
constexpr int kTasks = 8;
constexpr int kOperationsPerTask = 100;

// Ends early when the stream ends and returns what it has, so a shortfall shows as a shorter
// vector instead of an exception.
async::Task<std::vector<int>> collect(async::AsyncStream<Bytes> stream, std::size_t count) {
  std::vector<int> values;
  while (values.size() < count) {
    std::optional<Bytes> value = co_await stream.next();
    if (!value) break;
    // An empty notification becomes -1, which no byte value can equal.
    values.push_back(value->empty() ? -1 : (*value)[0]);
  }
  co_return values;
}

// Takes the shared_ptr by value, so the coroutine frame keeps the connection alive while it is
// suspended. An operation that fails throws out of the co_await and ends the task before its count
// is returned.
async::Task<int> readsAndWrites(std::shared_ptr<SimulatedConnection> c, int count) {
  int done = 0;
  for (int i = 0; i < count; ++i) {
    Bytes minutes{static_cast<std::uint8_t>(1 + i % 200)};
    co_await c->write(kIdlePowerOff, minutes);
    co_await c->read(kBatteryLevel);
    ++done;
  }
  co_return done;
}

// Operations until the first failure; gives its description.
async::Task<std::string> untilFailure(std::shared_ptr<SimulatedConnection> c) {
  // Has no limit of its own: the loop goes on until a read fails, so the caller has to bring the
  // link down.
  for (;;) {
    std::optional<std::string> failure;
    try {
      co_await c->read(kBatteryLevel);
    } catch (const Error& e) {
      failure = e.description();
    }
    if (failure) co_return *failure;
  }
}

TEST(SimulatedConnectionStress, ConcurrentOperationsAndNotificationsKeepTheirOrderAndAllEnd) {
  async::ThreadPoolRuntime pool(4);
  auto headset = HeadsetModel::create(DeviceHardware::vario);
  auto connection = SimulatedConnection::create(headset, pool);
  async::blockOn(pool, connection->setNotify(kBatteryLevel, true));
  // The stream is obtained before the notifier thread starts, because the expected list begins
  // with the very first level.
  auto subscriber = async::spawn(pool, collect(connection->observe(kBatteryLevel), kNotifications));

  std::vector<async::TaskHandle<int>> workers;
  for (int t = 0; t < kTasks; ++t) workers.push_back(async::spawn(pool, readsAndWrites(connection, kOperationsPerTask)));
  std::thread notifier([&] {
    for (int v = 1; v <= kNotifications; ++v) headset->setBatteryLevel(static_cast<std::uint8_t>(v));
  });
  notifier.join();

  std::vector<int> expected;
  for (int v = 1; v <= kNotifications; ++v) expected.push_back(v);
  EXPECT_EQ(subscriber.wait(), expected);
  for (auto& w : workers) EXPECT_EQ(w.wait(), kOperationsPerTask);
  // One setNotify plus a write and a read per round: 1 + 2 * 8 * 100 = 1601 entries. Observing
  // adds none.
  EXPECT_EQ(connection->log().size(), 1u + 2u * kTasks * kOperationsPerTask);
  EXPECT_EQ(connection->pendingCount(), 0u);
}

TEST(SimulatedConnectionStress, ALinkLossDuringConcurrentOperationsEndsEachWithALinkError) {
  async::ThreadPoolRuntime pool(4);
  auto headset = HeadsetModel::create(DeviceHardware::vario);
  auto connection = SimulatedConnection::create(headset, pool);
  // Leaves the 500th read waiting, which holds up one worker while the others go on reading and
  // bring the count up to the drop.
  connection->addFault(SimulatedConnection::Fault::noAnswer(FaultMatch::on(OperationKind::read).at(500)));
  std::vector<async::TaskHandle<std::string>> workers;
  for (int t = 0; t < kTasks; ++t) workers.push_back(async::spawn(pool, untilFailure(connection)));
  // Operations are counted from this call, so at least 1000 reads have begun by the drop, and the
  // unanswered 500th is among those it must end.
  std::thread dropper([&] { connection->dropLinkAt(1000, "lost"); });
  dropper.join();

  for (auto& w : workers) {
    const std::string failure = w.wait();
    // Reads in flight at the drop fail with its reason, and a read begun after it fails with
    // notConnected. Which one a worker sees depends on timing.
    EXPECT_TRUE(failure == "disconnected(reason: \"lost\")" || failure == "notConnected") << failure;
  }
  EXPECT_FALSE(connection->connected()->value());
  EXPECT_EQ(connection->pendingCount(), 0u);
}

}  // namespace
}  // namespace moxell::sim
