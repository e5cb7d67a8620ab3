// The sample stream through D-Bus: a simulated grando headset behind the BlueZ test daemon on a
// private bus, the BlueZ backend, the transport, the client's session and a consumer task that
// asks the session for the host time of every chunk's last sample, on the shared (thread-pool)
// runtime with real threads.
//
//   - latency from the notification (the headset handing a stream packet to its link) to the
//     chunk at the consumer, p50 and p99, with packets paced at the packet rate of a 2000 Hz
//     stream (goal: p99 below 2 ms), once with notifications as Value changes (StartNotify) and
//     once through the AcquireNotify socket;
//   - the same figures on the simulated central, for comparison (no goal);
//   - eight grando headsets streaming at once through one central, each replaying its packets at
//     the packet rate of a 2000 Hz stream for 60 s, their notifications on AcquireNotify sockets
//     whose sender drops what does not fit, as bluetoothd's does: goal no datagram dropped
//     (counted at the test daemon) and every packet's chunk at its session;
//   - the time-mapping error through D-Bus: a zenta (a revision with time sync) streaming at
//     its top rate on its own timers, its notifications on the AcquireNotify socket and its
//     time-sync pings as ReadValue calls; for every chunk of the 60 s after the ping schedule's
//     burst and fast pings, the host time the session gives the chunk's last sample as it
//     arrives against the instant the test daemon's headset took that sample, on the clock both
//     share (half a sample period after the headset's own stamp, where the kit places each
//     sample): p50, p99 and worst of the distance (goal: p99 below 1 ms).
// Grando revisions sample at 500 Hz at most: the packets are grando packets recorded from a stream
// of the headset's own and replayed four times as often as it would send them, the load of a
// 2000 Hz stream. The program prints one line per figure: the goal, the figure, met or not met.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ble/CoreBluetoothTransport.h"
#include "core/client/MoxellClient.h"
#include "core/config/InMemoryConfigStore.h"
#include "core/session/DeviceSession.h"
#include "platform/async/BlockOn.h"
#include "platform/async/Runtime.h"
#include "platform/async/TaskHandle.h"
#include "platform/bluetooth/bluez/BluezCentral.h"
#include "protocol/DeviceConfig.h"
#include "protocol/DeviceHardware.h"
#include "protocol/GattUuids.h"
#include "protocol/OutputMode.h"
#include "sim/HeadsetClock.h"
#include "sim/HeadsetModel.h"
#include "sim/SimulatedCentral.h"
#include "tests/bluez/support/BluezTestDaemon.h"
#include "tests/bluez/support/PrivateBus.h"

namespace {

using namespace moxell;

constexpr double kStreamRateHz = 2000;
constexpr double kLatencyGoalUs = 2000;
constexpr std::size_t kPackets = 4000;
constexpr std::size_t kWarmUp = 100;
constexpr double kMappingGoalUs = 1000;
constexpr std::int64_t kMappingRateHz = 1000;
constexpr std::uint64_t kMappingRunNs = 60'000'000'000;
// The burst's read and the ten fast pings that follow it.
constexpr std::int64_t kPingsOfTheBurst = 11;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "BluezBench: %s\n", what);
  std::abort();
}

struct Received {
  explicit Received(std::size_t capacity) : atNs(capacity) {}
  std::vector<std::uint64_t> atNs;
  std::atomic<std::size_t> count{0};
};

async::Task<void> consume(async::AsyncThrowingStream<EegChunk> chunks, std::shared_ptr<DeviceSession> session,
                          std::shared_ptr<Received> received) {
  while (std::optional<EegChunk> chunk = co_await chunks.next()) {
    const std::int64_t last = chunk->firstSampleIndex() + chunk->sampleCount() - 1;
    [[maybe_unused]] std::optional<std::uint64_t> hostNs = session->sampleHostTimeNs(last);
    const std::size_t i = received->count.load(std::memory_order_relaxed);
    if (i < received->atNs.size()) received->atNs[i] = async::nowNs();
    received->count.store(i + 1, std::memory_order_release);
  }
}

async::Task<void> firstDevice(async::AsyncStream<DiscoveredDevice> scan, std::shared_ptr<std::optional<DiscoveredDevice>> out) {
  if (std::optional<DiscoveredDevice> device = co_await scan.next()) *out = *device;
}

