// Bring-up of many headsets at once, on the shared (thread-pool) runtime, through the client and
// simulated headsets that answer without delay:
//   - the wall time of connecting and bringing up 100 headsets of every revision at once, per
//     bring-up (goal: under 1 ms of the kit's and the simulator's work each, so that a host
//     bringing up a room of headsets waits on the radio, never on the kit);
//   - the memory each idle brought-up session holds, its simulated connection and watcher tasks
//     included, counted by this program's global allocator (goal: under 64 KiB, so that a
//     host keeping hundreds of sessions spends a few megabytes on them).
// After the benchmark the program prints one line per goal: the goal, the figure, met or not.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "bench/support/CountingAllocator.h"
#include "core/client/MoxellClient.h"
#include "core/config/InMemoryConfigStore.h"
#include "core/session/DeviceSessionInternals.h"
#include "platform/async/BlockOn.h"
#include "platform/async/Runtime.h"
#include "platform/async/TaskHandle.h"
#include "sim/HeadsetModel.h"
#include "sim/SimulatedTransport.h"

namespace {

using namespace moxell;

constexpr int kHeadsets = 100;
constexpr double kBringUpGoalUs = 1000.0;
constexpr double kIdleSessionGoalBytes = 64.0 * 1024.0;

using SessionResult = Result<std::shared_ptr<DeviceSession>>;

// Simulated headsets of every revision in turn, and a client over them, on the shared runtime.
struct Room {
  Room() {
    const auto revisions = DeviceHardware::allCases();
    for (int i = 0; i < kHeadsets; ++i) {
      const DeviceHardware hw = revisions[static_cast<std::size_t>(i) % revisions.size()];
      headsets.push_back(transport->addHeadset(sim::HeadsetModel::create(hw, i + 1)));
    }
  }

  // Connects every headset at once; aborts on a failed bring-up.
  std::vector<std::shared_ptr<DeviceSession>> connectAll() {
    std::vector<async::TaskHandle<SessionResult>> connects;
    connects.reserve(headsets.size());
    for (const auto& h : headsets) {
      const DiscoveredDevice device(DeviceId(h->identifier()), h->advertisedName(), h->model(),
                                    h->rssi());
      connects.push_back(async::spawn(client->connect(device)));
    }
    std::vector<std::shared_ptr<DeviceSession>> sessions;
    for (const auto& c : connects) {
      SessionResult r = c.wait();
      if (!r) {
        std::fprintf(stderr, "bring-up failed: %s\n", r.error().what());
        std::abort();
      }
      sessions.push_back(*r);
    }
    return sessions;
  }

  std::shared_ptr<sim::SimulatedTransport> transport =
      sim::SimulatedTransport::create(async::Runtime::shared());
  std::shared_ptr<MoxellClient> client =
      MoxellClient::create(transport, std::make_shared<InMemoryConfigStore>());
  std::vector<std::shared_ptr<sim::HeadsetModel>> headsets;
};

double g_bringUpUs = 0;  // wall time per bring-up of the last benchmark run

void BM_BringUp100AtOnce(benchmark::State& state) {
  double totalNs = 0;
  std::int64_t batches = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Room room;
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<DeviceSession>> sessions = room.connectAll();
    const auto end = std::chrono::steady_clock::now();
    state.PauseTiming();
    totalNs += static_cast<double>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
    ++batches;
    async::blockOn(room.client->disconnectAll());
    state.ResumeTiming();
  }
  g_bringUpUs = totalNs / static_cast<double>(batches) / kHeadsets / 1000.0;
  state.counters["us_per_bringup"] = g_bringUpUs;
}
BENCHMARK(BM_BringUp100AtOnce)->Unit(benchmark::kMillisecond)->UseRealTime();

// Bytes held per idle session: the allocator's live bytes with 100 idle sessions, less those
// before connecting, once every bring-up task has ended and only the watchers remain.
double idleSessionBytes() {
  Room room;
  async::Runtime& runtime = async::Runtime::shared();
  // Let the client's Bluetooth-state task settle before the baseline.
  while (room.client->bluetoothState()->value() != true) std::this_thread::yield();
  const std::size_t tasksBefore = runtime.liveTaskCount();
  const std::int64_t before = bench::liveBytes();

  std::vector<std::shared_ptr<DeviceSession>> sessions = room.connectAll();
  std::size_t watchers = 0;
  for (const auto& s : sessions) watchers += DeviceSessionInternals::watcherCount(*s);
  while (runtime.liveTaskCount() != tasksBefore + watchers) std::this_thread::yield();
  const std::int64_t after = bench::liveBytes();

  const double perSession = static_cast<double>(after - before) / kHeadsets;
  async::blockOn(room.client->disconnectAll());
  return perSession;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const double bytes = idleSessionBytes();
  std::printf("goal: bring-up of %d headsets at once under %.0f us each: %.1f us per bring-up: %s\n",
              kHeadsets, kBringUpGoalUs, g_bringUpUs, g_bringUpUs < kBringUpGoalUs ? "met" : "not met");
  std::printf("goal: an idle session holds under %.0f bytes: %.0f bytes per session: %s\n",
              kIdleSessionGoalBytes, bytes, bytes < kIdleSessionGoalBytes ? "met" : "not met");
  return 0;
}
