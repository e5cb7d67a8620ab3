// Costs of the concurrency layer on the shared (thread-pool) runtime, each beside a baseline of
// two plain threads sharing a std::mutex + std::condition_variable queue:
//   - spawning a task and awaiting its end (baseline: handing a job to a worker thread and
//     waiting for it to be done);
//   - one element handed from a feeding end on a plain thread to a consumer task waiting in
//     next() on a runtime thread: median and 99th-percentile latency;
//   - elements per second through such a stream;
//   - trivial tasks spawned and awaited per second on pools of 1, 4 and all workers, one at a
//     time from a task and as a burst from a plain thread, the pool sizes taking turns round by
//     round, best round of each, beside a second one-worker pool as a control (goals: all
//     workers at least 0.9 times one worker one at a time, at least as fast as one in a burst);
//   - lateness of sleepers woken by the timer thread, every sleep of five iterations together
//     (goal with 100k sleepers: p99 below 1 ms);
//   - what the pool itself costs while tasks wait, as process processor time: a task sleeping
//     in a 1 ms loop (goal: at most 1 % of a core) and in a 100 us loop (at most 5 %), beside a
//     plain thread sleeping in the same loop; the wake-ups of the other threads while one long
//     job runs with nothing queued (at most 100 a second); idle with consumers waiting on
//     streams (at most 0.1 % of a core).
// After the benchmarks the program prints one line per goal: the goal, the figure, met or not.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/ProcessTimes.h"
#include "platform/async/AsyncStream.h"
#include "platform/async/BlockOn.h"
#include "platform/async/Cancellation.h"
#include "platform/async/Runtime.h"
#include "platform/async/TaskHandle.h"
#include "platform/async/ThreadPoolRuntime.h"

namespace {

using moxell::bench::contextSwitches;
using moxell::bench::processCpuNs;
using moxell::bench::threadCpuNs;

using moxell::async::AsyncStream;
using moxell::async::Runtime;
using moxell::async::Task;
using moxell::async::TaskHandle;
using moxell::async::ThreadPoolRuntime;

std::uint64_t steadyNs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// Results kept for the ratios printed at the end.
std::map<std::string, double> gResults;

struct Percentiles {
  double p50;
  double p99;
};
Percentiles percentiles(std::vector<std::uint64_t> v) {
  std::sort(v.begin(), v.end());
  auto at = [&v](double q) { return static_cast<double>(v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))]); };
  return {at(0.50), at(0.99)};
}

// The baseline queue: a mutex, a condition variable and a deque.
template <class T>
class CvQueue {
 public:
  void push(T v) {
    {
      std::lock_guard lock(m_);
      q_.push_back(std::move(v));
    }
    cv_.notify_one();
  }
  T pop() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [this] { return !q_.empty(); });
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<T> q_;
};

// --- spawn and await ---

Task<int> trivial() { co_return 1; }

void BM_SpawnAndAwait(benchmark::State& state) {
  auto body = [](benchmark::State& state) -> Task<void> {
    for (auto _ : state) {
      TaskHandle<int> h = moxell::async::spawn(trivial());
      int v = co_await h.value();
      benchmark::DoNotOptimize(v);
    }
  };
  moxell::async::blockOn(Runtime::shared(), body(state));
}
BENCHMARK(BM_SpawnAndAwait)->UseRealTime();

void BM_Baseline_JobToWorkerAndWait(benchmark::State& state) {
  CvQueue<int> jobs;
  CvQueue<int> done;
  std::thread worker([&] {
    for (;;) {
      int j = jobs.pop();
      if (j < 0) return;
      done.push(j);
    }
  });
  for (auto _ : state) {
    jobs.push(1);
    benchmark::DoNotOptimize(done.pop());
  }
  jobs.push(-1);
  worker.join();
}
BENCHMARK(BM_Baseline_JobToWorkerAndWait)->UseRealTime();

// --- hand-over latency ---