template <class Predicate>
void waitUntil(Predicate done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) fail("a wait took longer than 20 s");
    std::this_thread::yield();
  }
}

// One grando headset's session through a central, with packets recorded from its own stream.
struct Rig {
  // `dropped`: the notifications lost so far by a sender that drops what does not fit.
  Rig(std::shared_ptr<sim::HeadsetModel> model, const bluetooth::CentralManagerFactory& central,
      std::function<std::uint64_t()> dropped = [] { return std::uint64_t{0}; })
      : headset(std::move(model)) {
    transport = CoreBluetoothTransport::create(central);
    client = MoxellClient::create(transport, std::make_shared<InMemoryConfigStore>());
    auto device = std::make_shared<std::optional<DiscoveredDevice>>();
    async::blockOn(firstDevice(client->scan(), device));
    if (!*device) fail("no headset found");
    Result<std::shared_ptr<DeviceSession>> connected = async::blockOn(client->connect(**device));
    if (!connected) fail("connect failed");
    session = *connected;
    headset->setStreamTimer(false);
    headset->setRecordsSentPackets(true);
    auto received = std::make_shared<Received>(0);
    startStream(received);
    if (headset->sendStreamPackets(kPackets) != static_cast<std::int64_t>(kPackets)) fail("no stream");
    packets = headset->sentPackets();
    // The recording is sent unpaced: a dropping sender may lose some of it, which only the
    // paced replay below is measured on.
    waitUntil([&] { return received->count.load() + dropped() >= packets.size(); });
    framesPerPacket = headset->streamFormat()->framesPerPacket;
    stopStream();
  }
  ~Rig() {
    session.reset();
    client.reset();
    transport.reset();
  }

  void startStream(const std::shared_ptr<Received>& received) {
    consumer = async::spawn(consume(session->stream(OutputMode::normal, false), session, received));
    waitUntil([&] { return session->state()->value() == DeviceState::streaming(); });
  }
  void stopStream() {
    consumer.cancel();
    waitUntil([&] { return session->state()->value() == DeviceState::ready(); });
  }

  // Latencies (us) of the paced replay, the warm-up left out.
  std::vector<double> measure() {
    auto received = std::make_shared<Received>(packets.size());
    std::vector<std::uint64_t> sentNs(packets.size());
    startStream(received);
    const std::uint64_t intervalNs =
        static_cast<std::uint64_t>(1e9 * static_cast<double>(framesPerPacket) / kStreamRateHz);
    std::thread feeder([&] {
      const auto start = std::chrono::steady_clock::now();
      for (std::size_t i = 0; i < packets.size(); ++i) {
        std::this_thread::sleep_until(start + std::chrono::nanoseconds(intervalNs * i));
        sentNs[i] = async::nowNs();
        headset->notify(GattUuids::streamDataCharacteristic, packets[i]);
      }
    });
    feeder.join();
    waitUntil([&] { return received->count.load(std::memory_order_acquire) >= packets.size(); });
    stopStream();
    std::vector<double> latencyUs;
    for (std::size_t i = kWarmUp; i < packets.size(); ++i) {
      latencyUs.push_back(static_cast<double>(received->atNs[i] - sentNs[i]) / 1000);
    }
    std::sort(latencyUs.begin(), latencyUs.end());
    return latencyUs;
  }

  std::shared_ptr<sim::HeadsetModel> headset;
  std::shared_ptr<CoreBluetoothTransport> transport;
  std::shared_ptr<MoxellClient> client;
  std::shared_ptr<DeviceSession> session;
  async::TaskHandle<void> consumer;
  std::vector<Bytes> packets;
  std::int64_t framesPerPacket = 1;
};

double percentile(const std::vector<double>& sorted, double p) {
  return sorted[static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1))];
}

void report(const char* path, const std::vector<double>& latencyUs) {
  const double p50 = percentile(latencyUs, 0.50);
  const double p99 = percentile(latencyUs, 0.99);
  std::printf("notification to chunk through D-Bus (%s), grando at 2000 Hz: goal p99 < %.0f us; p50 %.0f us, p99 %.0f us: %s\n",
              path, kLatencyGoalUs, p50, p99, p99 < kLatencyGoalUs ? "met" : "not met");
}

