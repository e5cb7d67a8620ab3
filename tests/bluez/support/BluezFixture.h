#pragma once

// BluezFixture: a private bus, the test daemon owning org.bluez on it, and a BluezCentral on it
// reporting to an EventLog, on the shared thread-pool runtime. Everything is torn down after each
// test (the central, the daemon, then the bus), also when the test failed.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/async/Runtime.h"
#include "platform/async/SerialQueue.h"
#include "platform/bluetooth/RequestId.h"
#include "platform/bluetooth/bluez/BluezCentral.h"
#include "sim/HeadsetModel.h"
#include "tests/bluez/support/BluezTestDaemon.h"
#include "tests/bluez/support/EventLog.h"
#include "tests/bluez/support/PrivateBus.h"

namespace moxell::testing {

class BluezFixture : public ::testing::Test {
 protected:
  explicit BluezFixture(BluezTestDaemon::Options options = {}) : options_(std::move(options)) {}

  void SetUp() override {
    bus = PrivateBus::start(denyBluez_);
    ASSERT_NE(bus, nullptr) << "dbus-daemon could not be started";
    daemon = BluezTestDaemon::start(bus->address(), options_);
    ASSERT_NE(daemon, nullptr) << "the test daemon could not own org.bluez";
  }
  void TearDown() override {
    central.reset();
    daemon.reset();
    bus.reset();
  }

  // The central on the private bus (adapter hci1 is found, not assumed); waits for its first
  // state report.
  void makeCentral(std::optional<std::string> adapter = std::nullopt) {
    central = bluetooth::bluez::BluezCentral::create(log, queue, {.busAddress = bus->address(), .adapter = adapter});
    ASSERT_TRUE(log->waitFor("state ")) << "no state reported";
  }

  // Scans until the headset hosted at `address` is discovered, then stops; its peripheral.
  std::shared_ptr<bluetooth::Peripheral> discover(const std::string& name) {
    central->scanForPeripherals(std::nullopt);
    std::optional<std::string> found = log->waitFor("discover " + name);
    central->stopScan();
    if (!found) return nullptr;
    return log->discovered();
  }

  // Connects, discovers every service and characteristic; the characteristics by uuid text.
  std::map<std::string, bluetooth::Characteristic> connectAndDiscover(const std::shared_ptr<bluetooth::Peripheral>& p) {
    std::map<std::string, bluetooth::Characteristic> out;
    p->setDelegate(log);
    const bluetooth::RequestId connectId = bluetooth::RequestId::next();
    central->connect(p, connectId);
    if (!log->waitFor("connect " + std::to_string(connectId.value()))) return out;
    const bluetooth::RequestId servicesId = bluetooth::RequestId::next();
    p->discoverServices(std::nullopt, servicesId);
    if (!log->waitFor("services " + std::to_string(servicesId.value()))) return out;
    for (const bluetooth::Service& service : p->services()) {
      const bluetooth::RequestId id = bluetooth::RequestId::next();
      p->discoverCharacteristics(service, id);
      log->waitFor("characteristics " + EventLog::shortUuid(service.uuid()) + " ", std::chrono::seconds(5));
    }
    for (const bluetooth::Service& service : p->services()) {
      for (const bluetooth::Characteristic& c : service.characteristics()) out.emplace(c.uuid().toString(), c);
    }
    lastConnect = connectId;
    return out;
  }

  static std::string id(bluetooth::RequestId request) { return std::to_string(request.value()); }

  BluezTestDaemon::Options options_;
  bool denyBluez_ = false;
  async::SerialQueue queue{async::Runtime::shared()};
  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
  std::unique_ptr<PrivateBus> bus;
  std::unique_ptr<BluezTestDaemon> daemon;
  std::shared_ptr<bluetooth::bluez::BluezCentral> central;
  bluetooth::RequestId lastConnect;
};

}  // namespace moxell::testing
