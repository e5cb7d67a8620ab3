// Firmware updates through brought-up sessions on the shared (thread-pool) runtime and the real
// clock, to simulated headsets that accept them, over simulated links whose every operation is
// acknowledged after 7.5 ms (the shortest BLE connection interval), MTU 247 (chunks of 244
// bytes). The transfer time is what a consumer of the progress stream sees, from
// transferring(0, N) to transferring(N, N):
//   - one 50 kB image: the transfer time as a ratio to the protocol's floor, chunks x (10 ms
//     pause + one acknowledged write) (goal: within 10 % of the floor, so the kit adds nothing
//     a user would notice to the radio's own time);
//   - ten 50 kB images at once (2050 chunks, so 2050 watchdogs asleep together at the end): the
//     slowest transfer's ratio to the floor (goal: within 10 %); what the sleeping watchdogs
//     cost, to show that they are timers, not threads: the process's threads (goal: not one
//     more than before), the heap each holds, counted by this program's global allocator (goal:
//     under 1 KiB), and the processor time spent while all of them sleep and none has yet run
//     out (goal: under 1 ms per second). A note gives the processor time of each watchdog's
//     wake-up at its end, the one moment it runs.
// After the benchmark the program prints one line per goal: the goal, the figure, met or not.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include "bench/support/CountingAllocator.h"
#include "core/config/InMemoryConfigStore.h"
#include "core/session/DeviceSession.h"
#include "core/session/FirmwareImageTransfer.h"
#include "core/support/Error.h"
#include "platform/async/AsyncThrowingStream.h"
#include "platform/async/BlockOn.h"
#include "platform/async/Runtime.h"
#include "platform/async/TaskHandle.h"
#include "sim/HeadsetModel.h"
#include "sim/SimulatedConnection.h"

namespace {

using namespace moxell;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kImageBytes = 50'000;
constexpr std::int64_t kMtu = 247;
constexpr std::uint64_t kWriteNs = 7'500'000;
constexpr int kAtOnce = 10;
constexpr double kRatioGoal = 1.10;
constexpr double kWatchdogBytesGoal = 1024.0;
constexpr double kSleepCpuGoalMsPerS = 1.0;

const std::int64_t kChunkSize = DeviceSession::firmwareChunkSize(kMtu);
const std::int64_t kChunks = (static_cast<std::int64_t>(kImageBytes) + kChunkSize - 1) / kChunkSize;
const double kFloorS =
    static_cast<double>(kChunks) * static_cast<double>(kFirmwareChunkPauseNs + kWriteNs) * 1e-9;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The process's thread count, from /proc/self/status.
int threadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// A brought-up session of a simulated headset behind a link whose operations are acknowledged
// after 7.5 ms; aborts on a failed bring-up.
std::shared_ptr<DeviceSession> slowSession(int index) {
  auto headset = sim::HeadsetModel::create(DeviceHardware::vario, index);
  auto connection = sim::SimulatedConnection::create(headset, async::Runtime::shared());
  connection->setAnswerDelayNs(kWriteNs);
  auto session = DeviceSession::create(connection->id(), headset->advertisedName(),
                                       headset->model(), connection,
                                       std::make_shared<InMemoryConfigStore>(),
                                       DeviceSession::defaultHostClock());
  const Result<void> up = async::blockOn(async::Runtime::shared(), session->initialize());
  if (!up) {
    std::fprintf(stderr, "bring-up failed: %s\n", up.error().what());
    std::abort();
  }
  return session;
}

// Consumes one update's progress; gives the seconds from transferring(0, N) to transferring(N, N).
// Aborts on a failed update.
async::Task<double> timedUpdate(std::shared_ptr<DeviceSession> session) {
  async::AsyncThrowingStream<OtaProgress> progress =
      session->updateFirmware(Bytes(kImageBytes, 0xA5));
  const auto total = static_cast<std::int64_t>(kImageBytes);
  Clock::time_point first{};
  double seconds = 0;
  try {
    while (std::optional<OtaProgress> event = co_await progress.next()) {
      if (*event == OtaProgress::transferring(0, total)) first = Clock::now();
      if (*event == OtaProgress::transferring(total, total)) seconds = secondsSince(first);
    }
  } catch (const Error& e) {
    std::fprintf(stderr, "update failed: %s\n", e.what());
    std::abort();
  }
  co_return seconds;
}

double g_singleRatio = 0;

void BM_Transfer50kB(benchmark::State& state) {
  double worst = 0;
  int index = 0;
  for (auto _ : state) {
    std::shared_ptr<DeviceSession> session = slowSession(++index);
    const double seconds = async::spawn(timedUpdate(session)).wait();
    state.SetIterationTime(seconds);
    worst = std::max(worst, seconds / kFloorS);
  }
  g_singleRatio = worst;
  state.counters["ratio_to_floor"] = worst;
}
BENCHMARK(BM_Transfer50kB)->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);

