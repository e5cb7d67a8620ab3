// The kit end to end on the BlueZ backend: MoxellClient on CoreBluetoothTransport on BluezCentral,
// through a private bus to the test daemon hosting three simulated headsets. Real threads and the
// real clock: every wait ends on the awaited event, or fails the test after a few seconds.

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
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
#include "protocol/OutputMode.h"
#include "sim/HeadsetClock.h"
#include "sim/StreamFormat.h"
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

// Gathers at least `count` chunks of `chunks`, up to the first whose last sample the session's
// time mapping places, with what the mapping says of each as it arrives; then stops listening,
// which stops the stream.
async::Task<void> collectChunks(async::AsyncThrowingStream<EegChunk> chunks, std::shared_ptr<DeviceSession> session,
                                std::size_t count, std::shared_ptr<std::vector<EegChunk>> out,
                                std::shared_ptr<std::vector<std::optional<std::uint64_t>>> mapped) {
  while (std::optional<EegChunk> chunk = co_await chunks.next()) {
    mapped->push_back(session->sampleHostTimeNs(chunk->firstSampleIndex() + chunk->sampleCount() - 1));
    out->push_back(std::move(*chunk));
    if (out->size() >= count && mapped->back().has_value()) co_return;
  }
}

async::Task<void> collectProgress(async::AsyncThrowingStream<OtaProgress> progress,
                                  std::shared_ptr<std::vector<OtaProgress>> out) {
  while (std::optional<OtaProgress> step = co_await progress.next()) out->push_back(*step);
}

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

// A short stream of the zenta (a revision with time sync): every sample as the headset took
// it, bit for bit, in order, and the session maps sample indexes to host times.
TEST_F(BluezEndToEndTest, AStreamDeliversEverySampleAndKeepsTheClockInStep) {
  const std::vector<DiscoveredDevice> devices = scanAll();
  ASSERT_EQ(devices.size(), 3u);
  const std::shared_ptr<DeviceSession> session = connect(devices[2]);
  ASSERT_NE(session, nullptr);

  auto chunks = std::make_shared<std::vector<EegChunk>>();
  auto mapped = std::make_shared<std::vector<std::optional<std::uint64_t>>>();
  async::blockOn(async::race(collectChunks(session->stream(OutputMode::normal, false), session, 40, chunks, mapped),
                             deadline()));
  ASSERT_GE(chunks->size(), 40u);
  const std::optional<sim::StreamFormat> format = headsets[2]->streamFormat();
  ASSERT_TRUE(format.has_value());
  std::int64_t next = chunks->front().firstSampleIndex();
  std::int64_t mismatches = 0;
  for (const EegChunk& chunk : *chunks) {
    EXPECT_EQ(chunk.firstSampleIndex(), next);
    next = chunk.firstSampleIndex() + chunk.sampleCount();
    const std::size_t width = chunk.channels().size();
    for (std::int64_t i = 0; i < chunk.sampleCount(); ++i) {
      EXPECT_FALSE(chunk.isDummy()[static_cast<std::size_t>(i)]);
      for (std::size_t j = 0; j < width; ++j) {
        const float got = chunk.samples()[static_cast<std::size_t>(i) * width + j];
        const float want = format->microvolts(static_cast<std::uint32_t>(chunk.firstSampleIndex() + i),
                                              format->activeChannels[j]);
        mismatches += std::bit_cast<std::uint32_t>(got) == std::bit_cast<std::uint32_t>(want) ? 0 : 1;
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
  // The session's host time of the newest sample against the headset's own record of it, on the
  // clock the kit and the test daemon share. The kit places a sample at its instant, half a
  // sample period after the headset took it (at 250 Hz 2 ms, longer than a packet takes to come
  // here, so the mapped time may follow the chunk's arrival). The clock offset rests on the
  // fastest ping's send stamp, taken before the headset read its clock: the mapping is never
  // later than the truth, beyond the headset's whole-microsecond readings, and earlier by at most
  // that ping's way there, within one minimum round trip.
  ASSERT_TRUE(mapped->back().has_value());
  const sim::HeadsetClock truth = *headsets[2]->streamClock();
  const std::int64_t last = chunks->back().firstSampleIndex() + chunks->back().sampleCount() - 1;
  const auto taken = static_cast<std::int64_t>(static_cast<std::uint32_t>(last - truth.firstCounter()));
  const double instantUs = (truth.sampleHostUs(taken) + truth.sampleHostUs(taken + 1)) / 2;
  const double errorUs = static_cast<double>(*mapped->back()) / 1000 - instantUs;
  constexpr double kReadingsUs = 3;
  const double minRttUs = session->timeSyncInfo().minRttMs() * 1000;
  EXPECT_LE(errorUs, kReadingsUs) << "minimum round trip " << minRttUs << " us";
  EXPECT_GE(errorUs, -(minRttUs + kReadingsUs)) << "minimum round trip " << minRttUs << " us";
  // The stream has ended with its consumer: the session is ready again and the headset stopped.
  EXPECT_TRUE(becomes<DeviceState>(session->state(), [](const DeviceState& s) { return s == DeviceState::ready(); }));
  EXPECT_FALSE(headsets[2]->isStreaming());
  EXPECT_GE(daemon->callCount("ReadValue"), 1);
}

TEST_F(BluezEndToEndTest, AFirmwareUpdateSendsTheWholeImageAndTheHeadsetRestarts) {
  const std::vector<DiscoveredDevice> devices = scanAll();
  ASSERT_EQ(devices.size(), 3u);
  const std::shared_ptr<DeviceSession> session = connect(devices[1]);
  ASSERT_NE(session, nullptr);
  Bytes image(1000);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7);
  sim::FirmwareUpdateBehaviour restarting;
  restarting.restartsAfterDone = true;
  headsets[1]->setFirmwareUpdateBehaviour(restarting);

  auto progress = std::make_shared<std::vector<OtaProgress>>();
  async::blockOn(async::race(collectProgress(session->updateFirmware(image), progress), deadline()));
  ASSERT_FALSE(progress->empty());
  EXPECT_EQ(progress->front(), OtaProgress::requesting());
  EXPECT_EQ(progress->back(), OtaProgress::done());
  EXPECT_EQ(headsets[1]->firmwareReceived().image, image);
  // The headset restarts with the new image: its link ends, and a reconnect reads the new version.
  EXPECT_TRUE(becomes<DeviceState>(session->state(), [](const DeviceState& s) { return s == DeviceState::disconnected(); }));
  const std::shared_ptr<DeviceSession> again = connect(devices[1]);
  ASSERT_NE(again, nullptr);
  ASSERT_TRUE(again->info()->value().has_value());
  EXPECT_EQ(again->info()->value()->firmwareVersion(), "3.3.0");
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
