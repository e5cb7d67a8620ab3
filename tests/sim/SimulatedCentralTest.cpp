#include "sim/SimulatedCentral.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/async/SerialQueue.h"
#include "platform/async/SimulatedRuntime.h"
#include "platform/bluetooth/CentralManager.h"
#include "protocol/DeviceModel.h"
#include "protocol/GattUuids.h"
#include "sim/HeadsetModel.h"
#include "sim/HeadsetSettings.h"

namespace moxell::sim {
namespace {

using bluetooth::AdvertisementData;
using bluetooth::Characteristic;
using bluetooth::ManagerState;
using bluetooth::Peripheral;
using bluetooth::PeripheralId;
using bluetooth::PlatformError;
using bluetooth::RequestId;
using bluetooth::Service;
using bluetooth::Uuid;
using bluetooth::WriteType;

constexpr std::uint64_t kMs = 1'000'000;

std::string text(const std::optional<PlatformError>& error) {
  if (!error) return "ok";
  return error->domain() + "(" + std::to_string(error->code()) + ") " + error->description();
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    char digits[4];
    std::snprintf(digits, sizeof digits, i == 0 ? "%02X" : " %02X", bytes[i]);
    out += digits;
  }
  return out + "]";
}

std::string name(const Characteristic& c) { return GattUuids::nameOf(c.uuid().toString()); }

// Records every callback as one line, "<ms since start> <what>", and checks that it runs on the
// queue it was given.
class Recorder final : public bluetooth::CentralManagerDelegate, public bluetooth::PeripheralDelegate {
 public:
  explicit Recorder(async::SerialQueue queue) : queue_(std::move(queue)) {}

  std::vector<std::string> events;

  void didUpdateState(ManagerState state) override { note("state " + std::to_string(static_cast<int>(state))); }
  void didDiscover(const std::shared_ptr<Peripheral>& p, const AdvertisementData& ad, std::int64_t rssi) override {
    note("discover " + ad.localName().value_or("-") + " / " + p->name().value_or("-") + " " + std::to_string(rssi));
  }
  void didConnect(const std::shared_ptr<Peripheral>& p, RequestId id) override {
    note("connect " + p->name().value_or("-") + " #" + std::to_string(id.value()));
  }
  void didFailToConnect(const std::shared_ptr<Peripheral>& p, RequestId id,
                        const std::optional<PlatformError>& error) override {
    note("connect failed " + p->name().value_or("-") + " #" + std::to_string(id.value()) + " " + text(error));
  }
  void didDisconnect(const std::shared_ptr<Peripheral>& p, RequestId id,
                     const std::optional<PlatformError>& error) override {
    note("disconnect " + p->name().value_or("-") + " #" + std::to_string(id.value()) + " " + text(error));
  }
  void didDiscoverServices(Peripheral&, RequestId id, const std::optional<PlatformError>& error) override {
    note("services #" + std::to_string(id.value()) + " " + text(error));
  }
  void didDiscoverCharacteristics(Peripheral&, const Service& service, RequestId id,
                                  const std::optional<PlatformError>& error) override {
    note("characteristics " + GattUuids::nameOf(service.uuid().toString()) + " #" + std::to_string(id.value()) +
         " " + text(error));
  }
  void didUpdateValue(Peripheral&, const Characteristic& c, const std::vector<std::uint8_t>& value, RequestId id,
                      const std::optional<PlatformError>& error) override {
    note("value " + name(c) + " " + hex(value) + " #" + std::to_string(id.value()) + " " + text(error));
  }
  void didWriteValue(Peripheral&, const Characteristic& c, RequestId id,
                     const std::optional<PlatformError>& error) override {
    note("written " + name(c) + " #" + std::to_string(id.value()) + " " + text(error));
  }
  void didUpdateNotificationState(Peripheral&, const Characteristic& c, RequestId id,
                                  const std::optional<PlatformError>& error) override {
    note("notifying " + name(c) + " #" + std::to_string(id.value()) + " " + text(error));
  }

 private:
  void note(const std::string& what) {
    EXPECT_TRUE(queue_.isCurrent()) << what;
    events.push_back(std::to_string((async::nowNs() - async::SimulatedRuntime::kStartNs) / kMs) + " " + what);
  }

  async::SerialQueue queue_;
};

class SimulatedCentralTest : public ::testing::Test {
 protected:
  // Callbacks since the last call, after running what is ready (the clock does not move).
  std::vector<std::string> events() {
    sim.runUntilIdle();
    return std::exchange(recorder->events, {});
  }
  std::vector<std::string> eventsAfter(std::uint64_t ns) {
    sim.advanceBy(ns);
    return std::exchange(recorder->events, {});
  }
  // Connects with request #1 and discovers every service and characteristic.
  void connectAndDiscover() {
    manager->connect(peripheral, RequestId(1));
    sim.advanceBy(30 * kMs);
    peripheral->discoverServices(std::nullopt, RequestId(2));
    sim.advanceBy(15 * kMs);
    for (const Service& service : peripheral->services()) peripheral->discoverCharacteristics(service, RequestId(3));
    sim.advanceBy(200 * kMs);
    recorder->events.clear();
  }
  Characteristic characteristic(std::string_view uuid) const {
    for (const Service& service : peripheral->services()) {
      for (const Characteristic& c : service.characteristics()) {
        if (c.uuid() == *Uuid::fromString(uuid)) return c;
      }
    }
    ADD_FAILURE() << "no characteristic " << uuid;
    return Characteristic(*Uuid::fromString(uuid), {}, 0);
  }

  async::SimulatedRuntime sim{11};
  async::SerialQueue queue{sim};
  std::shared_ptr<SimulatedCentral> radio = SimulatedCentral::create(sim);
  std::shared_ptr<HeadsetModel> headset = HeadsetModel::create(DeviceModel::piko);
  PeripheralId id = radio->host(headset);
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>(queue);
  std::shared_ptr<bluetooth::CentralManager> manager = radio->managerFactory()(recorder, queue);
  std::shared_ptr<Peripheral> peripheral = [this] {
    std::shared_ptr<Peripheral> p = manager->retrievePeripherals(std::vector{id}).at(0);
    p->setDelegate(recorder);
    return p;
  }();
};

TEST_F(SimulatedCentralTest, RequestsAreAnsweredOneAtATimeInOrderWithTheirIds) {
  connectAndDiscover();
  const Characteristic battery = characteristic(GattUuids::batteryLevelCharacteristic);
  const Characteristic control = characteristic(GattUuids::streamControlCharacteristic);
  peripheral->readValue(battery, RequestId(10));
  peripheral->writeValue(control, std::vector<std::uint8_t>{0x00}, WriteType::withResponse, RequestId(11));
  peripheral->setNotifyValue(true, battery, RequestId(12));
  peripheral->readValue(battery, RequestId(13));
  EXPECT_EQ(eventsAfter(100 * kMs), (std::vector<std::string>{
                                         "260 value Battery Level Characteristic [50] #10 ok",
                                         "275 written Stream Control Characteristic #11 ok",
                                         "290 notifying Battery Level Characteristic #12 ok",
                                         "305 value Battery Level Characteristic [50] #13 ok",
                                     }));
}

}  // namespace
}  // namespace moxell::sim
