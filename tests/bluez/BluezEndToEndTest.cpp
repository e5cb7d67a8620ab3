// The kit end to end on the BlueZ backend: MoxellClient on CoreBluetoothTransport on BluezCentral,
// through a private bus to the test daemon hosting three simulated headsets. Real threads and the
// real clock: every wait ends on the awaited event, or fails the test after a few seconds.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ble/CoreBluetoothTransport.h"
#include "core/client/MoxellClient.h"
#include "core/config/InMemoryConfigStore.h"
#include "platform/async/BlockOn.h"
#include "platform/async/Cancellation.h"
#include "platform/async/Race.h"
#include "platform/async/TaskHandle.h"
#include "protocol/DeviceHardware.h"
#include "protocol/GattUuids.h"
#include "protocol/PacketCodec.h"
#include "tests/bluez/support/BluezFixture.h"

namespace moxell::testing {
namespace {

constexpr std::uint64_t kWaitNs = 5'000'000'000;

async::Task<void> collectDevices(async::AsyncStream<DiscoveredDevice> stream, std::size_t count,
                                 std::shared_ptr<std::vector<DiscoveredDevice>> out) {
  while (std::optional<DiscoveredDevice> device = co_await stream.next()) {
    bool known = false;
    for (const DiscoveredDevice& d : *out) known = known || d.id() == device->id();
    if (!known) out->push_back(*device);
    if (out->size() == count) co_return;
  }
}

// The deadline side of a race: a test's bound on a wait, never a pause of its own.
async::Task<void> deadline() { co_await async::sleepNs(kWaitNs); }

template <class T>
async::Task<void> watchUntil(std::shared_ptr<CurrentValue<T>> value, std::function<bool(const T&)> done,
                             std::shared_ptr<std::atomic<bool>> met) {
  async::AsyncStream<T> stream = value->stream();
  while (std::optional<T> v = co_await stream.next()) {
    if (done(*v)) {
      met->store(true);
      co_return;
    }
  }
}

// Whether `value` satisfies `done` within a few seconds.
template <class T>
bool becomes(const std::shared_ptr<CurrentValue<T>>& value, std::function<bool(const T&)> done) {
  auto met = std::make_shared<std::atomic<bool>>(false);
  async::blockOn(async::race(watchUntil(value, std::move(done), met), deadline()));
  return met->load();
}

async::Task<void> awaitEnd(async::TaskHandle<void> handle) { co_await handle.value(); }

struct Hosted {
  DeviceHardware hardware;
  std::string address;
};

class BluezEndToEndTest : public BluezFixture {
 protected:
  void SetUp() override {
    BluezFixture::SetUp();
    if (HasFatalFailure()) return;
    for (const Hosted& h : {Hosted{DeviceHardware::pikoV2, "A0:00:00:00:00:01"},
                            Hosted{DeviceHardware::vario, "A0:00:00:00:00:02"},
                            Hosted{DeviceHardware::zentaV3, "A0:00:00:00:00:03"}}) {
      headsets.push_back(sim::HeadsetModel::create(h.hardware));
      addresses.push_back(h.address);
      daemon->host(headsets.back(), h.address);
    }
    transport = CoreBluetoothTransport::create(
        bluetooth::bluez::BluezCentral::factory({.busAddress = bus->address(), .adapter = std::nullopt}));
    client = MoxellClient::create(transport, store);
  }
  void TearDown() override {
    sessions.clear();
    client.reset();
    transport.reset();
    BluezFixture::TearDown();
  }

  // The three headsets as a scan finds them, in the order of `headsets`.
  std::vector<DiscoveredDevice> scanAll() {
    auto found = std::make_shared<std::vector<DiscoveredDevice>>();
    async::blockOn(async::race(collectDevices(client->scan(), headsets.size(), found), deadline()));
    std::vector<DiscoveredDevice> ordered;
    for (const auto& headset : headsets) {
      for (const DiscoveredDevice& d : *found) {
        if (d.name() == headset->advertisedName()) ordered.push_back(d);
      }
    }
    return ordered;
  }

  std::shared_ptr<DeviceSession> connect(const DiscoveredDevice& device) {
    Result<std::shared_ptr<DeviceSession>> session = async::blockOn(client->connect(device));
    EXPECT_TRUE(session.has_value()) << (session ? "" : session.error().description());
    return session.value_or(nullptr);
  }