constexpr int kLatencyRounds = 20000;

void BM_StreamHandOverLatency(benchmark::State& state) {
  std::vector<std::uint64_t> latencies;
  for (auto _ : state) {
    latencies.clear();
    latencies.reserve(kLatencyRounds);
    auto [stream, feeder] = AsyncStream<std::uint64_t>::makeStream();
    std::atomic<int> acked{-1};
    auto consume = [](AsyncStream<std::uint64_t> s, std::vector<std::uint64_t>& out, std::atomic<int>& acked) -> Task<void> {
      int i = 0;
      while (std::optional<std::uint64_t> t0 = co_await s.next()) {
        out.push_back(steadyNs() - *t0);
        acked.store(i++, std::memory_order_release);
      }
    };
    TaskHandle<void> consumer = moxell::async::spawn(Runtime::shared(), consume(std::move(stream), latencies, acked));
    std::thread plain([f = std::move(feeder), &acked] {
      for (int i = 0; i < kLatencyRounds; ++i) {
        f.yield(steadyNs());
        while (acked.load(std::memory_order_acquire) != i) {
        }
      }
    });
    plain.join();
    consumer.wait();
  }
  Percentiles p = percentiles(latencies);
  state.counters["p50_ns"] = p.p50;
  state.counters["p99_ns"] = p.p99;
  gResults["stream.p50"] = p.p50;
  gResults["stream.p99"] = p.p99;
}
BENCHMARK(BM_StreamHandOverLatency)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Baseline_CvQueueHandOverLatency(benchmark::State& state) {
  std::vector<std::uint64_t> latencies;
  for (auto _ : state) {
    latencies.clear();
    latencies.reserve(kLatencyRounds);
    CvQueue<std::uint64_t> q;
    std::atomic<int> acked{-1};
    std::thread consumer([&] {
      for (int i = 0; i < kLatencyRounds; ++i) {
        std::uint64_t t0 = q.pop();
        latencies.push_back(steadyNs() - t0);
        acked.store(i, std::memory_order_release);
      }
    });
    for (int i = 0; i < kLatencyRounds; ++i) {
      q.push(steadyNs());
      while (acked.load(std::memory_order_acquire) != i) {
      }
    }
    consumer.join();
  }
  Percentiles p = percentiles(latencies);
  state.counters["p50_ns"] = p.p50;
  state.counters["p99_ns"] = p.p99;
  gResults["cv.p50"] = p.p50;
  gResults["cv.p99"] = p.p99;
}
BENCHMARK(BM_Baseline_CvQueueHandOverLatency)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// --- throughput ---

constexpr int kElements = 1'000'000;

void BM_StreamThroughput(benchmark::State& state) {
  double best = 0;
  for (auto _ : state) {
    auto [stream, feeder] = AsyncStream<int>::makeStream();
    auto consume = [](AsyncStream<int> s) -> Task<long> {
      long n = 0;
      while (std::optional<int> v = co_await s.next()) n += *v;
      co_return n;
    };
    const std::uint64_t t0 = steadyNs();
    TaskHandle<long> consumer = moxell::async::spawn(Runtime::shared(), consume(std::move(stream)));
    std::thread plain([f = std::move(feeder)] {
      for (int i = 0; i < kElements; ++i) f.yield(1);
    });
    benchmark::DoNotOptimize(consumer.wait());
    const double perSecond = kElements / (static_cast<double>(steadyNs() - t0) / 1e9);
    best = std::max(best, perSecond);
    plain.join();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kElements);
  state.counters["elements_per_s"] = best;
  gResults["stream.rate"] = best;
}
BENCHMARK(BM_StreamThroughput)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Baseline_CvQueueThroughput(benchmark::State& state) {
  double best = 0;
  for (auto _ : state) {
    CvQueue<int> q;
    const std::uint64_t t0 = steadyNs();
    long n = 0;
    std::thread consumer([&] {
      for (;;) {
        int v = q.pop();
        if (v < 0) return;
        n += v;
      }
    });
    for (int i = 0; i < kElements; ++i) q.push(1);
    q.push(-1);
    consumer.join();
    benchmark::DoNotOptimize(n);
    const double perSecond = kElements / (static_cast<double>(steadyNs() - t0) / 1e9);
    best = std::max(best, perSecond);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kElements);
  state.counters["elements_per_s"] = best;
  gResults["cv.rate"] = best;
}
BENCHMARK(BM_Baseline_CvQueueThroughput)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// --- spawn throughput by pool size ---