// A private bus with the test daemon owning org.bluez on it, and the factory of a central on that
// bus. The daemon leaves before its bus (members end in reverse order).
struct DaemonOnBus {
  std::unique_ptr<testing::PrivateBus> bus;
  std::unique_ptr<testing::BluezTestDaemon> daemon;

  bluetooth::CentralManagerFactory central() const {
    return bluetooth::bluez::BluezCentral::factory({.busAddress = bus->address(), .adapter = std::nullopt});
  }
};

DaemonOnBus startDaemon(const testing::BluezTestDaemon::Options& options) {
  DaemonOnBus rig;
  rig.bus = testing::PrivateBus::start();
  if (!rig.bus) fail("dbus-daemon could not be started");
  rig.daemon = testing::BluezTestDaemon::start(rig.bus->address(), options);
  if (!rig.daemon) fail("the test daemon could not own org.bluez");
  return rig;
}

std::vector<double> throughBluez(bool acquireNotify) {
  testing::BluezTestDaemon::Options options;
  options.offerAcquireNotify = acquireNotify;
  DaemonOnBus bluez = startDaemon(options);
  auto headset = sim::HeadsetModel::create(DeviceHardware::grando);
  bluez.daemon->host(headset, "A0:00:00:00:00:01");
  std::vector<double> latency;
  {
    Rig rig(headset, bluez.central(), [&bluez] { return bluez.daemon->droppedNotifications(); });
    latency = rig.measure();
  }
  return latency;
}

// One chunk as the consumer saw it: its last sample, the host time the session gave that sample
// then, and when the chunk arrived.
struct MappedChunk {
  std::int64_t lastIndex;
  std::optional<std::uint64_t> mappedNs;
  std::uint64_t arrivalNs;
};

struct MappedChunks {
  std::mutex mutex;
  std::vector<MappedChunk> chunks;
};

async::Task<void> mapEach(async::AsyncThrowingStream<EegChunk> chunks, std::shared_ptr<DeviceSession> session,
                          std::shared_ptr<MappedChunks> out) {
  while (std::optional<EegChunk> chunk = co_await chunks.next()) {
    const std::uint64_t arrivalNs = async::nowNs();
    const std::int64_t last = chunk->firstSampleIndex() + chunk->sampleCount() - 1;
    const std::optional<std::uint64_t> mappedNs = session->sampleHostTimeNs(last);
    std::lock_guard lock(out->mutex);
    out->chunks.push_back(MappedChunk{last, mappedNs, arrivalNs});
  }
}