  std::vector<std::shared_ptr<sim::HeadsetModel>> headsets;
  std::vector<std::string> addresses;
  std::shared_ptr<InMemoryConfigStore> store = std::make_shared<InMemoryConfigStore>();
  std::shared_ptr<CoreBluetoothTransport> transport;
  std::shared_ptr<MoxellClient> client;
  std::vector<std::shared_ptr<DeviceSession>> sessions;
};

TEST_F(BluezEndToEndTest, ScansConnectsThreeAndBringsEachUp) {
  const std::vector<DiscoveredDevice> devices = scanAll();
  ASSERT_EQ(devices.size(), 3u);
  for (std::size_t i = 0; i < devices.size(); ++i) {
    SCOPED_TRACE(devices[i].name());
    EXPECT_EQ(devices[i].model(), headsets[i]->model());
    sessions.push_back(connect(devices[i]));
    ASSERT_NE(sessions.back(), nullptr);
    EXPECT_EQ(sessions.back()->state()->value(), DeviceState::ready());
    EXPECT_EQ(sessions.back()->hardware(), headsets[i]->hardware());
    EXPECT_EQ(sessions.back()->battery()->value(), 80.0f);
  }
  EXPECT_EQ(client->sessions()->value().size(), 3u);
}

async::Task<void> connectInto(std::shared_ptr<MoxellClient> client, DiscoveredDevice device,
                              std::shared_ptr<Result<std::shared_ptr<DeviceSession>>> out) {
  *out = co_await client->connect(device);
}

TEST_F(BluezEndToEndTest, ThreeConnectsAtOnceEachBringUpTheirOwnSession) {
  const std::vector<DiscoveredDevice> devices = scanAll();
  ASSERT_EQ(devices.size(), 3u);
  std::vector<std::shared_ptr<Result<std::shared_ptr<DeviceSession>>>> results;
  std::vector<async::TaskHandle<void>> connects;
  for (const DiscoveredDevice& device : devices) {
    results.push_back(std::make_shared<Result<std::shared_ptr<DeviceSession>>>(nullptr));
    connects.push_back(async::spawn(connectInto(client, device, results.back())));
  }
  for (async::TaskHandle<void>& connect : connects) async::blockOn(awaitEnd(connect));
  for (std::size_t i = 0; i < devices.size(); ++i) {
    SCOPED_TRACE(devices[i].name());
    ASSERT_TRUE(results[i]->has_value()) << results[i]->error().description();
    EXPECT_EQ((**results[i])->state()->value(), DeviceState::ready());
    EXPECT_EQ((**results[i])->hardware(), headsets[i]->hardware());
    EXPECT_TRUE(daemon->isConnected(addresses[i]));
  }
  EXPECT_EQ(client->sessions()->value().size(), 3u);
}

TEST_F(BluezEndToEndTest, BatteryNotificationsAndConfigurationWritesReachTheirSessions) {
  const std::vector<DiscoveredDevice> devices = scanAll();
  ASSERT_EQ(devices.size(), 3u);
  for (const DiscoveredDevice& device : devices) sessions.push_back(connect(device));
  ASSERT_NE(sessions[2], nullptr);

  headsets[1]->setBatteryLevel(42);
  EXPECT_TRUE(becomes<float>(sessions[1]->battery(), [](const float& v) { return v == 42.0f; }));
  EXPECT_EQ(sessions[0]->battery()->value(), 80.0f);

  const DeviceConfig current = sessions[2]->currentConfig();
  const DeviceConfig other(current.model(), current.channels(), current.gain(), current.bias(), current.active(),
                           current.srate() == 250 ? 500 : 250, current.impedanceMode());
  const Result<void> configured = async::blockOn(sessions[2]->configure(other));
  EXPECT_TRUE(configured.has_value()) << (configured ? "" : configured.error().description());
  EXPECT_EQ(headsets[2]->channelsConfig(), PacketCodec::encodeConfig(other));
  EXPECT_EQ(sessions[2]->currentConfig(), other);
}

TEST_F(BluezEndToEndTest, ALostLinkEndsItsSessionAndAReconnectBringsUpAnother) {
  const std::vector<DiscoveredDevice> devices = scanAll();
  ASSERT_EQ(devices.size(), 3u);
  const std::shared_ptr<DeviceSession> first = connect(devices[0]);
  ASSERT_NE(first, nullptr);

  daemon->dropLink(addresses[0]);
  EXPECT_TRUE(becomes<DeviceState>(first->state(), [](const DeviceState& s) { return s != DeviceState::ready(); }));
  EXPECT_EQ(first->state()->value(), DeviceState::disconnected());

  const std::shared_ptr<DeviceSession> second = connect(devices[0]);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->state()->value(), DeviceState::ready());
  EXPECT_TRUE(daemon->isConnected(addresses[0]));

  async::blockOn(client->disconnect(devices[0].id()));
  EXPECT_EQ(second->state()->value(), DeviceState::disconnected());
  EXPECT_TRUE(client->sessions()->value().empty());
}

}  // namespace
}  // namespace moxell::testing
