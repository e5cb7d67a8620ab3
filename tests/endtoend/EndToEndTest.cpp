// The kit as a host uses it: MoxellClient on CoreBluetoothTransport on the simulated radio, which
// hosts three simulated headsets of different revisions (one without time sync, two with it), all
// on the simulated runtime. Each test scans, connects the three, brings them up and streams, and
// checks what the host receives against what the headsets sent; at its end every session is
// disconnected and dropped and the runtime must hold no task.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numeric>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "ble/CoreBluetoothTransport.h"
#include "core/client/MoxellClient.h"
#include "core/config/InMemoryConfigStore.h"
#include "core/session/DeviceSession.h"
#include "core/session/EegChunk.h"
#include "core/support/DeviceInfo.h"
#include "core/support/OtaProgress.h"
#include "platform/async/AsyncStream.h"
#include "platform/async/AsyncThrowingStream.h"
#include "platform/async/BlockOn.h"
#include "platform/async/SimulatedRuntime.h"
#include "platform/async/TaskHandle.h"
#include "protocol/DeviceHardware.h"
#include "protocol/GattUuids.h"
#include "protocol/OutputMode.h"
#include "protocol/PacketCodec.h"
#include "sim/FirmwareUpdateBehaviour.h"
#include "sim/HeadsetModel.h"
#include "sim/SimulatedCentral.h"
#include "sim/StreamFault.h"

namespace moxell {
namespace {

constexpr std::uint64_t kMs = 1'000'000;
constexpr std::uint64_t kSecond = 1'000'000'000;

using Sessions = MoxellClient::Sessions;

// The first advertisement of each of `count` distinct headsets, in the order seen.
async::Task<std::vector<DiscoveredDevice>> firstSightings(async::AsyncStream<DiscoveredDevice> scan,
                                                          std::size_t count) {
  std::vector<DiscoveredDevice> found;
  while (found.size() < count) {
    std::optional<DiscoveredDevice> device = co_await scan.next();
    if (!device) break;
    const DeviceId id = device->id();
    if (std::none_of(found.begin(), found.end(), [&id](const DiscoveredDevice& d) { return d.id() == id; })) {
      found.push_back(std::move(*device));
    }
  }
  co_return found;
}

// What one consumer of a sample stream received, and how the stream ended.
struct Received {
  std::vector<EegChunk> chunks;
  bool ended = false;
  std::optional<std::string> error;  // what() of the error the stream ended with
};

async::Task<void> receive(async::AsyncThrowingStream<EegChunk> chunks, std::shared_ptr<Received> out) {
  try {
    while (std::optional<EegChunk> chunk = co_await chunks.next()) out->chunks.push_back(std::move(*chunk));
  } catch (const Error& e) {
    out->error = e.what();
  }
  out->ended = true;
}

// How a firmware update's progress stream went.
struct Progress {
  std::vector<OtaProgress> events;
  std::optional<std::string> error;
};

async::Task<void> follow(async::AsyncThrowingStream<OtaProgress> progress, std::shared_ptr<Progress> out) {
  try {
    while (std::optional<OtaProgress> event = co_await progress.next()) out->events.push_back(*event);
  } catch (const Error& e) {
    out->error = e.what();
  }
}

// A stream's rows against the headset's waveform: where the counter span starts, how many rows
// (and dummies) cover it, how often consecutive rows were not consecutive sample numbers (a gap
// or a repeat), and how many real rows differ from what the headset sent (bit for bit).
struct Accounting {
  std::int64_t firstIndex = -1;
  std::int64_t rows = 0;
  std::int64_t dummies = 0;
  std::int64_t breaks = 0;
  std::int64_t wrongRows = 0;
  friend bool operator==(const Accounting&, const Accounting&) = default;
};

std::ostream& operator<<(std::ostream& os, const Accounting& a) {
  return os << "{first " << a.firstIndex << ", rows " << a.rows << ", dummies " << a.dummies << ", breaks "
            << a.breaks << ", wrong rows " << a.wrongRows << "}";
}

Accounting account(const std::vector<EegChunk>& chunks, const sim::StreamFormat& format) {
  Accounting a;
  std::optional<std::int64_t> next;
  for (const EegChunk& chunk : chunks) {
    const std::size_t c = chunk.channels().size();
    for (std::int64_t i = 0; i < chunk.sampleCount(); ++i) {
      const std::int64_t index = (chunk.firstSampleIndex() + i) & 0xFFFF'FFFF;
      if (!next) a.firstIndex = index;
      if (next && index != *next) ++a.breaks;
      next = (index + 1) & 0xFFFF'FFFF;
      ++a.rows;
      const auto row = static_cast<std::size_t>(i);
      if (chunk.isDummy()[row]) {
        ++a.dummies;
        continue;
      }
      bool right = c == format.activeChannels.size();
      for (std::size_t j = 0; right && j < c; ++j) {
        const float want = format.microvolts(static_cast<std::uint32_t>(index), format.activeChannels[j]);
        right = std::bit_cast<std::uint32_t>(chunk.samples()[row * c + j]) == std::bit_cast<std::uint32_t>(want);
      }
      if (!right) ++a.wrongRows;
    }
  }
  return a;
}

// Every row the headset sent in its last stream, from sample 0, none missing or filled.
Accounting everyRowSent(const sim::HeadsetModel& headset) {
  const std::int64_t rows = headset.streamStats().notifications * headset.streamFormat()->framesPerPacket;
  return Accounting{.firstIndex = 0, .rows = rows};
}

// A headset on the radio with what the host has of it.
struct Rig {
  std::shared_ptr<sim::HeadsetModel> headset;
  bluetooth::PeripheralId id;
  std::optional<DiscoveredDevice> discovered;
  std::shared_ptr<DeviceSession> session;
  std::shared_ptr<Received> received;
  async::TaskHandle<void> consumer;
  Accounting sent;
};

class EndToEndTest : public ::testing::Test {
 protected:
  EndToEndTest() {
    for (DeviceHardware hardware : {DeviceHardware::pikoV2, DeviceHardware::vario, DeviceHardware::zentaV3}) {
      std::shared_ptr<sim::HeadsetModel> headset = sim::HeadsetModel::create(hardware);
      const bluetooth::PeripheralId id = radio->host(headset);
      rigs.push_back(Rig{headset, id, std::nullopt, nullptr, nullptr, {}, {}});
    }
    // A headset clock of its own on the zenta: 1000 s ahead of the host's, 30 ppm fast.
    rigs[2].headset->setClock(1e9, 30);
  }

