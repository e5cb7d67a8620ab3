// The sample stream's pipeline on the shared (thread-pool) runtime with real threads: simulated
// grando headsets whose stream-data notifications plain threads feed, replaying packets the
// headset built beforehand (so the headset's own packet building is not measured), through a
// session to a consumer task that asks the session for the host time of every chunk's last
// sample, as a host would.
//
// At the pace of a 2000 Hz stream (grando revisions sample at 500 Hz at most, so the packets are
// grando packets, the most channels per packet of the product line, arriving four times as often
// as that headset would send them: the load of a 2000 Hz stream; the decoder does not look at the
// pace), 1, 8 and 32 headsets at once, one feeding thread each:
//   - the kit's share of one core: the process's processor time minus the feeding threads' own
//     (the simulated headset and link delivering each notification), over the wall time (goal
//     at 8 headsets: at most 5 %), and that time per packet;
//   - latency from the notification to the chunk at the consumer, p50 and p99, over every
//     headset's packets in the same runs (goal at 8 and 32 headsets: p99 below 375 us, 5 % of
//     the shortest BLE connection interval, 7.5 ms).
// Fed flat out (printed, no goal): the cost per packet of the whole pipeline (the simulated
// link's hand-over, the pump's stamp, capture check, decode, counters and mark, chunk building,
// the hand-over to the consumer and its time mapping) as process processor time per packet, on
// the pool and on one thread (the simulated runtime), against PacketCodec::decode alone on the
// same packets in the same run.
// The program prints one line per goal: the goal, the figure, met or not met.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "bench/support/ProcessTimes.h"
#include "core/config/InMemoryConfigStore.h"
#include "core/session/DeviceSession.h"
#include "platform/async/BlockOn.h"
#include "platform/async/Runtime.h"
#include "platform/async/SimulatedRuntime.h"
#include "platform/async/TaskHandle.h"
#include "protocol/GattUuids.h"
#include "protocol/PacketCodec.h"
#include "sim/HeadsetModel.h"
#include "sim/SimulatedConnection.h"

namespace {

using moxell::bench::contextSwitches;
using moxell::bench::processCpuNs;
using moxell::bench::threadCpuNs;

using namespace moxell;

constexpr double kStreamRateHz = 2000;
constexpr double kLatencyGoalUs = 375;
constexpr double kShareGoal = 0.05;
constexpr int kRecordedPackets = 6000;
// Packets each headset notifies at the pace (at grando's packet rate at 2000 Hz, some seconds).
constexpr std::size_t kPacedPackets = 2000;
// The first packets of a run warm the pipeline's allocations up; their latencies are left out.
constexpr std::size_t kWarmUpPackets = 100;
constexpr int kHeadsetCounts[] = {1, 8, 32};
constexpr int kMostHeadsets = 32;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "StreamBench: %s\n", what);
  std::abort();
}

// What the consumer of one stream saw: the runtime clock at each chunk's arrival, in order.
struct Received {
  explicit Received(std::size_t capacity) : atNs(capacity) {}

  // Blocks the calling thread until `n` chunks have arrived. It sleeps rather than polls: its
  // CPU time counts in the process time the pipeline's cost is measured from.
  void waitFor(std::size_t n) {
    std::unique_lock lock(mutex);
    awaited.store(n);
    arrived.wait(lock, [&] { return count.load() >= n; });
    awaited.store(kNobody);
  }
  // The consumer's count after each chunk; wakes the waiter once its count is reached, so a
  // wait costs one wake-up, not one per chunk. Sequentially consistent with waitFor(): either
  // the waiter sees the count or this sees the waiter.
  void setCount(std::size_t total) {
    count.store(total);
    if (total < awaited.load()) return;
    { std::lock_guard lock(mutex); }
    arrived.notify_all();
  }

  static constexpr std::size_t kNobody = ~std::size_t{0};
  std::mutex mutex;
  std::condition_variable arrived;
  std::atomic<std::size_t> awaited{kNobody};
  std::vector<std::uint64_t> atNs;
  std::atomic<std::size_t> count{0};
  std::atomic<std::uint64_t> mapped{0};  // chunks whose last sample the session could map
};