struct AtScale {
  double worstRatio = 0;
  std::int64_t watchdogs = 0;
  int threadsBefore = 0;
  int threadsAsleep = 0;
  double bytesPerWatchdog = 0;
  double sleepCpuMsPerS = 0;
  double wakeUpCpuUs = 0;
};

// Ten updates at once; then, while their watchdogs sleep out their 20 s, the threads, the heap
// they free at their end and the processor time spent before and during their wake-ups.
AtScale tenAtOnce() {
  async::Runtime& runtime = async::Runtime::shared();
  // Runs first, on an idle runtime: no other watchdog wakes up while this run's are measured.
  std::vector<std::shared_ptr<DeviceSession>> sessions;
  for (int i = 0; i < kAtOnce; ++i) sessions.push_back(slowSession(100 + i));
  const std::size_t tasksBefore = runtime.liveTaskCount();
  AtScale result;
  result.threadsBefore = threadCount();

  // No watchdog runs out before this.
  const Clock::time_point firstWakeUp =
      Clock::now() + std::chrono::nanoseconds(kFirmwareChunkWatchdogNs);
  std::vector<async::TaskHandle<double>> transfers;
  for (const auto& session : sessions) transfers.push_back(async::spawn(timedUpdate(session)));
  for (const auto& t : transfers) result.worstRatio = std::max(result.worstRatio, t.wait() / kFloorS);

  // Once every update's own tasks have ended, the watchdogs are what is left (with the
  // sessions' watchers, counted before).
  while (runtime.liveTaskCount() > tasksBefore + static_cast<std::size_t>(kChunks) * kAtOnce) {
    std::this_thread::yield();
  }
  const std::size_t tasksAsleep = runtime.liveTaskCount();
  result.watchdogs = static_cast<std::int64_t>(tasksAsleep - tasksBefore);
  result.threadsAsleep = threadCount();
  const std::int64_t bytesAsleep = bench::liveBytes();
  const double cpuAsleep = processCpuSeconds();
  const Clock::time_point sleptFrom = Clock::now();

  std::this_thread::sleep_until(firstWakeUp - std::chrono::milliseconds(100));
  const double cpuBeforeWakeUps = processCpuSeconds();
  result.sleepCpuMsPerS = (cpuBeforeWakeUps - cpuAsleep) * 1000.0 / secondsSince(sleptFrom);

  while (runtime.liveTaskCount() > tasksBefore) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  result.wakeUpCpuUs =
      (processCpuSeconds() - cpuBeforeWakeUps) * 1e6 / static_cast<double>(result.watchdogs);
  result.bytesPerWatchdog =
      static_cast<double>(bytesAsleep - bench::liveBytes()) / static_cast<double>(result.watchdogs);
  return result;
}

const char* verdict(bool met) { return met ? "met" : "not met"; }

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const AtScale scale = tenAtOnce();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("goal: a %zu B image in %lld chunks within %.0f %% of the floor (%.3f s): "
              "%.3f x the floor: %s\n",
              kImageBytes, static_cast<long long>(kChunks), (kRatioGoal - 1) * 100, kFloorS,
              g_singleRatio, verdict(g_singleRatio <= kRatioGoal));
  std::printf("goal: %d such images at once, each within %.0f %% of the floor: slowest %.3f x the "
              "floor: %s\n",
              kAtOnce, (kRatioGoal - 1) * 100, scale.worstRatio,
              verdict(scale.worstRatio <= kRatioGoal));
  std::printf("goal: %lld watchdogs asleep at once add no thread: %d threads before, %d while "
              "they sleep: %s\n",
              static_cast<long long>(scale.watchdogs), scale.threadsBefore, scale.threadsAsleep,
              verdict(scale.threadsAsleep <= scale.threadsBefore));
  std::printf("goal: a sleeping chunk watchdog holds under %.0f B (%lld asleep at once): %.0f B "
              "each: %s\n",
              kWatchdogBytesGoal, static_cast<long long>(scale.watchdogs), scale.bytesPerWatchdog,
              verdict(scale.bytesPerWatchdog < kWatchdogBytesGoal));
  std::printf("goal: %lld sleeping watchdogs cost under %.1f ms of processor time per second: "
              "%.3f ms per second: %s\n",
              static_cast<long long>(scale.watchdogs), kSleepCpuGoalMsPerS, scale.sleepCpuMsPerS,
              verdict(scale.sleepCpuMsPerS < kSleepCpuGoalMsPerS));
  std::printf("note: processor time per watchdog wake-up at the end of its 20 s: %.0f us\n",
              scale.wakeUpCpuUs);
  return 0;
}