  template <class T>
  T run(async::Task<T> task) {
    return async::blockOn(runtime, std::move(task));
  }

  // Scans until every headset has been seen once, then connects all three at once and waits
  // for their bring-ups.
  void scanAndConnectAll() {
    const std::vector<DiscoveredDevice> found = run(firstSightings(client->scan(), rigs.size()));
    ASSERT_EQ(found.size(), rigs.size());
    std::vector<async::TaskHandle<Result<std::shared_ptr<DeviceSession>>>> connecting;
    for (std::size_t i = 0; i < rigs.size(); ++i) {
      rigs[i].discovered = found[i];
      connecting.push_back(async::spawn(client->connect(found[i])));
    }
    for (std::size_t i = 0; i < rigs.size(); ++i) {
      Result<std::shared_ptr<DeviceSession>> session = connecting[i].wait();
      ASSERT_TRUE(session.has_value()) << session.error();
      rigs[i].session = *session;
    }
    runtime.runUntilIdle();
  }

  // Opens the rig's sample stream (normal output, no digital input) with a consumer of its own.
  void startStream(Rig& rig) {
    rig.received = std::make_shared<Received>();
    rig.consumer = async::spawn(receive(rig.session->stream(OutputMode::normal, false), rig.received));
  }
  // Stops listening to every open stream at one instant, once everything the headsets have sent
  // so far has been delivered (rig.sent: those rows), then gives the stop commands time to cross
  // the radio.
  void stopStreams() {
    runtime.runUntilIdle();
    for (Rig& rig : rigs) {
      if (!rig.consumer) continue;
      rig.sent = everyRowSent(*rig.headset);
      rig.consumer.cancel();
    }
    runtime.advanceBy(kSecond);
  }

  // stopStreams(), then every rig's stream ended without error, its session is ready again and
  // its rows are exactly what its headset sent.
  void stopStreamsAndExpectEachWholeAndReady() {
    stopStreams();
    for (const Rig& rig : rigs) {
      SCOPED_TRACE(rig.headset->advertisedName());
      EXPECT_EQ(rig.received->error, std::nullopt);
      EXPECT_EQ(rig.session->state()->value(), DeviceState::ready());
      EXPECT_EQ(account(rig.received->chunks, *rig.headset->streamFormat()), rig.sent);
    }
  }

