// StreamSoak: a long run of eight simulated headsets streaming at once through the kit's own
// transport (CoreBluetoothTransport on the simulated central, as the demo runs them, with its
// link delays and packet loss), with the time-sync pings of every headset that has the
// characteristic, printing the live heap as the run goes on.
//
//   StreamSoak [--seconds N] [--every N] [--simulated]
//
//   --seconds N   length of the stream (default 300)
//   --every N     seconds between two lines of the heap (default 10)
//   --simulated   run on the simulated runtime: simulated time, as fast as the machine goes (a
//                 30-minute run takes a few minutes); default the thread pool in real time
//
// The live heap is what this program's operator new handed out and was not yet deleted
// (support/CountingAllocator.h): every object of the kit, the simulator and the pool of small
// blocks that the runtime keeps for reuse. The time synchronisation keeps the pings of its last
// 120 s, so the heap may grow that long; after it nothing a stream holds grows with its length.
// On the thread pool the block pool's spare blocks (task frames, timers) also spread over the
// workers' caches for a while, up to the pool's bounds (platform/async/BlockPool.h); built with
// AddressSanitizer the pool hands every block straight back, so that build shows the objects
// alone.
//
// The program prints one line per goal: that the live heap levels off once the time-sync
// windows are full: its growth over the run's second half, from 150 s at the earliest (a line
// through the samples, least squares), below 50 bytes a second, with the smallest and largest
// sample of that stretch. A run shorter than 300 s cannot tell and says so.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "ble/CoreBluetoothTransport.h"
#include "bench/support/CountingAllocator.h"
#include "core/client/MoxellClient.h"
#include "core/config/InMemoryConfigStore.h"
#include "platform/async/BlockOn.h"
#include "platform/async/Runtime.h"
#include "platform/async/SimulatedRuntime.h"
#include "platform/async/TaskHandle.h"
#include "platform/async/ThreadPoolRuntime.h"
#include "sim/HeadsetModel.h"
#include "sim/HeadsetSettings.h"
#include "sim/SimulatedCentral.h"

namespace {

using namespace moxell;

constexpr std::uint64_t kSecondNs = 1'000'000'000;
constexpr int kHeadsets = 8;
// The demo's line-up: revisions with and without time sync and motion sensors.
constexpr DeviceHardware kLineUp[] = {DeviceHardware::vario,  DeviceHardware::zentaV3,
                                      DeviceHardware::pikoV2, DeviceHardware::grando,
                                      DeviceHardware::terzo,  DeviceHardware::zentaV2,
                                      DeviceHardware::zenta};
// The time synchronisation's window, and the goal's bound on growth after it.
constexpr double kWindowSeconds = 120.0;
constexpr double kSettleSeconds = 150.0;
constexpr double kGrowthGoalBytesPerSecond = 50.0;

struct Options {
  std::int64_t seconds = 300;
  std::int64_t every = 10;
  bool simulated = false;
};

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--simulated") {
      options.simulated = true;
    } else if (arg == "--seconds" && hasValue) {
      options.seconds = std::strtoll(argv[++i], nullptr, 10);
    } else if (arg == "--every" && hasValue) {
      options.every = std::strtoll(argv[++i], nullptr, 10);
    } else {
      return std::nullopt;
    }
  }
  if (options.seconds < 1 || options.every < 1) return std::nullopt;
  return options;
}

struct Sample {
  double seconds;
  std::int64_t liveBytes;
};

// Counts the chunks of one stream until it ends.
async::Task<void> consume(async::AsyncThrowingStream<EegChunk> chunks,
                          std::shared_ptr<std::atomic<std::int64_t>> count) {
  try {
    while (std::optional<EegChunk> chunk = co_await chunks.next()) count->fetch_add(1);
  } catch (const Error& e) {
    std::fprintf(stderr, "StreamSoak: a stream ended with %s\n", e.what());
  }
}

// The headsets, the kit on top, and one stream per headset, on `runtime`.
class Room {
 public:
  explicit Room(async::Runtime& runtime) : runtime_(runtime) {
    radio_ = sim::SimulatedCentral::create(runtime);
    for (int i = 0; i < kHeadsets; ++i) {
      const DeviceHardware hardware = kLineUp[static_cast<std::size_t>(i) % std::size(kLineUp)];
      auto headset = sim::HeadsetModel::create(sim::HeadsetSettings::defaults(hardware, i + 1));
      // As the demo's headsets: 2 to 6 ms on the air each way and about one packet in a hundred
      // lost, so that the pings' answers arrive late and the gap filling runs.
      const auto seed = static_cast<std::uint64_t>(i) + 1;
      headset->setLinkJitter(sim::HeadsetModel::LinkJitterSettings{2000, 4000, seed});
      headset->setRandomStreamFaults(sim::RandomStreamFaults{.seed = seed, .loss = 0.01});
      ids_.push_back(radio_->host(headset));
      headsets_.push_back(std::move(headset));
    }
    transport_ = CoreBluetoothTransport::create(radio_->managerFactory());
    client_ = MoxellClient::create(transport_, std::make_shared<InMemoryConfigStore>());
  }

