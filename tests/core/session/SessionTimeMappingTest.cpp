#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/config/InMemoryConfigStore.h"
#include "core/session/DeviceSessionInternals.h"
#include "platform/async/BlockOn.h"
#include "platform/async/SimulatedRuntime.h"
#include "sim/HeadsetClock.h"
#include "tests/core/session/StreamFixture.h"
#include "tests/core/timesync/TimeSyncFixture.h"

namespace moxell {
namespace {

constexpr std::int64_t kWrap = std::int64_t{1} << 32;

// A running stream whose time synchronisation the test feeds itself: ten replies 100 ms apart
// from a headset whose clock is the host's, without round trip, each carrying a sample taken at
// the reply, 25 samples (100 ms at 250 Hz) after the one before. The last reply, at host time
// kLastUs, carries sample `lastSample`, so the sample position at host time kLastUs + u is
// lastSample + u / 4000.
class SessionTimeMappingTest : public StreamFixture {
 protected:
  static constexpr std::int64_t kLastUs = 20'000'000;

  void SetUp() override { bringUpWithoutTimeSync(DeviceHardware::zentaV3); }

  void feedReplies(std::int64_t lastSample, int count = 10) {
    for (int i = 0; i < count; ++i) {
      const std::int64_t back = count - 1 - i;
      const std::int64_t us = kLastUs - back * 100'000;
      test::Reply reply;
      reply.tNowUs = us;
      reply.seq = i;
      reply.flags = test::kStreamingSample;
      reply.sampleNumber = (lastSample - 25 * back + kWrap) % kWrap;
      reply.sampleAgeUs = 0;
      ASSERT_TRUE(DeviceSessionInternals::timeSync(*session)->ingest(test::readAt(us, us, reply)));
    }
  }
  // Host nanoseconds of host time kLastUs + `us`.
  static std::uint64_t afterLast(std::int64_t us) {
    return static_cast<std::uint64_t>(kLastUs + us) * 1000;
  }
  void openStream() {
    open();
    DeviceSessionInternals::timeSync(*session)->beginStream(250);
  }
};

TEST_F(SessionTimeMappingTest, WithoutARunningStreamNothingIsAnswered) {
  feedReplies(1225);

  EXPECT_EQ(session->sampleIndexAt(afterLast(0)), std::nullopt);
  EXPECT_EQ(session->sampleNearest(afterLast(0)), std::nullopt);
  EXPECT_EQ(session->sampleHostTimeNs(1225), std::nullopt);
  EXPECT_FALSE(session->timeSyncInfo().valid());
}

TEST_F(SessionTimeMappingTest, IndexesAroundASamplesInstant) {
  openStream();
  feedReplies(1225);

  // Positions 1225.2, 1225.7 and 1226.0; the instant of sample 1225 lies at 1225.5.
  EXPECT_EQ(session->sampleIndexAt(afterLast(800)), 1226);
  EXPECT_EQ(session->sampleNearest(afterLast(800)), 1225);
  EXPECT_EQ(session->sampleIndexAt(afterLast(2800)), 1226);
  EXPECT_EQ(session->sampleNearest(afterLast(2800)), 1225);
  EXPECT_EQ(session->sampleIndexAt(afterLast(4000)), 1227);
  EXPECT_EQ(session->sampleNearest(afterLast(4000)), 1226);
  // Far before the window: never negative.
  EXPECT_EQ(session->sampleIndexAt(afterLast(-19'000'000)), 0);
  EXPECT_EQ(session->sampleNearest(afterLast(-19'000'000)), 0);
}

TEST_F(SessionTimeMappingTest, IndexesWrapWithTheCounter) {
  openStream();
  feedReplies(kWrap - 1);

  // Position 4294967295.4.
  EXPECT_EQ(session->sampleIndexAt(afterLast(1600)), 0);
  EXPECT_EQ(session->sampleNearest(afterLast(1600)), kWrap - 1);
}

TEST_F(SessionTimeMappingTest, ASamplesHostTimeIsItsInstantInAnyCounterPeriod) {
  openStream();
  feedReplies(1225);

  EXPECT_EQ(session->sampleHostTimeNs(1225), afterLast(2000));
  EXPECT_EQ(session->sampleHostTimeNs(1225 + kWrap), afterLast(2000));
  EXPECT_EQ(session->sampleHostTimeNs(1224), afterLast(-2000));
}

TEST_F(SessionTimeMappingTest, InfoIsValidOnlyWhileTheStreamRuns) {
  openStream();
  feedReplies(1225);
  const TimeSyncInfo running = session->timeSyncInfo();

  stopListening();
  const TimeSyncInfo after = session->timeSyncInfo();

  EXPECT_TRUE(running.supported());
  EXPECT_EQ(running.pings(), 10);
  EXPECT_TRUE(running.valid());
  EXPECT_FALSE(after.valid());
  EXPECT_EQ(after.pings(), 10);
  // Without the time-sync characteristic the stream's end leaves the sample model alone.
  EXPECT_EQ(test::samplesOf(*DeviceSessionInternals::timeSync(*session)).points.size(), 10u);
}

TEST_F(SessionTimeMappingTest, TooFewRepliesLeaveOnlyTheStreamClock) {
  openStream();
  send(streamPacket(session->currentConfig(), DeviceHardware::zentaV3, 499));
  const std::uint64_t mark = runtime.nowNs();
  feedReplies(1225, 4);

  EXPECT_EQ(session->sampleIndexAt(mark + 10'000'000), 500 + 3);  // 2.5 rounds away from 0
  EXPECT_EQ(session->sampleNearest(mark + 10'000'000), std::nullopt);
  EXPECT_FALSE(session->timeSyncInfo().valid());
}

TEST_F(SessionTimeMappingTest, AnImpedanceStreamAnswersFromTheStreamClockAlone) {
  const DeviceConfig d = session->currentConfig();
  const DeviceConfig measuring(d.model(), d.channels(), d.gain(), d.bias(), d.active(), d.srate(),
                               ImpedanceMode::hz7_8);
  ASSERT_TRUE(run(session->configure(measuring)).has_value());
  openStream();
  feedReplies(1225);
  const std::uint64_t start = runtime.nowNs();

  // The stream clock: sample 0 at the start, 250 samples a second in a 7.8 Hz measurement.
  EXPECT_EQ(session->sampleIndexAt(start + 1'000'000'000), 250);
  EXPECT_EQ(session->sampleNearest(afterLast(800)), std::nullopt);
  EXPECT_EQ(session->sampleHostTimeNs(1225), std::nullopt);
  EXPECT_FALSE(session->timeSyncInfo().valid());
}

// The whole path: a headset at 20 ppm whose clock and counter wrap during the run, 5 ms of link
// jitter on every read and packet (250 us fixed), streamed for 60 s with the session's own pings.
// At every chunk the consumer asks the session for the host time of the chunk's last sample, as a
// host would; the answers are compared with the instant at which the headset took the sample.
// The time-sync benchmark measures the model alone in this set-up (100 seeds pooled): p50
// 0.30 ms, p99 0.92 ms, the worst seed's p99 2.06 ms, and p99 0.72 ms from 20 s on. Eight seeds
// pooled through the whole path stay within the model's pooled figures with the margin a
// group of a few seeds needs (groups of five range from 0.6 to 1.1 ms in the benchmark).
struct Mapped {
  std::int64_t index;
  std::uint64_t hostNs;
  std::uint64_t arrivalNs;
};

async::Task<void> mapEveryChunk(async::AsyncThrowingStream<EegChunk> chunks,
                                std::shared_ptr<DeviceSession> session,
                                std::shared_ptr<std::vector<Mapped>> mapped) {
  while (std::optional<EegChunk> chunk = co_await chunks.next()) {
    const std::int64_t last = chunk->firstSampleIndex() + chunk->sampleCount() - 1;
    if (const std::optional<std::uint64_t> ns = session->sampleHostTimeNs(last)) {
      mapped->push_back({last & 0xFFFF'FFFF, *ns, chunk->hostTimeNs()});
    }
  }
}

struct TimedRun {
  std::vector<double> errorsUs;
  std::vector<double> steadyErrorsUs;  // samples from 20 s after the start on
  bool capturedEveryPacket = false;
  bool pingsStopped = false;
  bool sampleModelReset = false;
  TimeSyncInfo info{false, 0, 0, 0, 0, false};
  std::int64_t deviceSrate = 0;
};

TimedRun streamOneMinute(std::uint64_t seed) {
  async::SimulatedRuntime runtime(seed);
  auto headset = sim::HeadsetModel::create(sim::HeadsetSettings::defaults(DeviceHardware::zentaV3));
  headset->setClock(static_cast<double>(kWrap) - 30e6, 20);
  constexpr std::uint32_t kFirst = 0xFFFF'FFFFu - 5000;
  headset->setFirstSampleNumber(kFirst);
  headset->setFramesPerPacket(10);
  headset->setLinkJitter(sim::HeadsetModel::LinkJitterSettings{250, 5000, seed});
  headset->setRecordsSentPackets(true);
  auto connection = sim::SimulatedConnection::create(headset, runtime);
  auto session = DeviceSession::create(connection->id(), headset->advertisedName(),
                                       headset->model(), connection,
                                       std::make_shared<InMemoryConfigStore>(),
                                       DeviceSession::defaultHostClock());
  EXPECT_TRUE(async::blockOn(runtime, session->initialize()).has_value());
  auto lines = std::make_shared<std::vector<std::string>>();
  DeviceSession::setRawPacketCapture(std::make_shared<const RawPacketCallback>(
      [lines](std::string_view line) { lines->emplace_back(line); }));

  auto mapped = std::make_shared<std::vector<Mapped>>();
  async::TaskHandle<void> consumer =
      async::spawn(mapEveryChunk(session->stream(OutputMode::normal, false), session, mapped));
  runtime.runUntilIdle();
  const std::uint64_t startNs = runtime.nowNs();
  runtime.advanceBy(60'000'000'000);
  TimedRun r;
  r.info = session->timeSyncInfo();
  r.deviceSrate = session->currentConfig().deviceSrate();
  consumer.cancel();
  runtime.runUntilIdle();
  DeviceSession::setRawPacketCapture(nullptr);
  // The stream's end stopped the pings and reset the sample model.
  const std::size_t reads = connection->log().entries().size();
  runtime.advanceBy(1'000'000'000);
  r.pingsStopped = connection->log().entries().size() == reads;
  r.sampleModelReset = test::samplesOf(*DeviceSessionInternals::timeSync(*session)).points.empty();

  const sim::HeadsetClock truth = *headset->streamClock();
  for (const Mapped& m : *mapped) {
    const std::int64_t s = (m.index - kFirst + kWrap) % kWrap;
    // A sample's instant lies half a sample period after the headset took it.
    const double instantUs = (truth.sampleHostUs(s) + truth.sampleHostUs(s + 1)) / 2;
    const double errorUs = std::abs(static_cast<double>(m.hostNs) / 1000 - instantUs);
    r.errorsUs.push_back(errorUs);
    if (m.arrivalNs >= startNs + 20'000'000'000) r.steadyErrorsUs.push_back(errorUs);
  }

  // The capture holds every packet the headset sent, byte for byte, in order.
  const std::vector<Bytes> sent = headset->sentPackets();
  r.capturedEveryPacket = lines->size() == sent.size() && !sent.empty();
  for (std::size_t i = 0; r.capturedEveryPacket && i < sent.size(); ++i) {
    const std::string& line = (*lines)[i];
    std::string want = "pkt=";
    for (std::uint8_t b : sent[i]) {
      constexpr char kDigits[] = "0123456789abcdef";
      want += kDigits[b >> 4];
      want += kDigits[b & 0xF];
    }
    r.capturedEveryPacket = line.ends_with(want) && line.find("pkt=") + want.size() == line.size();
  }
  return r;
}

double percentile(std::vector<double> v, int p) {
  std::sort(v.begin(), v.end());
  return v[v.size() * static_cast<std::size_t>(p) / 100];
}

TEST(SessionStreamTimeTest, HostTimesOfOneMinuteStreamsMatchTheHeadsetsSampleTimes) {
  std::vector<double> errorsUs;
  std::vector<double> steadyUs;
  for (std::uint64_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const TimedRun r = streamOneMinute(seed);
    EXPECT_GT(r.errorsUs.size(), 1400u);
    EXPECT_TRUE(r.capturedEveryPacket);
    EXPECT_TRUE(r.pingsStopped);
    EXPECT_TRUE(r.sampleModelReset);
    EXPECT_TRUE(r.info.valid());
    // Samples per second of the headset's own clock.
    const auto rate = static_cast<double>(r.deviceSrate);
    EXPECT_NEAR(r.info.sampleRateHz(), rate, rate * 1e-6);
    errorsUs.insert(errorsUs.end(), r.errorsUs.begin(), r.errorsUs.end());
    steadyUs.insert(steadyUs.end(), r.steadyErrorsUs.begin(), r.steadyErrorsUs.end());
  }
  const double p50 = percentile(errorsUs, 50);
  const double p99 = percentile(errorsUs, 99);
  const double steady99 = percentile(steadyUs, 99);
  // Measured: p50 257 us, p99 957 us, p99 from 20 s on 428 us.
  EXPECT_LT(p50, 400.0);
  EXPECT_LT(p99, 1100.0);
  EXPECT_LT(steady99, 1000.0);
}

}  // namespace
}  // namespace moxell
