#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/async/SimulatedRuntime.h"
#include "protocol/DecodeState.h"
#include "protocol/DeviceConfig.h"
#include "protocol/GattUuids.h"
#include "protocol/PacketCodec.h"
#include "sim/HeadsetModel.h"

namespace moxell::sim {
namespace {

namespace U = GattUuids;

// A link that keeps every stream-data notification with the simulated time it arrived.
class PacketLink final : public HeadsetLink {
 public:
  void onNotification(const std::string& characteristic, Bytes value) override {
    std::lock_guard lock(mutex);
    if (characteristic == U::streamDataCharacteristic) packets.push_back({std::move(value), async::nowNs()});
  }
  void onHeadsetDisconnect(const std::string& reason) override {
    std::lock_guard lock(mutex);
    dropReasons.push_back(reason);
  }

  struct Arrival {
    Bytes bytes;
    std::uint64_t atNs;
  };
  std::mutex mutex;
  std::vector<Arrival> packets;
  std::vector<std::string> dropReasons;
};

// One decoded real or dummy frame, reduced to what the tests compare.
struct Row {
  std::int64_t index;
  bool dummy;
  std::vector<float> samples;
  bool digitalInput;
  friend bool operator==(const Row&, const Row&) = default;
};

class HeadsetStreamTest : public ::testing::Test {
 protected:
  // A fresh headset with a fresh link attached, stream-data notifications on.
  void use(DeviceHardware hardware) {
    headset = HeadsetModel::create(hardware);
    link = std::make_shared<PacketLink>();
    headset->attach(link);
    ASSERT_TRUE(headset->setNotify(U::streamDataCharacteristic, true));
  }

  // Writes what the session writes at a stream start, then the start command.
  void start(const DeviceConfig& config, bool testSignal = false, bool digitalInput = false) {
    ASSERT_TRUE(headset->write(U::channelsConfigCharacteristic, PacketCodec::encodeConfig(config)));
    if (headset->has(U::outputModeCharacteristic)) {
      ASSERT_TRUE(headset->write(U::outputModeCharacteristic, Bytes{static_cast<std::uint8_t>(testSignal)}));
    }
    if (headset->has(U::streamOptionsCharacteristic)) {
      ASSERT_TRUE(headset->write(U::streamOptionsCharacteristic, Bytes{static_cast<std::uint8_t>(digitalInput)}));
    }
    ASSERT_TRUE(headset->write(U::streamControlCharacteristic, Bytes{0x01}));
  }

  std::vector<Row> decodeAll(const DeviceConfig& config, DeviceHardware hardware, bool digitalInput,
                             DecodeState& state) {
    std::vector<Row> rows;
    std::lock_guard lock(link->mutex);
    for (const PacketLink::Arrival& packet : link->packets) {
      auto sink = [&](EegFrame&& f) {
        std::vector<float> samples = f.samples();
        if (f.isDummy()) samples.resize(static_cast<std::size_t>(config.activeCount()));
        rows.push_back(Row{f.sampleIndex(), f.isDummy(), std::move(samples), f.digitalInput()});
      };
      EXPECT_TRUE(PacketCodec::decode(packet.bytes, config, state, nullptr, hardware, digitalInput, sink));
    }
    return rows;
  }

  // The rows a correct decoder gives for samples first .. first + count - 1 of the format.
  static std::vector<Row> expectedRows(const StreamFormat& format, std::uint32_t first, std::int64_t count,
                                       std::int64_t step = 1) {
    std::vector<Row> rows;
    for (std::int64_t i = 0; i < count; ++i) {
      const auto number = static_cast<std::uint32_t>(first + i * step);
      std::vector<float> samples;
      for (std::int64_t channel : format.activeChannels) samples.push_back(format.microvolts(number, channel));
      rows.push_back(Row{number, false, std::move(samples),
                         format.digitalInput && StreamFormat::digitalInputBit(number)});
    }
    return rows;
  }

  async::SimulatedRuntime sim{7};
  std::shared_ptr<PacketLink> link = std::make_shared<PacketLink>();
  std::shared_ptr<HeadsetModel> headset;
};

DeviceConfig withRate(DeviceModel model, std::int64_t srate, ImpedanceMode mode = ImpedanceMode::off) {
  const DeviceConfig d = model.defaultConfig();
  return DeviceConfig(model, d.channels(), d.gain(), d.bias(), d.active(), srate, mode);
}

TEST_F(HeadsetStreamTest, EveryRevisionStreamsItsConfiguredRateAndDecodesToTheSentWaveform) {
  for (DeviceHardware hardware : DeviceHardware::allCases()) {
    for (bool testSignal : {false, true}) {
      SCOPED_TRACE(std::string(hardware.rawValue()) + (testSignal ? " test signal" : " electrodes"));
      const std::int64_t rate = *hardware.supportedSrates().rbegin();
      const DeviceConfig config = withRate(hardware.model(), rate);
      use(hardware);
      const bool digital = headset->has(U::streamOptionsCharacteristic);
      start(config, testSignal, digital);
      sim.advanceBy(1'000'000'000);

      const StreamFormat format = *headset->streamFormat();
      EXPECT_EQ(format.testSignal, testSignal);
      EXPECT_EQ(format.digitalInput, digital);
      // One second holds `rate` samples; the packet with the last of them is due at 1 s at most.
      const std::int64_t k = format.framesPerPacket;
      DecodeState state(0, 50, true, 0, 0);
      const std::vector<Row> rows = decodeAll(config, hardware, digital, state);
      EXPECT_EQ(static_cast<std::int64_t>(rows.size()), (rate / k) * k);
      EXPECT_EQ(rows, expectedRows(format, 0, static_cast<std::int64_t>(rows.size())));
      EXPECT_EQ(state.counterJumps(), 0);
    }
  }
}

TEST_F(HeadsetStreamTest, APacketArrivesWhenItsLastSampleHasBeenTakenOnTheHeadsetClock) {
  use(DeviceHardware::pikoV2);
  headset->setClock(0, 200);  // 200 ppm fast: the headset's second is shorter than the host's
  headset->setFramesPerPacket(5);
  start(withRate(DeviceModel::piko, 250));
  sim.advanceBy(2'000'000'000);
  const HeadsetClock clock = *headset->streamClock();
  std::lock_guard lock(link->mutex);
  ASSERT_GE(link->packets.size(), 90u);
  for (std::size_t p = 0; p < link->packets.size(); ++p) {
    const double lastTakenUs = clock.sampleHostUs(static_cast<std::int64_t>(p * 5 + 4));
    EXPECT_EQ(link->packets[p].atNs, static_cast<std::uint64_t>(std::ceil(lastTakenUs * 1000))) << p;
  }
}

}  // namespace
}  // namespace moxell::sim