  // Connects every headset; false when one could not be brought up.
  bool connectAll() {
    for (std::size_t i = 0; i < headsets_.size(); ++i) {
      const DiscoveredDevice device(DeviceId(ids_[i].toString()), headsets_[i]->advertisedName(),
                                    headsets_[i]->model(), -60);
      Result<std::shared_ptr<DeviceSession>> session =
          async::blockOn(runtime_, client_->connect(device));
      if (!session) {
        std::fprintf(stderr, "StreamSoak: bring-up failed: %s\n", session.error().what());
        return false;
      }
      sessions_.push_back(*session);
    }
    return true;
  }

  void startStreams() {
    for (const auto& session : sessions_) {
      consumers_.push_back(
          async::spawn(runtime_, consume(session->stream(OutputMode::normal, false), chunks_)));
    }
  }

  std::int64_t chunks() const { return chunks_->load(); }
  std::int64_t pings() const {
    std::int64_t n = 0;
    for (const auto& session : sessions_) n += session->timeSyncInfo().pings();
    return n;
  }

  void stop() {
    for (const auto& consumer : consumers_) consumer.cancel();
    for (const auto& consumer : consumers_) consumer.wait();
    consumers_.clear();
    async::blockOn(runtime_, client_->disconnectAll());
  }

 private:
  async::Runtime& runtime_;
  std::shared_ptr<sim::SimulatedCentral> radio_;
  std::vector<bluetooth::PeripheralId> ids_;
  std::vector<std::shared_ptr<sim::HeadsetModel>> headsets_;
  std::shared_ptr<CoreBluetoothTransport> transport_;
  std::shared_ptr<MoxellClient> client_;
  std::vector<std::shared_ptr<DeviceSession>> sessions_;
  std::vector<async::TaskHandle<void>> consumers_;
  std::shared_ptr<std::atomic<std::int64_t>> chunks_ = std::make_shared<std::atomic<std::int64_t>>(0);
};

// Streams for options.seconds, recording the live heap every options.every seconds. `wait`
// lets `seconds` of the run's time pass.
template <class Wait>
std::vector<Sample> soak(Room& room, const Options& options, Wait&& wait) {
  std::vector<Sample> samples;
  room.startStreams();
  std::printf("%8s %14s %10s %8s\n", "seconds", "live heap (B)", "chunks", "pings");
  for (std::int64_t t = 0; t <= options.seconds; t += options.every) {
    if (t > 0) wait(options.every);
    const std::int64_t live = bench::liveBytes();
    samples.push_back(Sample{static_cast<double>(t), live});
    std::printf("%8" PRId64 " %14" PRId64 " %10" PRId64 " %8" PRId64 "\n", t, live, room.chunks(),
                room.pings());
    std::fflush(stdout);
  }
  room.stop();
  return samples;
}

void printGoal(const std::vector<Sample>& samples, std::int64_t seconds) {
  const double from = std::max(kSettleSeconds, static_cast<double>(seconds) / 2.0);
  std::vector<Sample> tail;
  for (const Sample& s : samples) {
    if (s.seconds >= from) tail.push_back(s);
  }
  const char* goal = "live heap levels off once the 120 s time-sync windows are full: growth over "
                     "the run's second half (from 150 s)";
  if (seconds < 2 * static_cast<std::int64_t>(kSettleSeconds) || tail.size() < 3) {
    std::printf("%s below %.0f B/s: run too short to tell (needs at least 300 s)\n", goal,
                kGrowthGoalBytesPerSecond);
    return;
  }
  double meanT = 0;
  double meanB = 0;
  for (const Sample& s : tail) {
    meanT += s.seconds;
    meanB += static_cast<double>(s.liveBytes);
  }
  meanT /= static_cast<double>(tail.size());
  meanB /= static_cast<double>(tail.size());
  double sxy = 0;
  double sxx = 0;
  std::int64_t low = tail.front().liveBytes;
  std::int64_t high = low;
  for (const Sample& s : tail) {
    sxy += (s.seconds - meanT) * (static_cast<double>(s.liveBytes) - meanB);
    sxx += (s.seconds - meanT) * (s.seconds - meanT);
    low = std::min(low, s.liveBytes);
    high = std::max(high, s.liveBytes);
  }
  const double slope = sxy / sxx;
  std::printf("%s below %.0f B/s: %.1f B/s from %.0f s to %" PRId64
              " s (live heap %" PRId64 " to %" PRId64 " B) %s\n",
              goal, kGrowthGoalBytesPerSecond, slope, from, seconds, low, high,
              slope < kGrowthGoalBytesPerSecond ? "met" : "not met");
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> options = parse(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: StreamSoak [--seconds N] [--every N] [--simulated]\n");
    return 2;
  }
  static_assert(kWindowSeconds < kSettleSeconds);
  std::vector<Sample> samples;
  if (options->simulated) {
    async::SimulatedRuntime runtime(1);
    {
      Room room(runtime);
      if (!room.connectAll()) return 1;
      samples = soak(room, *options, [&](std::int64_t s) {
        runtime.advanceBy(static_cast<std::uint64_t>(s) * kSecondNs);
      });
    }
  } else {
    async::ThreadPoolRuntime pool(4);
    {
      Room room(pool);
      if (!room.connectAll()) return 1;
      samples = soak(room, *options,
                     [](std::int64_t s) { std::this_thread::sleep_for(std::chrono::seconds(s)); });
    }
  }
  std::printf("runtime: %s, %d headsets, %" PRId64 " s\n",
              options->simulated ? "simulated" : "thread pool (4 workers), real time", kHeadsets,
              options->seconds);
  printGoal(samples, options->seconds);
  return 0;
}
