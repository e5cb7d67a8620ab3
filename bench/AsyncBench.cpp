// Costs of the concurrency layer on the shared (thread-pool) runtime, each beside a baseline of
// two plain threads sharing a std::mutex + std::condition_variable queue:
//   - spawning a task and awaiting its end (baseline: handing a job to a worker thread and
//     waiting for it to be done);
//   - one element handed from a feeding end on a plain thread to a consumer task waiting in
//     next() on a runtime thread: median and 99th-percentile latency;
//   - elements per second through such a stream.
// After the benchmarks the program prints the ratios layer / baseline (goal: at most 2).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/AsyncStream.h"
#include "platform/async/BlockOn.h"
#include "platform/async/Runtime.h"
#include "platform/async/TaskHandle.h"

namespace {

using moxell::async::AsyncStream;
using moxell::async::Runtime;
using moxell::async::Task;
using moxell::async::TaskHandle;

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

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto ratio = [](const char* a, const char* b) {
    auto ia = gResults.find(a);
    auto ib = gResults.find(b);
    return ia != gResults.end() && ib != gResults.end() && ib->second > 0 ? ia->second / ib->second : 0.0;
  };
  std::printf("\nlayer / baseline (goal <= 2):\n");
  std::printf("  hand-over latency  median  %.2f   (%.0f ns vs %.0f ns)\n", ratio("stream.p50", "cv.p50"),
              gResults["stream.p50"], gResults["cv.p50"]);
  std::printf("  hand-over latency  p99     %.2f   (%.0f ns vs %.0f ns)\n", ratio("stream.p99", "cv.p99"),
              gResults["stream.p99"], gResults["cv.p99"]);
  std::printf("  throughput (baseline / layer) %.2f   (%.3g vs %.3g elements/s)\n", ratio("cv.rate", "stream.rate"),
              gResults["stream.rate"], gResults["cv.rate"]);
  return 0;
}