async::Task<void> consume(async::AsyncThrowingStream<EegChunk> chunks,
                          std::shared_ptr<DeviceSession> session,
                          std::shared_ptr<Received> received) {
  while (std::optional<EegChunk> chunk = co_await chunks.next()) {
    const std::int64_t last = chunk->firstSampleIndex() + chunk->sampleCount() - 1;
    if (session->sampleHostTimeNs(last) || session->sampleIndexAt(chunk->hostTimeNs())) {
      received->mapped.fetch_add(1, std::memory_order_relaxed);
    }
    const std::size_t i = received->count.load(std::memory_order_relaxed);
    if (i < received->atNs.size()) received->atNs[i] = async::nowNs();
    received->setCount(i + 1);
  }
}

// One grando headset and its session on the shared runtime, with packets recorded from a stream
// of its own.
struct Rig {
  explicit Rig(int index) {
    headset = sim::HeadsetModel::create(DeviceHardware::grando, index + 1);
    connection = sim::SimulatedConnection::create(headset, async::Runtime::shared());
    session = DeviceSession::create(connection->id(), headset->advertisedName(), headset->model(),
                                    connection, std::make_shared<InMemoryConfigStore>(),
                                    DeviceSession::defaultHostClock());
    if (!async::blockOn(session->initialize())) fail("bring-up failed");
    headset->setStreamTimer(false);
    headset->setRecordsSentPackets(true);
    auto received = std::make_shared<Received>(0);
    startStream(received);
    if (headset->sendStreamPackets(kRecordedPackets) != kRecordedPackets) fail("no stream");
    packets = headset->sentPackets();
    received->waitFor(packets.size());
    stopStream();
    framesPerPacket = headset->streamFormat()->framesPerPacket;
  }

  void startStream(const std::shared_ptr<Received>& received) {
    consumer = async::spawn(
        consume(session->stream(OutputMode::normal, false), session, received));
    while (session->state()->value() != DeviceState::streaming()) std::this_thread::yield();
  }
  void stopStream() {
    consumer.cancel();
    while (session->state()->value() != DeviceState::ready()) std::this_thread::yield();
  }

  // Notifies the first `count` recorded packets from the calling thread, one every `intervalNs`
  // (0: as fast as possible), noting the runtime clock just before each. Returns the CPU time
  // the calling thread spent on it, in ns.
  std::uint64_t replay(std::size_t count, std::uint64_t intervalNs, std::vector<std::uint64_t>* sentNs) {
    const std::uint64_t cpuStart = threadCpuNs();
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < count; ++i) {
      if (intervalNs > 0) {
        std::this_thread::sleep_until(start + std::chrono::nanoseconds(intervalNs * i));
      }
      if (sentNs) (*sentNs)[i] = async::nowNs();
      headset->notify(GattUuids::streamDataCharacteristic, packets[i]);
    }
    return threadCpuNs() - cpuStart;
  }

  std::uint64_t packetIntervalNs() const {
    return static_cast<std::uint64_t>(1e9 * static_cast<double>(framesPerPacket) / kStreamRateHz);
  }

  std::shared_ptr<sim::HeadsetModel> headset;
  std::shared_ptr<sim::SimulatedConnection> connection;
  std::shared_ptr<DeviceSession> session;
  async::TaskHandle<void> consumer;
  std::vector<Bytes> packets;
  std::int64_t framesPerPacket = 1;
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// The figures of the headsets streaming at once at the pace.
struct PacedFigures {
  int headsets = 0;
  double kitShare = 0;     // the process's processor time minus the feeding threads', over wall
  double feedersShare = 0;  // the feeding threads' processor time over wall
  double kitUsPerPacket = 0;
  double kitSwitchesPerPacket = 0;  // context switches of the kit's threads per packet
  double p50Us = 0;
  double p99Us = 0;
};

struct Figures {
  std::vector<PacedFigures> paced;
  double pipelineNsPerPacket = 0;
  double feederNsPerPacket = 0;  // the part spent on the feeding thread (the simulated link)
  std::int64_t framesPerPacket = 0;
  std::size_t channels = 0;
};

Figures g_figures;

