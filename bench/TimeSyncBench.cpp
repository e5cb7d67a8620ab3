// Accuracy and cost of the time synchronisation (TimeSync) against a simulated headset.
//
// Accuracy: a headset whose clock drifts against the host's and wraps its 32-bit value during
// the run, a sample counter that wraps too, stream packets of 10 frames, time-sync pings on the
// session's schedule, and a link with seeded asymmetric jitter (sim/LinkJitter.h: 250 us fixed,
// a wait for the connection event uniform over [0, jitter), and on the way back an exponential
// tail of mean jitter / 4 plus a retransmission in 2 % of the cases). Each run lasts 60 s of
// simulated time from stream start. Every sample is mapped to a host time when its packet
// arrives, with the TimeSync as it stands then (hostNsForSample of the sample's position), from
// the moment the mapping first answers; the error is |mapped - true host time of the sample|.
// Next to it stands the estimate a host would otherwise use: the packet's receive time, spread
// back over its frames at the nominal rate. The table pools 100 seeds per scenario (with only a
// few seeds the 99th percentile is left to chance: groups of five seeds range from about 0.6 to
// 1.1 ms at 20 ppm and 5 ms) and gives the percentiles over the whole run, the worst seed's 99th percentile, and the 99th percentile of
// the samples taken from 20 s on (the window then spans enough time for a skew; before, the
// line has no slope and the first seconds rest on a handful of pings). The goal line checks
// 20 ppm drift with 5 ms jitter over the whole run: 99th percentile below 1 ms and at least
// 5 times smaller than the naive estimate's.
//
// Cost: one ingest into a full window (2048 pings over exactly 120 s, so 25 buckets, and a full
// sample model), set against the 200 ms between two pings at the steady rate (goal: below
// 1/1000 of it). The measured loop also builds each timed read (a 20-byte vector), so the figure
// slightly overstates the ingest alone.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <vector>

#include <unistd.h>

#include "core/support/TimedRead.h"
#include "core/timesync/TimeSync.h"
#include "sim/HeadsetClock.h"
#include "sim/LinkJitter.h"
#include "sim/PingSchedule.h"
#include "sim/SeededRandom.h"