void mappingErrorThroughBluez() {
  testing::BluezTestDaemon::Options options;
  options.offerAcquireNotify = true;
  DaemonOnBus bluez = startDaemon(options);
  auto headset = sim::HeadsetModel::create(DeviceHardware::zentaV3);
  bluez.daemon->host(headset, "A0:00:00:00:00:03");
  auto transport = CoreBluetoothTransport::create(bluez.central());
  auto client = MoxellClient::create(transport, std::make_shared<InMemoryConfigStore>());
  auto device = std::make_shared<std::optional<DiscoveredDevice>>();
  async::blockOn(firstDevice(client->scan(), device));
  if (!*device) fail("no headset found");
  Result<std::shared_ptr<DeviceSession>> connected = async::blockOn(client->connect(**device));
  if (!connected) fail("connect failed");
  std::shared_ptr<DeviceSession> session = *connected;
  const DeviceConfig current = session->currentConfig();
  const DeviceConfig top(current.model(), current.channels(), current.gain(), current.bias(), current.active(),
                         kMappingRateHz, current.impedanceMode());
  if (!async::blockOn(session->configure(top))) fail("the top rate was refused");

  auto mapped = std::make_shared<MappedChunks>();
  async::TaskHandle<void> consumer = async::spawn(mapEach(session->stream(OutputMode::normal, false), session, mapped));
  waitUntil([&] { return session->timeSyncInfo().pings() >= kPingsOfTheBurst; });
  const std::uint64_t fromNs = async::nowNs();
  std::this_thread::sleep_for(std::chrono::nanoseconds(kMappingRunNs));
  consumer.cancel();
  waitUntil([&] { return session->state()->value() == DeviceState::ready(); });

  const std::optional<sim::HeadsetClock> truth = headset->streamClock();
  if (!truth) fail("the headset never streamed");
  std::vector<double> errorUs;
  std::size_t unmapped = 0;
  {
    std::lock_guard lock(mapped->mutex);
    for (const MappedChunk& chunk : mapped->chunks) {
      if (chunk.arrivalNs < fromNs || chunk.arrivalNs > fromNs + kMappingRunNs) continue;
      if (!chunk.mappedNs) {
        ++unmapped;
        continue;
      }
      const auto taken = static_cast<std::int64_t>(static_cast<std::uint32_t>(chunk.lastIndex - truth->firstCounter()));
      const double instantUs = (truth->sampleHostUs(taken) + truth->sampleHostUs(taken + 1)) / 2;
      errorUs.push_back(std::abs(static_cast<double>(*chunk.mappedNs) / 1000 - instantUs));
    }
  }
  if (errorUs.empty()) fail("no chunk was mapped");
  std::sort(errorUs.begin(), errorUs.end());
  const double p99 = percentile(errorUs, 0.99);
  std::printf("time-mapping error through D-Bus (AcquireNotify socket, ReadValue pings), zenta at %lld Hz for 60 s "
              "after the burst, %zu chunks (%zu unmapped): goal p99 < %.0f us; p50 %.0f us, p99 %.0f us, worst %.0f us "
              "(minimum round trip %.3f ms): %s\n",
              static_cast<long long>(kMappingRateHz), errorUs.size() + unmapped, unmapped, kMappingGoalUs,
              percentile(errorUs, 0.50), p99, errorUs.back(), session->timeSyncInfo().minRttMs(),
              p99 < kMappingGoalUs && unmapped == 0 ? "met" : "not met");
  session.reset();
  client.reset();
  transport.reset();
}

async::Task<void> devices(async::AsyncStream<DiscoveredDevice> scan, std::size_t count,
                          std::shared_ptr<std::vector<DiscoveredDevice>> out) {
  while (std::optional<DiscoveredDevice> device = co_await scan.next()) {
    const bool known =
        std::any_of(out->begin(), out->end(), [&](const DiscoveredDevice& d) { return d.id() == device->id(); });
    if (!known) out->push_back(*device);
    if (out->size() == count) co_return;
  }
}

async::Task<void> countChunks(async::AsyncThrowingStream<EegChunk> chunks,
                              std::shared_ptr<std::atomic<std::size_t>> received) {
  while (std::optional<EegChunk> chunk = co_await chunks.next()) received->fetch_add(1, std::memory_order_relaxed);
}