// The first `headsets` rigs stream at once, each fed at the pace from a thread of its own.
PacedFigures measurePaced(std::vector<std::unique_ptr<Rig>>& rigs, int headsets) {
  const auto n = static_cast<std::size_t>(headsets);
  const std::size_t count = std::min(kPacedPackets, rigs.front()->packets.size());
  std::vector<std::shared_ptr<Received>> received;
  std::vector<std::vector<std::uint64_t>> sentNs(n, std::vector<std::uint64_t>(count));
  for (std::size_t i = 0; i < n; ++i) {
    received.push_back(std::make_shared<Received>(count));
    rigs[i]->startStream(received.back());
  }
  const std::uint64_t cpuBefore = processCpuNs();
  const long switchesBefore = contextSwitches(RUSAGE_SELF);
  const long mainSwitchesBefore = contextSwitches(RUSAGE_THREAD);
  const auto wallBefore = std::chrono::steady_clock::now();
  std::vector<std::thread> feeders;
  std::vector<std::uint64_t> feederNs(n, 0);
  std::vector<long> feederSwitches(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    feeders.emplace_back([&rig = rigs[i], &spent = feederNs[i], &sent = sentNs[i], &switches = feederSwitches[i],
                          count] {
      const long before = contextSwitches(RUSAGE_THREAD);
      spent = rig->replay(count, rig->packetIntervalNs(), &sent);
      switches = contextSwitches(RUSAGE_THREAD) - before;
    });
  }
  for (std::thread& f : feeders) f.join();
  for (std::size_t i = 0; i < n; ++i) received[i]->waitFor(count);
  long kitSwitches = contextSwitches(RUSAGE_SELF) - switchesBefore - (contextSwitches(RUSAGE_THREAD) - mainSwitchesBefore);
  for (long feederSwitch : feederSwitches) kitSwitches -= feederSwitch;
  const double wallNs = static_cast<double>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - wallBefore).count());
  const std::uint64_t spentNs = processCpuNs() - cpuBefore;
  for (std::size_t i = 0; i < n; ++i) rigs[i]->stopStream();
  std::uint64_t feedersNs = 0;
  for (std::uint64_t ns : feederNs) feedersNs += ns;
  std::vector<double> latencyUs;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = kWarmUpPackets; k < count; ++k) {
      latencyUs.push_back(static_cast<double>(received[i]->atNs[k] - sentNs[i][k]) / 1000);
    }
  }
  PacedFigures f;
  f.headsets = headsets;
  const double kitNs = static_cast<double>(spentNs) - static_cast<double>(feedersNs);
  f.kitShare = kitNs / wallNs;
  f.feedersShare = static_cast<double>(feedersNs) / wallNs;
  f.kitUsPerPacket = kitNs / 1000 / static_cast<double>(n * count);
  f.kitSwitchesPerPacket = static_cast<double>(kitSwitches) / static_cast<double>(n * count);
  f.p50Us = percentile(latencyUs, 0.50);
  f.p99Us = percentile(latencyUs, 0.99);
  return f;
}

void measurePipelineCost(Rig& rig) {
  auto received = std::make_shared<Received>(rig.packets.size());
  rig.startStream(received);
  const std::uint64_t before = processCpuNs();
  std::uint64_t feederNs = 0;
  std::thread feeder([&] { feederNs = rig.replay(rig.packets.size(), 0, nullptr); });
  feeder.join();
  received->waitFor(rig.packets.size());
  const std::uint64_t spent = processCpuNs() - before;
  rig.stopStream();
  g_figures.pipelineNsPerPacket =
      static_cast<double>(spent) / static_cast<double>(rig.packets.size());
  g_figures.feederNsPerPacket =
      static_cast<double>(feederNs) / static_cast<double>(rig.packets.size());
}

// PacketCodec::decode alone over the rig's packets once, as the session calls it: a stream's
// decode state, every frame appended to one list emptied for each packet.
void decodeAll(const Rig& rig) {
  const DeviceConfig config = rig.session->currentConfig();
  const DeviceHardware hardware = rig.session->hardware();
  DecodeState decodeState(0, 80, true, 0, 0);
  std::vector<EegFrame> frames;
  for (const Bytes& packet : rig.packets) {
    frames.clear();
    PacketCodec::decode(packet, config, decodeState, nullptr, hardware, false,
                        [&frames](EegFrame&& f) { frames.push_back(std::move(f)); });
    benchmark::DoNotOptimize(frames.data());
  }
}

void BM_DecodeAlone(benchmark::State& state, const Rig* rig) {
  std::int64_t packets = 0;
  for (auto _ : state) {
    decodeAll(*rig);
    packets += static_cast<std::int64_t>(rig->packets.size());
  }
  state.SetItemsProcessed(packets);
}

// CPU time per packet of decodeAll(), over several passes.
double decodeNsPerPacket(const Rig& rig) {
  const std::uint64_t before = processCpuNs();
  constexpr int kPasses = 20;
  for (int pass = 0; pass < kPasses; ++pass) decodeAll(rig);
  return static_cast<double>(processCpuNs() - before) /
         (kPasses * static_cast<double>(rig.packets.size()));
}