namespace {

using namespace moxell;

constexpr double kWrapUs = 4294967296.0;
constexpr double kHostStartUs = 5'000'000'000;
constexpr double kRunUs = 60'000'000;
constexpr std::int64_t kFramesPerPacket = 10;
constexpr int kSeeds = 100;
constexpr double kFixedLinkUs = 250;

std::uint64_t toNs(double us) { return static_cast<std::uint64_t>(std::llround(us * 1000)); }

struct Scenario {
  double driftPpm;
  double jitterUs;
  double rateHz;
};

struct Errors {
  std::vector<double> mappedUs;
  std::vector<double> naiveUs;
  // The mapped errors of samples taken from 20 s after stream start on, when the window spans
  // enough time for a skew.
  std::vector<double> steadyMappedUs;
};

constexpr double kSteadyAfterUs = 20'000'000;

// The headset clock wraps 20 s into the run, the sample counter 10 s after stream start; odd
// seeds run fast, even seeds slow.
sim::HeadsetClock headsetFor(const Scenario& s, std::uint64_t seed) {
  const double skew = (seed % 2 == 1 ? 1 : -1) * s.driftPpm * 1e-6;
  const double deviceAtStart = 3 * kWrapUs - 20'000'000;
  const double startUs = deviceAtStart - (1 + skew) * kHostStartUs;
  const auto firstCounter = static_cast<std::uint32_t>(kWrapUs - 10 * s.rateHz);
  return sim::HeadsetClock(startUs, skew, s.rateHz, deviceAtStart, firstCounter);
}

void simulate(const Scenario& s, std::uint64_t seed, Errors& out) {
  const sim::HeadsetClock clock = headsetFor(s, seed);
  sim::SeededRandom pingRandom(seed * 2 + 1);
  sim::SeededRandom packetRandom(seed * 2 + 2);
  sim::LinkJitter pingLink(pingRandom, kFixedLinkUs, s.jitterUs);
  sim::LinkJitter packetLink(packetRandom, kFixedLinkUs, s.jitterUs);
  sim::PingSchedule schedule(pingRandom);

  TimeSync sync;
  sync.beginStream(s.rateHz);
  const double endUs = kHostStartUs + kRunUs;
  const double counterBase = static_cast<double>(clock.firstCounter());

  // The next ping in flight and the next packet in flight, each with its arrival at the host.
  double pingSent = kHostStartUs + 100'000;
  double pingArrival = pingSent + pingLink.uplinkUs();
  double pingReceived = pingArrival + pingLink.downlinkUs();
  std::uint8_t seq = 0;
  std::int64_t packetLast = kFramesPerPacket - 1;
  double packetReceived = clock.sampleHostUs(packetLast) + packetLink.downlinkUs();

  while (std::min(pingReceived, packetReceived) < endUs) {
    if (pingReceived <= packetReceived) {
      sync.ingest(TimedRead(clock.replyAt(pingArrival, seq++, 4, true), toNs(pingSent),
                            toNs(pingReceived)));
      pingSent = pingReceived + static_cast<double>(schedule.nextPauseMs()) * 1000;
      pingArrival = pingSent + pingLink.uplinkUs();
      pingReceived = pingArrival + pingLink.downlinkUs();
      continue;
    }
    {
      std::lock_guard guard(sync.lock());
      for (std::int64_t j = packetLast - kFramesPerPacket + 1; j <= packetLast; ++j) {
        const std::optional<std::uint64_t> mappedNs =
            sync.hostNsForSample(counterBase + static_cast<double>(j));
        if (!mappedNs) continue;
        const double trueUs = clock.sampleHostUs(j);
        const double naiveUs =
            packetReceived - static_cast<double>(packetLast - j) * 1e6 / s.rateHz;
        const double errorUs = std::fabs(static_cast<double>(*mappedNs) / 1000 - trueUs);
        out.mappedUs.push_back(errorUs);
        out.naiveUs.push_back(std::fabs(naiveUs - trueUs));
        if (trueUs >= kHostStartUs + kSteadyAfterUs) out.steadyMappedUs.push_back(errorUs);
      }
    }
    packetLast += kFramesPerPacket;
    // The link delivers notifications in order.
    packetReceived =
        std::max(packetReceived, clock.sampleHostUs(packetLast) + packetLink.downlinkUs());
  }
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return NAN;
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
  return values[at];
}

void printAccuracy() {
  std::printf("Time-sync accuracy: |host time of a sample - true host time|, ms; 60 s runs, "
              "%d seeds pooled per row\n",
              kSeeds);
  std::printf("%7s %7s %8s | %8s %8s %12s %10s | %8s %8s | %11s\n", "drift", "jitter", "rate",
              "sync p50", "sync p99", "worst-seed99", "p99 >=20s", "naive50", "naive99",
              "naive/sync99");
  bool goalSeen = false;
  bool goalMet = true;
  for (const double rateHz : {250.0, 2000.0}) {
    for (const double driftPpm : {20.0, 200.0}) {
      for (const double jitterUs : {1000.0, 2000.0, 5000.0, 10000.0}) {
        const Scenario s{driftPpm, jitterUs, rateHz};
        Errors pooled;
        double worstSeedP99 = 0;
        for (std::uint64_t seed = 1; seed <= kSeeds; ++seed) {
          Errors one;
          simulate(s, seed, one);
          worstSeedP99 = std::max(worstSeedP99, percentile(one.mappedUs, 0.99));
          pooled.mappedUs.insert(pooled.mappedUs.end(), one.mappedUs.begin(), one.mappedUs.end());
          pooled.naiveUs.insert(pooled.naiveUs.end(), one.naiveUs.begin(), one.naiveUs.end());
          pooled.steadyMappedUs.insert(pooled.steadyMappedUs.end(), one.steadyMappedUs.begin(),
                                       one.steadyMappedUs.end());
        }
        const double p50 = percentile(pooled.mappedUs, 0.5);
        const double p99 = percentile(pooled.mappedUs, 0.99);
        const double naive50 = percentile(pooled.naiveUs, 0.5);
        const double naive99 = percentile(pooled.naiveUs, 0.99);
        const double steady99 = percentile(pooled.steadyMappedUs, 0.99);
        std::printf("%4.0fppm %5.0fms %6.0fHz | %8.3f %8.3f %12.3f %10.3f | %8.3f %8.3f | %10.1fx\n",
                    driftPpm, jitterUs / 1000, rateHz, p50 / 1000, p99 / 1000,
                    worstSeedP99 / 1000, steady99 / 1000, naive50 / 1000, naive99 / 1000,
                    naive99 / p99);
        if (driftPpm == 20.0 && jitterUs == 5000.0) {
          goalSeen = true;
          const bool met = p99 < 1000 && naive99 / p99 >= 5;
          goalMet = goalMet && met;
          std::printf("  goal at 20 ppm, 5 ms, %.0f Hz: p99 %.3f ms (< 1 ms) and %.1fx the naive "
                      "estimate (>= 5x): %s\n",
                      rateHz, p99 / 1000, naive99 / p99, met ? "met" : "NOT met");
        }
      }
    }
  }
  std::printf("accuracy goal: %s\n\n", goalSeen && goalMet ? "met" : "NOT met");
  std::fflush(stdout);
}

// Ping i of an endless run sent every 58.6 ms: the send times of any 2048 consecutive pings span
// exactly 120 s, so a full window always holds 2048 pings in 25 buckets.
constexpr std::int64_t kWindowIntervals = 2047;
constexpr std::int64_t kWindowSpanUs = 120'000'000;
std::int64_t steadySentUs(std::int64_t i) {
  const std::int64_t base = kWindowSpanUs / kWindowIntervals;
  const std::int64_t extra = kWindowSpanUs % kWindowIntervals;
  const std::int64_t periods = i / kWindowIntervals;
  const std::int64_t rest = i % kWindowIntervals;
  return 1'000'000'000 + periods * kWindowSpanUs + rest * base + std::min(rest, extra);
}

TimedRead steadyRead(const sim::HeadsetClock& clock, std::int64_t i, sim::SeededRandom& random) {
  const auto sent = static_cast<double>(steadySentUs(i));
  const double arrival = sent + 250 + 5000 * random.uniform();
  const double received = arrival + 250 + 5000 * random.uniform();
  return TimedRead(clock.replyAt(arrival, static_cast<std::uint8_t>(i), 1, true), toNs(sent),
                   toNs(received));
}

void BM_IngestFullWindow(benchmark::State& state) {
  const sim::HeadsetClock clock(7'000'000, 20e-6, 250, 7'000'000, 0);
  sim::SeededRandom random(11);
  TimeSync sync;
  sync.beginStream(250);
  std::int64_t i = 0;
  for (; i < 2 * 2048; ++i) sync.ingest(steadyRead(clock, i, random));
  {
    std::lock_guard guard(sync.lock());
    const std::vector<Ping>& pings = sync.clockFit().pings;
    const std::int64_t span = pings.back().sent() - pings.front().sent();
    state.counters["pings"] = static_cast<double>(pings.size());
    state.counters["buckets"] = static_cast<double>(span / 5'000'000 + 1);
    state.counters["points"] = static_cast<double>(sync.sampleFit().points.size());
    if (pings.size() != 2048 || span / 5'000'000 + 1 != 25) {
      state.SkipWithError("the window is not full");
      return;
    }
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(sync.ingest(steadyRead(clock, i++, random)));
  }
}
BENCHMARK(BM_IngestFullWindow);

void BM_SampleIndexAtHostUs(benchmark::State& state) {
  const sim::HeadsetClock clock(7'000'000, 20e-6, 250, 7'000'000, 0);
  sim::SeededRandom random(12);
  TimeSync sync;
  sync.beginStream(250);
  for (std::int64_t i = 0; i < 2048; ++i) sync.ingest(steadyRead(clock, i, random));
  std::lock_guard guard(sync.lock());
  std::int64_t t = sync.clockFit().pings.back().received() - 60'000'000;
  for (auto _ : state) benchmark::DoNotOptimize(sync.sampleIndexAtHostUs(t++));
}
BENCHMARK(BM_SampleIndexAtHostUs);

void BM_HostNsForSample(benchmark::State& state) {
  const sim::HeadsetClock clock(7'000'000, 20e-6, 250, 7'000'000, 0);
  sim::SeededRandom random(13);
  TimeSync sync;
  sync.beginStream(250);
  for (std::int64_t i = 0; i < 2048; ++i) sync.ingest(steadyRead(clock, i, random));
  std::lock_guard guard(sync.lock());
  double x = sync.sampleFit().refValue - 10'000;
  for (auto _ : state) benchmark::DoNotOptimize(sync.hostNsForSample(x += 0.37));
}
BENCHMARK(BM_HostNsForSample);

// The console table, then the ingest cost against the steady ping interval.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0 ||
          run.benchmark_name().find("BM_IngestFullWindow") == std::string::npos) {
        continue;
      }
      const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
      const double interval = 0.2;
      std::printf("ingest with a full window (2048 pings, 25 buckets): %.1f us = 1/%.0f of the "
                  "200 ms steady ping interval (goal: below 1/1000): %s\n",
                  seconds * 1e6, interval / seconds, seconds < interval / 1000 ? "met" : "NOT met");
    }
    std::fflush(stdout);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  printAccuracy();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