constexpr int kSpawns = 100'000;

std::size_t allWorkers() { return std::max<std::size_t>(2, std::thread::hardware_concurrency()); }

// The pools compared by the spawn benchmarks, by size, and the name of each figure. Their rounds
// alternate between the pools, so that a change in what the rest of the machine does during the
// run weighs on every pool alike; each figure is the best round of its pool. A second one-worker
// pool is measured as a control: how far two pools of one size differ in the same run is the
// spread within which the figures of two sizes cannot be told apart on this machine.
struct ComparedPool {
  std::size_t size;
  std::string name;
};
std::vector<ComparedPool> comparedPools() {
  return {{1, "1"}, {1, "1.control"}, {4, "4"}, {allWorkers(), std::to_string(allWorkers())}};
}
constexpr int kSpawnRounds = 7;

// Runs `round` on each compared pool kSpawnRounds times, the pools taking turns, and records the
// best rate of each (spawns per second) under gResults["spawn.<form>.<name>"].
template <class Round>
void comparePoolSizes(benchmark::State& state, const std::string& form, Round round) {
  const std::vector<ComparedPool> compared = comparedPools();
  std::vector<std::unique_ptr<ThreadPoolRuntime>> pools;
  for (const ComparedPool& p : compared) pools.push_back(std::make_unique<ThreadPoolRuntime>(p.size));
  std::vector<double> best(pools.size(), 0);
  for (auto _ : state) {
    for (int r = 0; r < kSpawnRounds; ++r) {
      for (std::size_t i = 0; i < pools.size(); ++i) {
        const std::uint64_t t0 = steadyNs();
        round(*pools[i]);
        best[i] = std::max(best[i], kSpawns / (static_cast<double>(steadyNs() - t0) / 1e9));
      }
    }
  }
  for (std::size_t i = 0; i < pools.size(); ++i) {
    state.counters["spawns_per_s_" + compared[i].name] = best[i];
    gResults["spawn." + form + "." + compared[i].name] = best[i];
  }
}

// One task spawns kSpawns trivial tasks one at a time and awaits each before the next: the
// round trip of a spawn through the pool and back to the awaiting task.
void BM_SpawnAndAwaitByPoolSize(benchmark::State& state) {
  comparePoolSizes(state, "serial", [](ThreadPoolRuntime& pool) {
    auto body = []() -> Task<void> {
      for (int i = 0; i < kSpawns; ++i) {
        TaskHandle<int> h = moxell::async::spawn(trivial());
        int v = co_await h.value();
        benchmark::DoNotOptimize(v);
      }
    };
    moxell::async::blockOn(pool, body());
  });
}
BENCHMARK(BM_SpawnAndAwaitByPoolSize)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// One plain thread spawns kSpawns trivial tasks and then waits for each: the rate at which the
// pool takes in, runs and ends tasks fed by one producer.
void BM_SpawnThroughput(benchmark::State& state) {
  std::vector<TaskHandle<int>> handles;
  handles.reserve(kSpawns);
  comparePoolSizes(state, "rate", [&handles](ThreadPoolRuntime& pool) {
    handles.clear();
    for (int i = 0; i < kSpawns; ++i) handles.push_back(moxell::async::spawn(pool, trivial()));
    for (auto& h : handles) benchmark::DoNotOptimize(h.wait());
  });
}
BENCHMARK(BM_SpawnThroughput)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// --- timer lateness ---