  // Disconnects every session through the client (tasksAfterDisconnect: the live tasks then),
  // drops every host object, and runs the clock on past the firmware watchdogs' 20 s so that
  // every task can end.
  void disconnectAndDropEverything() {
    run(client->disconnectAll());
    runtime.runUntilIdle();
    tasksAfterDisconnect = runtime.liveTaskCount();
    for (Rig& rig : rigs) {
      rig.consumer = {};
      rig.session.reset();
    }
    client.reset();
    transport.reset();
    runtime.advanceBy(21 * kSecond);
  }

  async::SimulatedRuntime runtime{7};
  std::shared_ptr<sim::SimulatedCentral> radio = sim::SimulatedCentral::create(runtime);
  std::shared_ptr<CoreBluetoothTransport> transport = CoreBluetoothTransport::create(radio->managerFactory());
  std::shared_ptr<InMemoryConfigStore> store = std::make_shared<InMemoryConfigStore>();
  std::shared_ptr<MoxellClient> client = MoxellClient::create(transport, store);
  std::vector<Rig> rigs;  // piko (no time sync), vario, zenta
  std::size_t tasksAfterDisconnect = 0;
};

TEST_F(EndToEndTest, ThreeHeadsetsStreamAMinuteWithTimeSyncAndBatteryNotificationsAndAccountForEverySample) {
  scanAndConnectAll();
  if (HasFatalFailure()) return;

  Sessions expectedSessions;
  for (const Rig& rig : rigs) {
    SCOPED_TRACE(rig.headset->advertisedName());
    const DiscoveredDevice& d = *rig.discovered;
    EXPECT_EQ(d.id(), DeviceId(rig.id.toString()));
    EXPECT_EQ(d.name(), rig.headset->advertisedName());
    EXPECT_EQ(d.model(), rig.headset->model());
    EXPECT_EQ(d.rssi(), rig.headset->rssi());
    EXPECT_EQ(rig.session->state()->value(), DeviceState::ready());
    EXPECT_EQ(rig.session->hardware(), rig.headset->hardware());
    const sim::HeadsetSettings s = sim::HeadsetSettings::defaults(rig.headset->hardware());
    EXPECT_EQ(rig.session->info()->value(),
              DeviceInfo(s.manufacturer, s.modelNumber, s.hardwareVersion, s.firmwareVersion, s.serialNumber));
    EXPECT_EQ(rig.session->battery()->value(), 80.0f);
    EXPECT_EQ(rig.headset->channelsConfig(), PacketCodec::encodeConfig(rig.session->currentConfig()));
    expectedSessions.emplace(rig.session->id(), rig.session);
  }
  EXPECT_EQ(client->sessions()->value(), expectedSessions);

  // Five of the piko's packets are lost on the air: the decoder fills their rows with dummies.
  rigs[0].headset->addStreamFault(sim::StreamFault::lose(300, 5));
  for (Rig& rig : rigs) startStream(rig);
  runtime.advanceBy(20 * kSecond);
  // Battery notifications in the middle of the streams: a new level on every headset, and
  // charging from a connected charger where the headset reports its power state.
  const std::uint64_t batteryNs = runtime.nowNs();
  for (const Rig& rig : rigs) rig.headset->setBatteryLevel(61);
  for (std::size_t i = 1; i < rigs.size(); ++i) rigs[i].headset->setBatteryLevelStatus(Bytes{0x00, 0xA2, 0x00});
  runtime.advanceBy(40 * kSecond);

  for (Rig& rig : rigs) {
    SCOPED_TRACE(rig.headset->advertisedName());
    EXPECT_EQ(rig.session->state()->value(), DeviceState::streaming());
    EXPECT_EQ(rig.session->battery()->value(), 61.0f);
    const bool reportsPower = rig.headset->has(GattUuids::batteryLevelStatusCharacteristic);
    const std::vector<std::optional<bool>> power = {rig.session->charging()->value(),
                                                    rig.session->chargerConnected()->value(),
                                                    rig.session->batteryLow()->value()};
    EXPECT_EQ(power, reportsPower ? (std::vector<std::optional<bool>>{true, true, false})
                                  : (std::vector<std::optional<bool>>{std::nullopt, std::nullopt, std::nullopt}));
    // The chunks carry the level the headset reported when their packet arrived.
    std::int64_t wrongBattery = 0;
    for (const EegChunk& chunk : rig.received->chunks) {
      const float want = chunk.hostTimeNs() > batteryNs + 100 * kMs ? 61.0f : 80.0f;
      if (chunk.hostTimeNs() > batteryNs && chunk.hostTimeNs() <= batteryNs + 100 * kMs) continue;
      if (chunk.batteryPct() != want) ++wrongBattery;
    }
    EXPECT_EQ(wrongBattery, 0);

    const TimeSyncInfo sync = rig.session->timeSyncInfo();
    const bool hasTimeSync = rig.headset->has(GattUuids::timeSyncCharacteristic);
    EXPECT_EQ(sync.supported(), hasTimeSync);
    EXPECT_EQ(sync.valid(), hasTimeSync);
    if (hasTimeSync) {
      const double rate = static_cast<double>(rig.session->currentConfig().deviceSrate());
      EXPECT_NEAR(sync.sampleRateHz(), rate, rate * 1e-5);
      // The host time of the newest sample against the instant the headset took it.
      const EegChunk& last = rig.received->chunks.back();
      const std::int64_t index = last.firstSampleIndex() + last.sampleCount() - 1;
      const std::optional<std::uint64_t> hostNs = rig.session->sampleHostTimeNs(index);
      ASSERT_TRUE(hostNs.has_value());
      const sim::HeadsetClock truth = *rig.headset->streamClock();
      const double instantUs = (truth.sampleHostUs(index) + truth.sampleHostUs(index + 1)) / 2;
      // The headset reads its clock halfway through the radio's round trip, and a fixed one-way
      // delay cannot be told from a clock offset: no synchroniser can place the stamp closer
      // than within the round trip.
      const double errorUs = std::abs(static_cast<double>(*hostNs) / 1000 - instantUs);
      EXPECT_LE(errorUs, sync.minRttMs() * 1000 + 1) << "host " << *hostNs << " ns, headset " << instantUs << " us";
      EXPECT_EQ(sync.minRttMs(), 15.0);
    }
  }

  stopStreams();
  for (const Rig& rig : rigs) {
    SCOPED_TRACE(rig.headset->advertisedName());
    EXPECT_TRUE(rig.received->ended);
    EXPECT_EQ(rig.received->error, std::nullopt);
    EXPECT_EQ(rig.session->state()->value(), DeviceState::ready());
    EXPECT_FALSE(rig.headset->isStreaming());
    const std::int64_t filled = rig.headset->streamStats().lost * rig.headset->streamFormat()->framesPerPacket;
    const Accounting accounted = account(rig.received->chunks, *rig.headset->streamFormat());
    EXPECT_EQ(accounted, (Accounting{.firstIndex = 0, .rows = rig.sent.rows + filled, .dummies = filled}));
    EXPECT_EQ(rig.session->missedSamples()->value(), filled);
    // A minute of samples at the headset's rate, give or take the packets in flight.
    const double minute = 60.0 * static_cast<double>(rig.headset->streamFormat()->deviceSrate);
    EXPECT_NEAR(static_cast<double>(accounted.rows), minute, minute * 0.01);
  }

  EXPECT_EQ(rigs[0].headset->streamStats().lost, 5);

  disconnectAndDropEverything();
  EXPECT_EQ(tasksAfterDisconnect, 1u);  // the client's Bluetooth-state follower
  for (const Rig& rig : rigs) EXPECT_FALSE(radio->isConnected(rig.id));
  EXPECT_EQ(runtime.liveTaskCount(), 0u);
}

TEST_F(EndToEndTest, AFirmwareUpdateOnOneHeadsetLeavesTheOthersStreamsWhole) {
  scanAndConnectAll();
  if (HasFatalFailure()) return;
  Rig& piko = rigs[0];
  Rig& vario = rigs[1];
  Rig& zenta = rigs[2];
  startStream(piko);
  startStream(zenta);
  runtime.advanceBy(5 * kSecond);

  Bytes image(3000);
  std::iota(image.begin(), image.end(), std::uint8_t{0});
  auto progress = std::make_shared<Progress>();
  async::TaskHandle<void> updating = async::spawn(follow(vario.session->updateFirmware(image), progress));
  runtime.advanceBy(100 * kMs);
  EXPECT_EQ(vario.session->state()->value(), DeviceState::updating());
  updating.wait();

  const std::int64_t chunk = DeviceSession::firmwareChunkSize(vario.session->grantedMtu());
  const auto total = static_cast<std::int64_t>(image.size());
  std::vector<OtaProgress> expectedEvents = {OtaProgress::requesting()};
  std::vector<std::int64_t> chunkSizes;
  for (std::int64_t sent = 0; sent < total; sent += chunk) {
    expectedEvents.push_back(OtaProgress::transferring(sent, total));
    chunkSizes.push_back(std::min(chunk, total - sent));
  }
  expectedEvents.push_back(OtaProgress::transferring(total, total));
  expectedEvents.push_back(OtaProgress::finalizing());
  expectedEvents.push_back(OtaProgress::done());
  EXPECT_EQ(progress->error, std::nullopt);
  EXPECT_EQ(progress->events, expectedEvents);
  const Bytes preamble = {static_cast<std::uint8_t>(chunk & 0xFF), static_cast<std::uint8_t>(chunk >> 8)};
  EXPECT_EQ(vario.headset->firmwareReceived(),
            (sim::FirmwareReceived{.preamble = preamble, .requests = 1, .chunkSizes = chunkSizes,
                                   .image = image, .dones = 1, .restarts = 0}));
  EXPECT_EQ(vario.session->state()->value(), DeviceState::ready());

  // The updated headset streams again beside the others.
  startStream(vario);
  runtime.advanceBy(10 * kSecond);
  stopStreamsAndExpectEachWholeAndReady();

  disconnectAndDropEverything();
  // The client's Bluetooth-state follower, and the watchdog of every chunk, still asleep.
  EXPECT_EQ(tasksAfterDisconnect, 1 + chunkSizes.size());
  EXPECT_EQ(runtime.liveTaskCount(), 0u);
}

TEST_F(EndToEndTest, ALostLinkEndsOnlyItsStreamAndTheClientReconnectsTheHeadset) {
  scanAndConnectAll();
  if (HasFatalFailure()) return;
  Rig& zenta = rigs[2];
  // A configuration of the host's own, which the reconnected session must take from the store.
  const DeviceConfig d = zenta.session->currentConfig();
  const DeviceConfig at500(d.model(), d.channels(), d.gain(), d.bias(), d.active(), 500, d.impedanceMode());
  const Result<void> configured = run(zenta.session->configure(at500));
  ASSERT_TRUE(configured.has_value()) << configured.error();
  for (Rig& rig : rigs) startStream(rig);
  runtime.advanceBy(10 * kSecond);

  const std::shared_ptr<DeviceSession> lost = zenta.session;
  radio->dropLink(zenta.id);
  runtime.runUntilIdle();
  EXPECT_TRUE(zenta.received->ended);
  EXPECT_EQ(zenta.received->error, "disconnected: the link dropped while streaming");
  EXPECT_EQ(lost->state()->value(), DeviceState::disconnected());
  EXPECT_FALSE(transport->hasConnection(zenta.id));
  // Every packet that reached the host before the loss gave its rows.
  EXPECT_EQ(account(zenta.received->chunks, *zenta.headset->streamFormat()), everyRowSent(*zenta.headset));
  EXPECT_EQ(client->sessions()->value().at(lost->id()), lost);

  // The headset advertises again once its link is gone; the client brings up a new session.
  const std::vector<DiscoveredDevice> seen = run(firstSightings(client->scan(), 1));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen.front().id(), lost->id());
  Result<std::shared_ptr<DeviceSession>> again = run(client->connect(seen.front()));
  ASSERT_TRUE(again.has_value()) << again.error();
  zenta.session = *again;
  EXPECT_NE(zenta.session, lost);
  EXPECT_EQ(zenta.session->state()->value(), DeviceState::ready());
  EXPECT_EQ(client->sessions()->value().at(lost->id()), zenta.session);
  EXPECT_EQ(client->sessions()->value().size(), 3u);
  EXPECT_EQ(zenta.session->currentConfig(), at500);
  EXPECT_EQ(zenta.headset->channelsConfig(), PacketCodec::encodeConfig(at500));

