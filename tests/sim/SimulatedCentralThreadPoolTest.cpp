/*
 * Drives a simulated Bluetooth radio on a real four-thread pool and checks that concurrent
 * requests are each answered once, in the order the issuing thread made them. A collector serves
 * as delegate for both the manager and the peripheral; it records answers and notification bytes
 * under one mutex while the test thread blocks on its condition variable. The test first connects,
 * discovers services and characteristics and turns on battery notifications, waiting between the
 * steps. Then four reader threads and one notifying thread run at once, and the recorded sequences
 * are compared with the issued ones.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/async/SerialQueue.h"
#include "platform/async/ThreadPoolRuntime.h"
#include "platform/bluetooth/CentralManager.h"
#include "protocol/DeviceModel.h"
#include "protocol/GattUuids.h"
#include "sim/HeadsetModel.h"
#include "sim/SimulatedCentral.h"

namespace moxell::sim {
namespace {

using bluetooth::Characteristic;
using bluetooth::Peripheral;
using bluetooth::PlatformError;
using bluetooth::RequestId;
using bluetooth::Service;

// Counts answers by request id and keeps notification values, in the order they arrive.
class Collector final : public bluetooth::CentralManagerDelegate, public bluetooth::PeripheralDelegate {
 public:
  // Waits until `done` holds, checking it after every callback. Bounded, so that a lost answer
  // fails the test instead of hanging it.
  bool waitUntil(const std::function<bool()>& done) {
    // The deadline is fixed once, so the 60 seconds cover the whole wait and do not start over
    // with each callback.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      // The count is taken before `done` is checked. A callback that lands between the check and
      // the wait makes `callbacks_` differ from `seen`, so the wait returns at once instead of
      // missing it.
      std::uint64_t seen = 0;
      {
        std::lock_guard lock(mutex_);
        seen = callbacks_;
      }
      // Runs without the lock, because the conditions passed in call answerCount() and notified(),
      // which lock the same non-recursive mutex.
      if (done()) return true;
      std::unique_lock lock(mutex_);
      if (!changed_.wait_until(lock, deadline, [&] { return callbacks_ != seen; })) return false;
    }
  }
  std::vector<std::uint64_t> answers() const {
    std::lock_guard lock(mutex_);
    return answers_;
  }
  std::vector<std::uint8_t> notified() const {
    std::lock_guard lock(mutex_);
    return notified_;
  }
  std::size_t answerCount() const { return answers().size(); }

  void didUpdateState(bluetooth::ManagerState) override {}
  void didDiscover(const std::shared_ptr<Peripheral>&, const bluetooth::AdvertisementData&, std::int64_t) override {}
  void didConnect(const std::shared_ptr<Peripheral>&, RequestId id) override { answer(id, std::nullopt); }
  void didFailToConnect(const std::shared_ptr<Peripheral>&, RequestId id,
                        const std::optional<PlatformError>& error) override {
    // A missing error is replaced by a made-up one, so that answer() sees an error in either case
    // and the test fails; didDisconnect does the same.
    answer(id, error ? error : PlatformError::stack(0, "failed"));
  }
  void didDisconnect(const std::shared_ptr<Peripheral>&, RequestId id,
                     const std::optional<PlatformError>& error) override {
    answer(id, error ? error : PlatformError::stack(0, "disconnected"));
  }
  void didDiscoverServices(Peripheral&, RequestId id, const std::optional<PlatformError>& error) override {
    answer(id, error);
  }
  void didDiscoverCharacteristics(Peripheral&, const Service&, RequestId id,
                                  const std::optional<PlatformError>& error) override {
    answer(id, error);
  }
  void didUpdateValue(Peripheral&, const Characteristic&, const std::vector<std::uint8_t>& value, RequestId id,
                      const std::optional<PlatformError>& error) override {
    if (id.isUnsolicited()) {
      std::lock_guard lock(mutex_);
      // Keeps the first byte alone; at() throws if the value is empty.
      notified_.push_back(value.at(0));
      ++callbacks_;
      changed_.notify_all();
      return;
    }
    answer(id, error);
  }
  void didWriteValue(Peripheral&, const Characteristic&, RequestId id,
                     const std::optional<PlatformError>& error) override {
    answer(id, error);
  }
  void didUpdateNotificationState(Peripheral&, const Characteristic&, RequestId id,
                                  const std::optional<PlatformError>& error) override {
    answer(id, error);
  }

 private:
  void answer(RequestId id, const std::optional<PlatformError>& error) {
    // A failed answer is reported with its id but still counted below, so waits on the count can
    // go on.
    EXPECT_EQ(error, std::nullopt) << id;
    std::lock_guard lock(mutex_);
    answers_.push_back(id.value());
    ++callbacks_;
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::uint64_t> answers_;
  std::vector<std::uint8_t> notified_;
  std::uint64_t callbacks_ = 0;
};

TEST(SimulatedCentralThreadPoolTest, RequestsFromManyThreadsAreAnsweredOnceInEachThreadsOrder) {
  async::ThreadPoolRuntime runtime(4);
  SimulatedCentral::Options options;
  options.connectNs = 0;  // no timer waits in real time
  options.requestNs = 0;
  const std::shared_ptr<SimulatedCentral> radio = SimulatedCentral::create(runtime, options);
  const std::shared_ptr<HeadsetModel> headset = HeadsetModel::create(DeviceModel::piko);
  const bluetooth::PeripheralId id = radio->host(headset);
  const async::SerialQueue queue(runtime);
  const auto collector = std::make_shared<Collector>();
  const std::shared_ptr<bluetooth::CentralManager> manager = radio->managerFactory()(collector, queue);
  const std::shared_ptr<Peripheral> peripheral = manager->retrievePeripherals(std::vector{id}).at(0);
  peripheral->setDelegate(collector);

  manager->connect(peripheral, RequestId(1));
  ASSERT_TRUE(collector->waitUntil([&] { return radio->isConnected(id); }));
  peripheral->discoverServices(std::nullopt, RequestId(2));
  ASSERT_TRUE(collector->waitUntil([&] { return !peripheral->services().empty(); }));
  const std::vector<Service> services = peripheral->services();
  for (const Service& service : services) peripheral->discoverCharacteristics(service, RequestId(3));
  // Two answers belong to connect and discoverServices, and each service adds one. The
  // characteristic requests all share id 3, so the count, not the id, tells when they are done.
  ASSERT_TRUE(collector->waitUntil([&] { return collector->answerCount() == 2 + services.size(); }));
  std::optional<Characteristic> battery;
  // Asks for the services again, since the copy in `services` was taken before their
  // characteristics were discovered.
  for (const Service& service : peripheral->services()) {
    for (const Characteristic& c : service.characteristics()) {
      if (c.uuid().toString() == GattUuids::batteryLevelCharacteristic) battery = c;
    }
  }
  ASSERT_TRUE(battery.has_value());
  peripheral->setNotifyValue(true, *battery, RequestId(4));
  ASSERT_TRUE(collector->waitUntil([&] { return collector->answerCount() == 3 + services.size(); }));

  constexpr std::uint64_t kThreads = 4;
  constexpr std::uint64_t kReads = 250;
  constexpr int kNotifications = 200;
  std::vector<std::thread> threads;
  for (std::uint64_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each read has its own id: for t = 2 they run from 3000 to 3249. While kReads stays at or
      // below 1000, the ranges of two threads cannot overlap.
      for (std::uint64_t i = 0; i < kReads; ++i) peripheral->readValue(*battery, RequestId(1000 * (t + 1) + i));
    });
  }
  threads.emplace_back([&] {
    for (int level = 0; level < kNotifications; ++level) headset->setBatteryLevel(static_cast<std::uint8_t>(level));
  });
  // Joined before the next ASSERT, which returns from the test on failure; destroying a joinable
  // std::thread would end the process.
  for (std::thread& thread : threads) thread.join();
  const std::size_t expected = 3 + services.size() + kThreads * kReads;
  ASSERT_TRUE(collector->waitUntil([&] {
    return collector->answerCount() == expected && collector->notified().size() == kNotifications;
  }));

  std::vector<std::vector<std::uint64_t>> perThread(kThreads);
  for (std::uint64_t answered : collector->answers()) {
    // The setup requests used ids 1 to 4 and are skipped. For the others the id gives the thread:
    // 3007 / 1000 - 1 is 2.
    if (answered >= 1000) perThread[answered / 1000 - 1].push_back(answered);
  }
  for (std::uint64_t t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    std::vector<std::uint64_t> issued;
    for (std::uint64_t i = 0; i < kReads; ++i) issued.push_back(1000 * (t + 1) + i);
    EXPECT_EQ(perThread[t], issued);  // each once, in the order its thread asked
  }
  std::vector<std::uint8_t> levels;
  for (int level = 0; level < kNotifications; ++level) levels.push_back(static_cast<std::uint8_t>(level));
  EXPECT_EQ(collector->notified(), levels);
}

}  // namespace
}  // namespace moxell::sim
