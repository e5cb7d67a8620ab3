// Stress of the transport on the thread-pool runtime, meant for ThreadSanitizer: three headsets
// connected at once, several tasks per connection issuing operations concurrently, notifications
// fed from a plain thread, and a link lost while its operations run. Real threads, no real
// sleeping: the simulated radio answers at once and every wait is on an event.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ble/CoreBluetoothTransport.h"
#include "core/support/Error.h"
#include "platform/async/BlockOn.h"
#include "platform/async/TaskHandle.h"
#include "platform/async/ThreadPoolRuntime.h"
#include "protocol/GattUuids.h"
#include "sim/HeadsetModel.h"
#include "sim/SimulatedCentral.h"

namespace moxell {
namespace {

const std::string kBatteryLevel(GattUuids::batteryLevelCharacteristic);
const std::string kStreamControl(GattUuids::streamControlCharacteristic);
const std::string kTimeSync(GattUuids::timeSyncCharacteristic);
constexpr int kOperationsPerTask = 40;
constexpr int kNotifications = 300;

struct Tally {
  std::atomic<int> succeeded{0};
  std::atomic<int> lost{0};  // ended by the link's loss: disconnected, or "not connected" after it
  std::atomic<int> wrong{0};  // any other outcome
};

// Runs kOperationsPerTask mixed operations; each must succeed, or fail only because the link went.
async::Task<void> operate(std::shared_ptr<GattConnection> c, int task, Tally& tally) {
  for (int i = 0; i < kOperationsPerTask; ++i) {
    bool ok = true;
    try {
      switch ((task + i) % 3) {
        case 0: {
          const Bytes level = co_await c->read(kBatteryLevel);
          ok = level.size() == 1;
          break;
        }
        case 1: {
          Bytes stop(1, 0x00);
          co_await c->write(kStreamControl, std::move(stop));
          break;
        }
        default: {
          const TimedRead r = co_await c->readTimed(kTimeSync);
          ok = r.value().size() == 20 && r.sentNs() <= r.receivedNs();
          break;
        }
      }
    } catch (const Error& e) {
      const MoxellError* m = e.as<MoxellError>();
      const bool lost = m != nullptr && (m->kind() == MoxellError::Kind::disconnected ||
                                         m->kind() == MoxellError::Kind::notConnected);
      (lost ? tally.lost : tally.wrong)++;
      continue;
    }
    (ok ? tally.succeeded : tally.wrong)++;
  }
}

// The first `count` notifications of a subscription.
async::Task<std::vector<Bytes>> firstNotifications(async::AsyncStream<Bytes> stream, int count) {
  std::vector<Bytes> seen;
  while (static_cast<int>(seen.size()) < count) {
    std::optional<Bytes> v = co_await stream.next();
    if (!v) break;
    seen.push_back(std::move(*v));
  }
  co_return seen;
}

TEST(TransportStressTest, ConcurrentOperationsNotificationsAndALinkLoss) {
  async::ThreadPoolRuntime pool(4);
  async::RuntimeScope scope(pool);
  sim::SimulatedCentral::Options options;
  options.connectNs = 0;
  options.requestNs = 0;
  auto radio = sim::SimulatedCentral::create(pool, options);
  std::vector<std::shared_ptr<sim::HeadsetModel>> headsets;
  std::vector<bluetooth::PeripheralId> ids;
  for (int i = 1; i <= 3; ++i) {
    headsets.push_back(sim::HeadsetModel::create(DeviceHardware::zentaV3, i));
    ids.push_back(radio->host(headsets.back()));
  }
  auto transport = CoreBluetoothTransport::create(radio->managerFactory());

  std::vector<async::TaskHandle<std::shared_ptr<GattConnection>>> connecting;
  for (const bluetooth::PeripheralId& id : ids) {
    connecting.push_back(async::spawn(pool, transport->connect(DeviceId(id.toString()))));
  }
  std::vector<std::shared_ptr<GattConnection>> connections;
  for (auto& c : connecting) connections.push_back(c.wait());

  async::blockOn(pool, connections[0]->setNotify(kBatteryLevel, true));
  auto notified = async::spawn(pool, firstNotifications(connections[0]->observe(kBatteryLevel), kNotifications));

  Tally tally;
  std::vector<async::TaskHandle<void>> operations;
  for (const auto& c : connections) {
    for (int task = 0; task < 3; ++task) operations.push_back(async::spawn(pool, operate(c, task, tally)));
  }
  std::thread feeder([&] {
    for (int i = 0; i < kNotifications; ++i) headsets[0]->setBatteryLevel(static_cast<std::uint8_t>(i % 101));
  });
  radio->dropLink(ids[2]);
  feeder.join();

  for (auto& op : operations) op.wait();
  std::vector<Bytes> expected;
  for (int i = 0; i < kNotifications; ++i) expected.push_back(Bytes{static_cast<std::uint8_t>(i % 101)});
  EXPECT_EQ(notified.wait(), expected);
  EXPECT_EQ(tally.wrong, 0);
  EXPECT_EQ(tally.succeeded + tally.lost, 9 * kOperationsPerTask);
  EXPECT_GE(tally.succeeded, 6 * kOperationsPerTask);
  EXPECT_TRUE(connections[0]->connected()->value());
  EXPECT_FALSE(connections[2]->connected()->value());
  EXPECT_FALSE(transport->hasConnection(ids[2]));
}

}  // namespace
}  // namespace moxell