void eightHeadsetsThroughBluez() {
  constexpr std::size_t kHeadsets = 8;
  constexpr std::uint64_t kRunNs = 60'000'000'000;
  constexpr std::size_t kRecorded = 400;
  DaemonOnBus bluez = startDaemon({});
  std::vector<std::shared_ptr<sim::HeadsetModel>> headsets;
  for (std::size_t i = 0; i < kHeadsets; ++i) {
    headsets.push_back(sim::HeadsetModel::create(DeviceHardware::grando, static_cast<int>(i) + 1));
    char address[32];
    std::snprintf(address, sizeof address, "A0:00:00:00:01:%02zX", i + 1);
    bluez.daemon->host(headsets.back(), address);
  }
  auto transport = CoreBluetoothTransport::create(bluez.central());
  auto client = MoxellClient::create(transport, std::make_shared<InMemoryConfigStore>());
  auto found = std::make_shared<std::vector<DiscoveredDevice>>();
  async::blockOn(devices(client->scan(), kHeadsets, found));
  if (found->size() != kHeadsets) fail("not every headset was found");
  std::vector<std::shared_ptr<DeviceSession>> sessions;
  for (const DiscoveredDevice& device : *found) {
    Result<std::shared_ptr<DeviceSession>> connected = async::blockOn(client->connect(device));
    if (!connected) fail("connect failed");
    sessions.push_back(*connected);
  }
  // Each headset's own packets, recorded from a short stream of its own, then replayed.
  std::vector<std::vector<Bytes>> packets(kHeadsets);
  std::vector<std::shared_ptr<std::atomic<std::size_t>>> received;
  std::vector<async::TaskHandle<void>> consumers;
  std::int64_t framesPerPacket = 1;
  for (std::size_t i = 0; i < kHeadsets; ++i) {
    sim::HeadsetModel& headset = *headsets[i];
    headset.setStreamTimer(false);
    headset.setRecordsSentPackets(true);
    received.push_back(std::make_shared<std::atomic<std::size_t>>(0));
    consumers.push_back(async::spawn(countChunks(sessions[i]->stream(OutputMode::normal, false), received[i])));
    waitUntil([&] { return sessions[i]->state()->value() == DeviceState::streaming(); });
    if (headset.sendStreamPackets(kRecorded) != static_cast<std::int64_t>(kRecorded)) fail("no stream");
    packets[i] = headset.sentPackets();
    headset.setRecordsSentPackets(false);
    framesPerPacket = headset.streamFormat()->framesPerPacket;
  }
  for (std::size_t i = 0; i < kHeadsets; ++i) {
    waitUntil([&] { return received[i]->load() >= kRecorded; });
    received[i]->store(0);
  }
  const std::uint64_t droppedBefore = bluez.daemon->droppedNotifications();
  const std::uint64_t intervalNs = static_cast<std::uint64_t>(1e9 * static_cast<double>(framesPerPacket) / kStreamRateHz);
  const std::size_t rounds = static_cast<std::size_t>(kRunNs / intervalNs);
  {
    // One feeder per headset, each on its own pace.
    std::vector<std::thread> feeders;
    for (std::size_t i = 0; i < kHeadsets; ++i) {
      feeders.emplace_back([&, i] {
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t n = 0; n < rounds; ++n) {
          std::this_thread::sleep_until(start + std::chrono::nanoseconds(intervalNs * n));
          headsets[i]->notify(GattUuids::streamDataCharacteristic, packets[i][n % packets[i].size()]);
        }
      });
    }
    for (std::thread& feeder : feeders) feeder.join();
  }
  const std::uint64_t dropped = bluez.daemon->droppedNotifications() - droppedBefore;
  // What was not dropped arrives: waited for, so that a slow consumer shows as a shortfall only
  // when packets were really lost.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto delivered = [&] {
    std::size_t total = 0;
    for (const auto& r : received) total += r->load();
    return total;
  };
  while (delivered() + dropped < (rounds - rounds / kRecorded) * kHeadsets && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::size_t total = delivered();
  for (async::TaskHandle<void>& consumer : consumers) consumer.cancel();
  // The session skips the first packet of each replay of the recording, whose counter goes back:
  // one chunk fewer per replay than packets sent.
  const std::size_t expected = (rounds - rounds / kRecorded) * kHeadsets;
  std::printf("8 grando headsets at the 2000 Hz pace through D-Bus (AcquireNotify sockets, dropping sender) for 60 s, "
              "%zu packets: goal no datagram dropped; %llu dropped at the daemon, %zu chunks delivered of %zu expected: "
              "%s\n",
              rounds * kHeadsets, static_cast<unsigned long long>(dropped), total, expected,
              dropped == 0 ? "met" : "not met");
  for (std::size_t i = 0; i < kHeadsets; ++i) {
    waitUntil([&] { return sessions[i]->state()->value() == DeviceState::ready(); });
  }
  sessions.clear();
  client.reset();
  transport.reset();
}

std::vector<double> onSimulatedCentral() {
  auto radio = sim::SimulatedCentral::create(async::Runtime::shared());
  auto headset = sim::HeadsetModel::create(DeviceHardware::grando);
  radio->host(headset);
  Rig rig(headset, radio->managerFactory());
  return rig.measure();
}

}  // namespace

int main() {
  report("Value changes", throughBluez(false));
  report("AcquireNotify socket", throughBluez(true));
  mappingErrorThroughBluez();
  eightHeadsetsThroughBluez();
  const std::vector<double> simulated = onSimulatedCentral();
  std::printf("notification to chunk on the simulated central, grando at 2000 Hz (for comparison): p50 %.0f us, p99 %.0f us\n",
              percentile(simulated, 0.50), percentile(simulated, 0.99));
  return 0;
}