// The same pipeline on one thread (the simulated runtime: no thread hand-over, no polling
// worker), to tell the kit's own work per packet from the thread pool's hand-over costs. Printed
// next to the goal line, not a goal of its own.
double singleThreadNsPerPacket(const std::vector<Bytes>& packets) {
  async::SimulatedRuntime runtime(1);
  auto headset = sim::HeadsetModel::create(DeviceHardware::grando, 99);
  auto connection = sim::SimulatedConnection::create(headset, runtime);
  auto session = DeviceSession::create(connection->id(), headset->advertisedName(),
                                       headset->model(), connection,
                                       std::make_shared<InMemoryConfigStore>(),
                                       DeviceSession::defaultHostClock());
  if (!async::blockOn(runtime, session->initialize())) fail("bring-up failed");
  headset->setStreamTimer(false);
  auto received = std::make_shared<Received>(packets.size());
  async::TaskHandle<void> consumer =
      async::spawn(consume(session->stream(OutputMode::normal, false), session, received));
  runtime.runUntilIdle();
  const std::uint64_t before = processCpuNs();
  for (const Bytes& packet : packets) {
    headset->notify(GattUuids::streamDataCharacteristic, packet);
    runtime.runUntilIdle();
  }
  const std::uint64_t spent = processCpuNs() - before;
  if (received->count.load() != packets.size()) fail("packets lost on one thread");
  consumer.cancel();
  runtime.runUntilIdle();
  return static_cast<double>(spent) / static_cast<double>(packets.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::unique_ptr<Rig>> rigs;
  for (int i = 0; i < kMostHeadsets; ++i) rigs.push_back(std::make_unique<Rig>(i));
  Rig& first = *rigs.front();
  g_figures.framesPerPacket = first.framesPerPacket;
  g_figures.channels = first.session->currentConfig().channels().size();

  benchmark::RegisterBenchmark("BM_DecodeAlone", BM_DecodeAlone, &first);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  for (int headsets : kHeadsetCounts) g_figures.paced.push_back(measurePaced(rigs, headsets));
  const double decodeBeforeNs = decodeNsPerPacket(first);
  measurePipelineCost(first);
  // Again, after the pipeline: the smaller of the two counts.
  const double decodeNs = std::min(decodeBeforeNs, decodeNsPerPacket(first));
  const double oneThreadNs = singleThreadNsPerPacket(first.packets);

  std::printf("grando packets: %zu channels, %lld frames per packet, %.0f packets/s per headset\n",
              g_figures.channels, static_cast<long long>(g_figures.framesPerPacket),
              kStreamRateHz / static_cast<double>(g_figures.framesPerPacket));
  for (const PacedFigures& f : g_figures.paced) {
    std::printf("%d grando headsets at the 2000 Hz pace: the kit %.2f %% of one core, %.1f us and %.2f thread "
                "wake-ups per packet (the feeding threads besides: %.2f %%); notification to chunk p50 %.1f us, "
                "p99 %.1f us\n",
                f.headsets, 100 * f.kitShare, f.kitUsPerPacket, f.kitSwitchesPerPacket, 100 * f.feedersShare,
                f.p50Us, f.p99Us);
  }
  for (const PacedFigures& f : g_figures.paced) {
    if (f.headsets == 8) {
      std::printf("goal: the kit's share of one core at 8 headsets at most %.0f %%: %.2f %% (%.1f us per packet): "
                  "%s\n",
                  100 * kShareGoal, 100 * f.kitShare, f.kitUsPerPacket, f.kitShare <= kShareGoal ? "met" : "not met");
    }
  }
  for (const PacedFigures& f : g_figures.paced) {
    if (f.headsets == 8 || f.headsets == 32) {
      std::printf("goal: notification to chunk p99 below %.0f us at %d headsets: p50 %.1f us, p99 %.1f us: %s\n",
                  kLatencyGoalUs, f.headsets, f.p50Us, f.p99Us, f.p99Us < kLatencyGoalUs ? "met" : "not met");
    }
  }
  std::printf("fed flat out (no goal): the pipeline per packet on the pool %.0f ns (on the feeding thread %.0f ns), "
              "%.2f x PacketCodec::decode alone (%.0f ns); on one thread without the pool's hand-overs %.0f ns, "
              "%.2f x\n",
              g_figures.pipelineNsPerPacket, g_figures.feederNsPerPacket, g_figures.pipelineNsPerPacket / decodeNs,
              decodeNs, oneThreadNs, oneThreadNs / decodeNs);
  return 0;
}