constexpr std::uint64_t kSleepSpreadNs = 300'000'000;

// `count` sleepers on a pool of all workers, with deadlines spread evenly over 300 ms (in a
// shuffled order); each records how long after its deadline it ran again. The percentiles are
// those of every sleep of every iteration taken together (each iteration is a fresh set of
// `count` sleepers); the worst iteration's p99 is printed beside them, as the spread of the
// figure on this machine.
void BM_TimerLateness(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint64_t> lateness(count);
  ThreadPoolRuntime pool(allWorkers());
  auto sleeper = [](std::uint64_t ns, std::uint64_t& late) -> Task<void> {
    const std::uint64_t deadline = moxell::async::nowNs() + ns;
    co_await moxell::async::sleepNs(ns);
    late = moxell::async::nowNs() - deadline;
  };
  std::vector<std::uint64_t> delays(count);
  for (std::size_t i = 0; i < count; ++i) delays[i] = kSleepSpreadNs * i / count;
  std::uint64_t lcg = 12345;
  for (std::size_t i = count - 1; i > 0; --i) {
    lcg = lcg * 6364136223846793005ull + 1442695040888963407ull;
    std::swap(delays[i], delays[(lcg >> 33) % (i + 1)]);
  }
  std::vector<std::uint64_t> all;
  double worstP99 = 0;
  std::vector<TaskHandle<void>> handles;
  handles.reserve(count);
  for (auto _ : state) {
    handles.clear();
    for (std::size_t i = 0; i < count; ++i) handles.push_back(moxell::async::spawn(pool, sleeper(delays[i], lateness[i])));
    for (auto& h : handles) h.wait();
    worstP99 = std::max(worstP99, percentiles(lateness).p99);
    all.insert(all.end(), lateness.begin(), lateness.end());
  }
  const Percentiles p = percentiles(std::move(all));
  state.counters["p50_ns"] = p.p50;
  state.counters["p99_ns"] = p.p99;
  state.counters["worst_p99_ns"] = worstP99;
  gResults["timer.p50." + std::to_string(count)] = p.p50;
  gResults["timer.p99." + std::to_string(count)] = p.p99;
  gResults["timer.worst.p99." + std::to_string(count)] = worstP99;
}
BENCHMARK(BM_TimerLateness)->Arg(10'000)->Arg(100'000)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// --- the pool's own cost while tasks wait ---