  startStream(zenta);
  runtime.advanceBy(10 * kSecond);
  EXPECT_TRUE(zenta.session->timeSyncInfo().valid());
  EXPECT_EQ(zenta.headset->streamFormat()->deviceSrate, 500);
  stopStreamsAndExpectEachWholeAndReady();

  disconnectAndDropEverything();
  EXPECT_EQ(tasksAfterDisconnect, 1u);  // the client's Bluetooth-state follower
  EXPECT_EQ(runtime.liveTaskCount(), 0u);
}

TEST_F(EndToEndTest, AHeadsetThatRestartsAfterItsUpdateIsReconnectedWithItsNewFirmware) {
  scanAndConnectAll();
  if (HasFatalFailure()) return;
  Rig& vario = rigs[1];
  vario.headset->setFirmwareUpdateBehaviour(sim::FirmwareUpdateBehaviour{.restartsAfterDone = true});
  const Bytes image(1000, 0x5A);
  auto progress = std::make_shared<Progress>();
  async::TaskHandle<void> updating = async::spawn(follow(vario.session->updateFirmware(image), progress));
  updating.wait();
  runtime.advanceBy(kSecond);

  EXPECT_EQ(progress->error, std::nullopt);
  ASSERT_FALSE(progress->events.empty());
  EXPECT_EQ(progress->events.back(), OtaProgress::done());
  EXPECT_EQ(vario.headset->firmwareReceived().restarts, 1);
  EXPECT_FALSE(radio->isConnected(vario.id));
  EXPECT_EQ(vario.session->state()->value(), DeviceState::disconnected());

  Result<std::shared_ptr<DeviceSession>> again = run(client->connect(*vario.discovered));
  ASSERT_TRUE(again.has_value()) << again.error();
  vario.session = *again;
  ASSERT_TRUE(vario.session->info()->value().has_value());
  EXPECT_EQ(vario.session->info()->value()->firmwareVersion(), "3.3.0");

  disconnectAndDropEverything();
  EXPECT_EQ(runtime.liveTaskCount(), 0u);
}

TEST_F(EndToEndTest, PowerOffEndsEveryStreamAndAfterPowerOnTheClientBringsAllThreeBack) {
  scanAndConnectAll();
  if (HasFatalFailure()) return;
  for (Rig& rig : rigs) startStream(rig);
  runtime.advanceBy(5 * kSecond);

  radio->setState(bluetooth::ManagerState::poweredOff);
  runtime.runUntilIdle();
  EXPECT_EQ(client->bluetoothState()->value(), false);
  for (Rig& rig : rigs) {
    SCOPED_TRACE(rig.headset->advertisedName());
    EXPECT_TRUE(rig.received->ended);
    EXPECT_EQ(rig.received->error, "disconnected: the link dropped while streaming");
    EXPECT_EQ(rig.session->state()->value(), DeviceState::disconnected());
    EXPECT_EQ(account(rig.received->chunks, *rig.headset->streamFormat()), everyRowSent(*rig.headset));
  }
  const Result<std::shared_ptr<DeviceSession>> refused = run(client->connect(*rigs[0].discovered));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().description(), Error(MoxellError::bluetoothOff()).description());

