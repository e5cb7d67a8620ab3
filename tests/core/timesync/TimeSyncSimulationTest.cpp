// TimeSync against a simulated headset: a drifting headset clock that wraps during the run, a
// sample counter that wraps too, and a link with seeded asymmetric jitter, pinged on the
// session's schedule for 60 s of simulated time.

#include "core/timesync/TimeSync.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>

#include "sim/HeadsetClock.h"
#include "sim/LinkJitter.h"
#include "sim/PingSchedule.h"
#include "sim/SeededRandom.h"

namespace moxell {
namespace {

constexpr double kWrapUs = 4294967296.0;
constexpr double kHostStartUs = 5'000'000'000;  // the host has been up for 5000 s
constexpr double kRunUs = 60'000'000;

std::uint64_t toNs(double us) { return static_cast<std::uint64_t>(std::llround(us * 1000)); }

struct Scenario {
  const char* name;
  double skew;
  double rateHz;
  double jitterUs;
  std::uint64_t seed;
};

// Pings the headset from stream start for 60 s; returns the host time of the last reply.
double runPings(TimeSync& sync, const sim::HeadsetClock& clock, const Scenario& s) {
  sim::SeededRandom random(s.seed);
  sim::LinkJitter link(random, 250, s.jitterUs);
  sim::PingSchedule schedule(random);
  sync.beginStream(s.rateHz);
  double sent = kHostStartUs + 100'000;
  double received = sent;
  std::uint8_t seq = 0;
  while (sent < kHostStartUs + kRunUs) {
    const double arrival = sent + link.uplinkUs();
    received = arrival + link.downlinkUs();
    TimedRead read(clock.replyAt(arrival, seq++, 4, true), toNs(sent), toNs(received));
    EXPECT_TRUE(sync.ingest(read));
    sent = received + static_cast<double>(schedule.nextPauseMs()) * 1000;
  }
  return received;
}

// The headset clock wraps 20 s into the run; the sample counter 10 s after stream start.
sim::HeadsetClock headsetFor(const Scenario& s) {
  const double deviceAtStart = 3 * kWrapUs - 20'000'000;
  const double startUs = deviceAtStart - (1 + s.skew) * kHostStartUs;
  const auto firstCounter = static_cast<std::uint32_t>(kWrapUs - 10 * s.rateHz);
  return sim::HeadsetClock(startUs, s.skew, s.rateHz, deviceAtStart, firstCounter);
}

constexpr Scenario kScenarios[] = {
    {"kFast250Hz", 200e-6, 250, 5000, 1},
    {"kSlow250Hz", -200e-6, 250, 5000, 2},
    {"kFast2000Hz", 200e-6, 2000, 2000, 3},
    {"kSlow2000Hz", -200e-6, 2000, 5000, 4},
    {"kSlow2000HzOtherSeed", -200e-6, 2000, 2000, 5},
};

TEST(TimeSyncSimulationTest, FitsSkewAndConvertsBothWays) {
  for (const Scenario& s : kScenarios) {
    SCOPED_TRACE(s.name);
    const sim::HeadsetClock clock = headsetFor(s);
    ASSERT_GT(std::fmod(clock.deviceUsAt(kHostStartUs), kWrapUs),
              std::fmod(clock.deviceUsAt(kHostStartUs + kRunUs), kWrapUs));
    TimeSync sync;
    const double lastReplyUs = runPings(sync, clock, s);

    std::lock_guard guard(sync.lock());
    EXPECT_NEAR(sync.clockFit().skew, s.skew, 1e-5);
    ASSERT_GT(sync.sampleFit().points.size(), 100u);
    EXPECT_EQ(sync.sampleFit().points.back().sample() >> 32, 1) << "counter unwrapped past 2^32";

    // Host times from a minute before the last reply to just under 5 s after it, 7 ms apart.
    const std::int64_t newest = sync.clockFit().pings.back().received();
    int checked = 0;
    for (std::int64_t t = newest - 60'000'000; t <= newest + 4'999'999; t += 7'001) {
      const std::optional<double> position = sync.sampleIndexAtHostUs(t);
      ASSERT_TRUE(position.has_value()) << t;
      const std::optional<std::uint64_t> back = sync.hostNsForSample(*position);
      ASSERT_TRUE(back.has_value()) << t;
      ASSERT_LE(std::fabs(static_cast<double>(*back) - static_cast<double>(t) * 1000), 1000) << t;
      ++checked;
    }
    EXPECT_GT(checked, 9000);

    // Mapped sample times against the truth over the last 30 s: the fixed 250 us of the uplink
    // and the fastest pings' share of the jitter remain.
    double worstUs = 0;
    const double counterBase = static_cast<double>(clock.firstCounter());
    for (std::int64_t k = 0;; k += 7) {
      const double trueUs = clock.sampleHostUs(k);
      if (trueUs > lastReplyUs) break;
      if (trueUs < lastReplyUs - 30'000'000) continue;
      const std::optional<std::uint64_t> mappedNs =
          sync.hostNsForSample(counterBase + static_cast<double>(k));
      ASSERT_TRUE(mappedNs.has_value());
      worstUs = std::max(worstUs, std::fabs(static_cast<double>(*mappedNs) / 1000 - trueUs));
    }
    EXPECT_LT(worstUs, 1000);
  }
}

}  // namespace
}  // namespace moxell