// One task on the shared runtime sleeping `periodNs` again and again for about a second: the
// process's processor time over the wall time (the task's own work, a loop counter, is next to
// nothing, so this is what the pool's sleeping and waking costs). Beside it, as the floor that
// the machine sets, a plain thread doing the same with clock_nanosleep: one timed sleep and
// wake-up of one thread per round, which no runtime can do with less.
void BM_Baseline_SleepingThreadLoop(benchmark::State& state) {
  const auto periodNs = static_cast<long>(state.range(0));
  const auto rounds = static_cast<int>(1'000'000'000 / periodNs);
  double best = 1e9;
  for (auto _ : state) {
    const std::uint64_t cpu0 = processCpuNs();
    const std::uint64_t wall0 = steadyNs();
    std::thread plain([periodNs, rounds] {
      for (int i = 0; i < rounds; ++i) {
        const timespec period{0, periodNs};
        clock_nanosleep(CLOCK_MONOTONIC, 0, &period, nullptr);
      }
    });
    plain.join();
    best = std::min(best, static_cast<double>(processCpuNs() - cpu0) / static_cast<double>(steadyNs() - wall0));
  }
  state.counters["core_share"] = best;
  gResults["sleep.floor." + std::to_string(periodNs)] = best;
}
BENCHMARK(BM_Baseline_SleepingThreadLoop)->Arg(1'000'000)->Arg(100'000)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SleepingTaskLoop(benchmark::State& state) {
  const auto periodNs = static_cast<std::uint64_t>(state.range(0));
  const auto rounds = static_cast<int>(1'000'000'000 / periodNs);
  auto loop = [](std::uint64_t periodNs, int rounds) -> Task<void> {
    for (int i = 0; i < rounds; ++i) co_await moxell::async::sleepNs(periodNs);
  };
  double best = 1e9;
  double worst = 0;
  for (auto _ : state) {
    const std::uint64_t cpu0 = processCpuNs();
    const std::uint64_t wall0 = steadyNs();
    moxell::async::spawn(Runtime::shared(), loop(periodNs, rounds)).wait();
    const double share = static_cast<double>(processCpuNs() - cpu0) / static_cast<double>(steadyNs() - wall0);
    best = std::min(best, share);
    worst = std::max(worst, share);
  }
  state.counters["core_share"] = best;
  gResults["sleep.share." + std::to_string(periodNs)] = best;
  gResults["sleep.worst." + std::to_string(periodNs)] = worst;
}
BENCHMARK(BM_SleepingTaskLoop)->Arg(1'000'000)->Arg(100'000)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// One job on the shared runtime running for 2 s without suspending and, once it has started, one
// trivial task run and awaited (so that the pool has been busy beside the long job, as in a
// working program), then nothing queued: how often the other threads of the process (the other
// workers, the timer thread) wake meanwhile, and their processor time. The job and the waiting
// main thread count their own switches, which are left out.
void BM_LongJobWakeUps(benchmark::State& state) {
  constexpr std::uint64_t kJobNs = 2'000'000'000;
  struct Own {
    std::atomic<bool> started{false};
    long switches = 0;
    std::uint64_t cpuNs = 0;
  };
  auto job = [](Own& own) -> Task<void> {
    const long switches0 = contextSwitches(RUSAGE_THREAD);
    const std::uint64_t cpu0 = threadCpuNs();
    own.started.store(true);
    const std::uint64_t end = steadyNs() + kJobNs;
    while (steadyNs() < end) {
    }
    own.switches = contextSwitches(RUSAGE_THREAD) - switches0;
    own.cpuNs = threadCpuNs() - cpu0;
    co_return;
  };
  double best = 1e18;
  double worst = 0;
  double bestCpu = 1e18;
  for (auto _ : state) {
    Own own;
    const long main0 = contextSwitches(RUSAGE_THREAD);
    const long all0 = contextSwitches(RUSAGE_SELF);
    const std::uint64_t cpu0 = processCpuNs();
    const std::uint64_t wall0 = steadyNs();
    TaskHandle<void> handle = moxell::async::spawn(Runtime::shared(), job(own));
    while (!own.started.load()) std::this_thread::yield();
    moxell::async::spawn(Runtime::shared(), trivial()).wait();
    handle.wait();
    const double seconds = static_cast<double>(steadyNs() - wall0) / 1e9;
    const long others = contextSwitches(RUSAGE_SELF) - all0 - own.switches - (contextSwitches(RUSAGE_THREAD) - main0);
    best = std::min(best, static_cast<double>(others) / seconds);
    worst = std::max(worst, static_cast<double>(others) / seconds);
    bestCpu = std::min(bestCpu, static_cast<double>(processCpuNs() - cpu0 - own.cpuNs) / 1e9 / seconds);
  }
  state.counters["wakeups_per_s"] = best;
  gResults["longjob.wakeups"] = best;
  gResults["longjob.worst"] = worst;
  gResults["longjob.share"] = bestCpu;
}
BENCHMARK(BM_LongJobWakeUps)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// Idle: 16 consumer tasks waiting on streams nobody feeds, for 2 s: the process's processor
// time over the wall time.
void BM_Idle(benchmark::State& state) {
  auto consume = [](AsyncStream<int> s) -> Task<void> {
    while (std::optional<int> v = co_await s.next()) benchmark::DoNotOptimize(*v);
  };
  double best = 1e9;
  double worst = 0;
  for (auto _ : state) {
    std::vector<moxell::async::StreamFeeder<int>> feeders;
    std::vector<TaskHandle<void>> consumers;
    for (int i = 0; i < 16; ++i) {
      auto [stream, feeder] = AsyncStream<int>::makeStream();
      feeders.push_back(std::move(feeder));
      consumers.push_back(moxell::async::spawn(Runtime::shared(), consume(std::move(stream))));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the consumers are waiting
    const std::uint64_t cpu0 = processCpuNs();
    const std::uint64_t wall0 = steadyNs();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double share = static_cast<double>(processCpuNs() - cpu0) / static_cast<double>(steadyNs() - wall0);
    best = std::min(best, share);
    worst = std::max(worst, share);
    feeders.clear();
    for (auto& c : consumers) c.wait();
  }
  state.counters["core_share"] = best;
  gResults["idle.share"] = best;
  gResults["idle.worst"] = worst;
}
BENCHMARK(BM_Idle)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// --- memory after a peak ---

// The process's resident memory in bytes (/proc/self/statm).
double residentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long pages = 0;
  unsigned long resident = 0;
  const int read = std::fscanf(f, "%lu %lu", &pages, &resident);
  std::fclose(f);
  return read == 2 ? static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) : 0;
}

// A million tasks on the shared runtime sleeping at once (their deadlines spread over 300 ms),
// awaited; then 1 s later, the process's resident memory against what it was before they were
// spawned.
void BM_MemoryAfterAPeak(benchmark::State& state) {
  constexpr std::size_t kTasks = 1'000'000;
  auto sleeper = [](std::uint64_t ns) -> Task<void> { co_await moxell::async::sleepNs(ns); };
  double before = 0;
  double peak = 0;
  double after = 0;
  for (auto _ : state) {
    std::vector<TaskHandle<void>> handles;
    handles.reserve(kTasks);
    before = residentBytes();
    for (std::size_t i = 0; i < kTasks; ++i) {
      handles.push_back(moxell::async::spawn(Runtime::shared(), sleeper(kSleepSpreadNs * (i % 1000) / 1000)));
    }
    peak = residentBytes();
    for (auto& h : handles) h.wait();
    handles.clear();
    handles.shrink_to_fit();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    after = residentBytes();
  }
  state.counters["resident_before_mb"] = before / 1e6;
  state.counters["resident_peak_mb"] = peak / 1e6;
  state.counters["resident_after_mb"] = after / 1e6;
  gResults["memory.before"] = before;
  gResults["memory.peak"] = peak;
  gResults["memory.after"] = after;
}
BENCHMARK(BM_MemoryAfterAPeak)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto figure = [](const std::string& key) {
    auto it = gResults.find(key);
    return it != gResults.end() ? it->second : 0.0;
  };
  auto ratio = [&figure](const char* a, const char* b) {
    const double below = figure(b);
    return below > 0 ? figure(a) / below : 0.0;
  };
  auto verdict = [](bool met) { return met ? "met" : "not met"; };
  // A figure that was not measured (a benchmark filtered out) is 0 and reported as not met.
  std::printf("\ngoals:\n");
  const double medianRatio = ratio("stream.p50", "cv.p50");
  std::printf("  hand-over latency median, layer / baseline <= 2: %.2f (%.0f ns vs %.0f ns)  %s\n", medianRatio,
              figure("stream.p50"), figure("cv.p50"), verdict(medianRatio > 0 && medianRatio <= 2));
  const double p99Ratio = ratio("stream.p99", "cv.p99");
  std::printf("  hand-over latency p99, layer / baseline <= 2: %.2f (%.0f ns vs %.0f ns)  %s\n", p99Ratio,
              figure("stream.p99"), figure("cv.p99"), verdict(p99Ratio > 0 && p99Ratio <= 2));
  const double rateRatio = ratio("cv.rate", "stream.rate");
  std::printf("  stream throughput, baseline / layer <= 2: %.2f (%.3g vs %.3g elements/s)  %s\n", rateRatio,
              figure("stream.rate"), figure("cv.rate"), verdict(rateRatio > 0 && rateRatio <= 2));
  const std::string all = std::to_string(allWorkers());
  for (const char* form : {"serial", "rate"}) {
    const std::string key = std::string("spawn.") + form + ".";
    const bool serial = std::string(form) == "serial";
    // One at a time a spawn and its await run on one worker at any size, so a larger pool can
    // at best equal one worker; two identical one-worker pools lie further apart than equal.
    const double factor = serial ? 0.9 : 1.0;
    const double one = figure(key + "1");
    const double many = figure(key + all);
    const double control = figure(key + "1.control");
    std::printf("  spawn throughput (%s) at %s workers >= %.1f x at 1 worker: %.3g vs %.3g spawns/s, %.2f x "
                "(4 workers: %.3g; a second 1-worker pool: %.3g, %.0f %% apart)  %s\n",
                serial ? "spawn and await one at a time" : "burst of spawns, then waits", all.c_str(), factor,
                many, one, one > 0 ? many / one : 0.0, figure(key + "4"), control,
                100 * std::abs(one - control) / std::max(one, control), verdict(one > 0 && many >= factor * one));
  }
  const double p99 = figure("timer.p99.100000");
  std::printf("  timer lateness p99 with 100k sleepers < 1 ms: %.3f ms (p50 %.3f ms, worst iteration's p99 %.3f ms; "
              "10k sleepers: p50 %.3f ms, p99 %.3f ms)  %s\n",
              p99 / 1e6, figure("timer.p50.100000") / 1e6, figure("timer.worst.p99.100000") / 1e6,
              figure("timer.p50.10000") / 1e6, figure("timer.p99.10000") / 1e6,
              verdict(gResults.contains("timer.p99.100000") && p99 < 1e6));
  for (const auto& [period, bound] : {std::pair{1'000'000, 0.01}, std::pair{100'000, 0.05}}) {
    const std::string key = std::to_string(period);
    const double share = figure("sleep.share." + key);
    std::printf("  a task sleeping in a %d us loop costs <= %.0f %% of a core: %.2f %% (worst run %.2f %%; a plain "
                "thread sleeping in that loop: %.2f %%)  %s\n",
                period / 1000, 100 * bound, 100 * share, 100 * figure("sleep.worst." + key),
                100 * figure("sleep.floor." + key), verdict(gResults.contains("sleep.share." + key) && share <= bound));
  }
  const double wakeUps = figure("longjob.wakeups");
  std::printf("  one long job, empty queue: the other threads wake <= 100 times/s: %.0f /s (worst run %.0f /s; "
              "their processor time %.2f %% of a core)  %s\n",
              wakeUps, figure("longjob.worst"), 100 * figure("longjob.share"),
              verdict(gResults.contains("longjob.wakeups") && wakeUps <= 100));
  const double idle = figure("idle.share");
  std::printf("  idle (16 consumers waiting on streams) <= 0.1 %% of a core: %.3f %% (worst run %.3f %%)  %s\n",
              100 * idle, 100 * figure("idle.worst"), verdict(gResults.contains("idle.share") && idle <= 0.001));
  const double grown = figure("memory.after") - figure("memory.before");
  std::printf("  resident memory 1 s after a peak of a million sleeping tasks <= 64 MB above before: %.0f MB above "
              "(%.0f MB before, %.0f MB at the peak, %.0f MB after)  %s\n",
              grown / 1e6, figure("memory.before") / 1e6, figure("memory.peak") / 1e6, figure("memory.after") / 1e6,
              verdict(gResults.contains("memory.after") && grown <= 64e6));
  return 0;
}