  radio->setState(bluetooth::ManagerState::poweredOn);
  runtime.runUntilIdle();
  EXPECT_EQ(client->bluetoothState()->value(), true);
  for (Rig& rig : rigs) {
    const std::shared_ptr<DeviceSession> old = rig.session;
    Result<std::shared_ptr<DeviceSession>> again = run(client->connect(*rig.discovered));
    ASSERT_TRUE(again.has_value()) << again.error();
    rig.session = *again;
    EXPECT_NE(rig.session, old);
    startStream(rig);
  }
  runtime.advanceBy(5 * kSecond);
  stopStreamsAndExpectEachWholeAndReady();

  disconnectAndDropEverything();
  EXPECT_EQ(tasksAfterDisconnect, 1u);  // the client's Bluetooth-state follower
  EXPECT_EQ(runtime.liveTaskCount(), 0u);
}

TEST_F(EndToEndTest, ALostChunkAcknowledgementEndsTheUpdateAtTheWriteTimeOutAndTheHeadsetStreamsAfterwards) {
  scanAndConnectAll();
  if (HasFatalFailure()) return;
  Rig& vario = rigs[1];
  // Packet writes: the size preamble, then chunk 0, then chunk 1, whose answer is lost.
  radio->addFault(vario.id, sim::SimulatedCentral::Fault::noAnswer(
                                sim::FaultMatch::on(sim::OperationKind::write, GattUuids::firmwareUpdatePacketCharacteristic).at(3)));
  const Bytes image(1000, 0x5A);
  auto progress = std::make_shared<Progress>();
  const std::uint64_t startNs = runtime.nowNs();
  async::TaskHandle<void> updating = async::spawn(follow(vario.session->updateFirmware(image), progress));
  updating.wait();
  const std::uint64_t elapsedNs = runtime.nowNs() - startNs;

  const std::int64_t chunk = DeviceSession::firmwareChunkSize(vario.session->grantedMtu());
  EXPECT_EQ(progress->events, (std::vector<OtaProgress>{OtaProgress::requesting(), OtaProgress::transferring(0, 1000),
                                                        OtaProgress::transferring(chunk, 1000)}));
  EXPECT_EQ(progress->error, "timed out: write Firmware Update Packet Characteristic");
  EXPECT_GE(elapsedNs, 10 * kSecond);
  EXPECT_LT(elapsedNs, 11 * kSecond);
  EXPECT_EQ(vario.session->state()->value(), DeviceState::ready());

  startStream(vario);
  runtime.advanceBy(5 * kSecond);
  stopStreams();
  EXPECT_EQ(vario.received->error, std::nullopt);
  EXPECT_EQ(account(vario.received->chunks, *vario.headset->streamFormat()), vario.sent);

  disconnectAndDropEverything();
  // The client's Bluetooth-state follower, and the watchdogs of the two chunks sent, still asleep.
  EXPECT_EQ(tasksAfterDisconnect, 3u);
  EXPECT_EQ(runtime.liveTaskCount(), 0u);
}

TEST_F(EndToEndTest, ATimeSyncAnswerLateBeyondItsTimeOutHoldsTheLinkWithoutCostingASample) {
  scanAndConnectAll();
  if (HasFatalFailure()) return;
  Rig& zenta = rigs[2];
  // The third ping's answer comes 12 s late; the radio's link waits for it meanwhile.
  radio->addFault(zenta.id, sim::SimulatedCentral::Fault::late(
                                sim::FaultMatch::on(sim::OperationKind::read, GattUuids::timeSyncCharacteristic).at(3),
                                12 * kSecond));
  for (Rig& rig : rigs) startStream(rig);
  runtime.advanceBy(40 * kSecond);

  EXPECT_EQ(zenta.session->state()->value(), DeviceState::streaming());
  EXPECT_TRUE(zenta.session->timeSyncInfo().valid());
  // The pings the held link kept from the zenta, against the vario's on a free link.
  EXPECT_LT(zenta.session->timeSyncInfo().pings(), rigs[1].session->timeSyncInfo().pings() - 40);
  stopStreamsAndExpectEachWholeAndReady();

  // A disconnect from the host while streaming ends the stream and the link.
  Rig& piko = rigs[0];
  startStream(piko);
  runtime.advanceBy(kSecond);
  run(client->disconnect(piko.session->id()));
  runtime.advanceBy(kSecond);
  EXPECT_TRUE(piko.received->ended);
  // The session's disconnect ends the link before it writes its state; the stream still names
  // the host's request.
  EXPECT_EQ(piko.received->error, "disconnected: the session was disconnected while streaming");
  EXPECT_EQ(piko.session->state()->value(), DeviceState::disconnected());
  EXPECT_FALSE(radio->isConnected(piko.id));
  EXPECT_FALSE(piko.headset->isStreaming());
  EXPECT_EQ(client->sessions()->value().count(piko.session->id()), 0u);
  EXPECT_EQ(account(piko.received->chunks, *piko.headset->streamFormat()), everyRowSent(*piko.headset));

  disconnectAndDropEverything();
  EXPECT_EQ(tasksAfterDisconnect, 1u);  // the client's Bluetooth-state follower
  EXPECT_EQ(runtime.liveTaskCount(), 0u);
}

}  // namespace
}  // namespace moxell
