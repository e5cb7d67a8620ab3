// The sample model of TimeSync, the stream resets, the conversions between host time and sample
// position, and the snapshot.

#include "core/timesync/TimeSync.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include "tests/core/timesync/TimeSyncFixture.h"

namespace moxell {
namespace {

using test::clockOf;
using test::kStreamingSample;
using test::readAt;
using test::Reply;
using test::samplesOf;

// The three rate constants describe one rate: 250 samples per second is 0.00025 samples per
// microsecond, or one sample every 4000 us. Changing one means changing all three, because the
// expected positions divide by kSamplePeriodUs while the models are set up with kRateHz.
constexpr double kRateHz = 250;
constexpr double kNominalPerUs = kRateHz / 1'000'000;
constexpr std::int64_t kSamplePeriodUs = 4000;
// The constant lead makes the host-to-headset line exact, so expected values can be computed by
// hand instead of being read back from the fitted clock.
constexpr std::int64_t kHeadsetAheadUs = 1'000'000;  // device = sent + 1 s on every ping
constexpr std::int64_t kFirstSentUs = 100'000'000;

// `count` pings one second apart from `firstSentUs`, round trip 1 ms, replies without samples.
void addPings(TimeSync& sync, int count, std::int64_t firstSentUs = kFirstSentUs) {
  // The mask keeps the low 32 bits, as the block's time field holds. It changes nothing at the
  // default start (101'000'000) but matters to the test that runs near the end of the host clock.
  // ASSERT_TRUE leaves only this helper on failure, so the calling test goes on with fewer pings.
  for (int i = 0; i < count; ++i) {
    const std::int64_t sent = firstSentUs + i * std::int64_t{1'000'000};
    const Reply reply{.tNowUs = (sent + kHeadsetAheadUs) & 0xFFFFFFFF, .seq = i & 0xFF};
    ASSERT_TRUE(sync.ingest(readAt(sent, sent + 1000, reply)));
  }
}

// Feeds points straight to the model under the object's lock, bypassing the flag, age, round-trip
// and generation checks of ingest. The caller must not already hold the lock.
void addPoints(TimeSync& sync, const std::vector<SamplePoint>& points) {
  std::lock_guard guard(sync.lock());
  for (const SamplePoint& p : points) sync.addSamplePoint(p.device(), p.sample());
}

// Points of an exact 250 Hz line: sample k taken at headset time origin + 4000 k.
std::vector<SamplePoint> onLine(std::int64_t originUs, std::int64_t firstSample,
                                std::int64_t stepSamples, int count) {
  std::vector<SamplePoint> points;
  for (int i = 0; i < count; ++i) {
    // With origin 0, step 250 and count 7 this gives samples 0, 250, ... 1500 at 0, 1, ... 6 s, a
    // span of 6 s from seven points.
    const std::int64_t k = firstSample + i * stepSamples;
    points.emplace_back(originUs + k * kSamplePeriodUs, k);
  }
  return points;
}

// A 250 Hz stream with a fitted line (points over 6 s) and `pings` pings: position p is taken at
// headset time kLineOriginUs + 4000 p.
constexpr std::int64_t kLineOriginUs = kFirstSentUs + kHeadsetAheadUs;
// beginStream comes first because it resets the sample model; points added before it would be
// lost. The pings carry no flags, so they feed the clock only and the seven points are the whole
// sample line.
void mapped(TimeSync& sync, int pings = 5) {
  sync.beginStream(kRateHz);
  addPings(sync, pings);
  addPoints(sync, onLine(kLineOriginUs, 0, 250, 7));
}

// The position the test's exact clock and sample lines give to host time hostUs.
double positionAtHost(std::int64_t hostUs) {
  // The origin terms cancel to (hostUs - 100'000'000) / 4000, so the first ping's send time is
  // position 0. Five pings put the newest reply at 104'001'000 us, position 1000.25. Earlier host
  // times give negative positions, and the division is done in double to keep the fraction.
  return static_cast<double>(hostUs + kHeadsetAheadUs - kLineOriginUs) / kSamplePeriodUs;
}

// Takes the lock through clockOf, so the tests call it before they create their own guard. It
// needs at least one ping in the model.
std::int64_t newestReceivedUs(const TimeSync& sync) { return clockOf(sync).pings.back().received(); }

// Both cases have the same fitted sample line and ask about the newest reply's own time, so the
// number of pings is the only thing that can decide the result. Both directions of conversion must
// switch at the same count.
TEST(TimeSyncSampleModelTest, ConversionsNeedFivePings) {
  constexpr struct {
    const char* name;
    int pings;
    bool converts;
  } kCases[] = {{"kFourPings", 4, false}, {"kFivePings", 5, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TimeSync sync;
    mapped(sync, c.pings);
    const std::int64_t hostUs = newestReceivedUs(sync);
    std::lock_guard guard(sync.lock());
    EXPECT_EQ(sync.sampleIndexAtHostUs(hostUs).has_value(), c.converts);
    EXPECT_EQ(sync.hostNsForSample(positionAtHost(hostUs)).has_value(), c.converts);
  }
}

// Six pings are more than the clock needs, which leaves the absent sample points as the reason for
// both refusals. A nominal rate alone gives no position, as nothing ties a sample number to a
// time.
TEST(TimeSyncSampleModelTest, ConversionsNeedSamplePoints) {
  TimeSync sync;
  sync.beginStream(kRateHz);
  addPings(sync, 6);
  const std::int64_t hostUs = newestReceivedUs(sync);
  std::lock_guard guard(sync.lock());
  EXPECT_EQ(sync.sampleIndexAtHostUs(hostUs), std::nullopt);
  EXPECT_EQ(sync.hostNsForSample(10), std::nullopt);
}

// The window is limited on the late side only. A minute before the newest reply is host time
// 44'001'000 us, which extrapolates to position -13999.75 and is still answered.
TEST(TimeSyncSampleModelTest, ConversionsServeUpToJustUnder5sAfterNewestReply) {
  constexpr struct {
    const char* name;
    std::int64_t afterNewestUs;
    bool converts;
  } kCases[] = {
      {"kAtNewestReply", 0, true},
      {"kLastMicrosecondServed", 4'999'999, true},
      {"kFiveSecondsAfter", 5'000'000, false},
      {"kMinuteBefore", -60'000'000, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TimeSync sync;
    mapped(sync);
    const std::int64_t hostUs = newestReceivedUs(sync) + c.afterNewestUs;
    std::lock_guard guard(sync.lock());
    const std::optional<double> position = sync.sampleIndexAtHostUs(hostUs);
    // The reverse conversion has to apply the window to the host time it computes, since its
    // caller passes only a position. The answer is a whole number of microseconds times 1000, so
    // it can be compared exactly, while the position gets a tolerance.
    const std::optional<std::uint64_t> hostNs = sync.hostNsForSample(positionAtHost(hostUs));
    if (c.converts) {
      ASSERT_TRUE(position.has_value());
      EXPECT_NEAR(*position, positionAtHost(hostUs), 1e-6);
      EXPECT_EQ(hostNs, static_cast<std::uint64_t>(hostUs) * 1000);
    } else {
      EXPECT_EQ(position, std::nullopt);
      EXPECT_EQ(hostNs, std::nullopt);
    }
  }
}

// Positions are doubles from the caller, and converting NaN or an out-of-range double to an
// integer is undefined in C++, so these must be refused before the conversion. Host zero is
// position -25000 and is a valid answer; one microsecond earlier would be negative, which the
// unsigned result cannot hold.
TEST(TimeSyncSampleModelTest, ConversionsBoundEveryInput) {
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const double kInf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    double position;
    std::optional<std::uint64_t> expected;
  } kCases[] = {
      {"kNaN", kNaN, std::nullopt},
      {"kPlusInfinity", kInf, std::nullopt},
      {"kMinusInfinity", -kInf, std::nullopt},
      {"kLargestDouble", std::numeric_limits<double>::max(), std::nullopt},
      {"kLowestDouble", std::numeric_limits<double>::lowest(), std::nullopt},
      {"kFarBeyondWindow", 1e300, std::nullopt},
      {"kOneMicrosecondBeforeHostZero", positionAtHost(-1), std::nullopt},
      {"kHostZero", positionAtHost(0), 0},
  };
  TimeSync sync;
  mapped(sync);
  std::lock_guard guard(sync.lock());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sync.hostNsForSample(c.position), c.expected);
  }
  // The smallest int64 is far in the past, where the window has no limit, so an answer is due.
  // Subtracting a positive reference time from it in int64 would overflow; the finite, negative
  // result shows that the distance is formed without wrapping.
  const std::optional<double> earliest =
      sync.sampleIndexAtHostUs(std::numeric_limits<std::int64_t>::min());
  ASSERT_TRUE(earliest.has_value());
  EXPECT_TRUE(std::isfinite(*earliest));
  EXPECT_LT(*earliest, 0);
  // The largest int64 lies past the 5 s window and is refused like any other late time.
  EXPECT_EQ(sync.sampleIndexAtHostUs(std::numeric_limits<std::int64_t>::max()), std::nullopt);
}

// One microsecond is 1/4000 of a sample, so 0.4 us is a shift of 0.0001 in position. Plain
// truncation would fail two cases: 0.6 us later would give 0 instead of 1, and 0.4 us earlier
// would give -1 instead of 0. Exact halves are not covered.
TEST(TimeSyncSampleModelTest, HostTimeRoundsToNearestMicrosecond) {
  constexpr struct {
    const char* name;
    double fractionUs;
    std::int64_t expectedUs;
  } kCases[] = {
      {"kJustUnderHalfLater", 0.4, 0},
      {"kJustOverHalfLater", 0.6, 1},
      {"kJustUnderHalfEarlier", -0.4, 0},
      {"kJustOverHalfEarlier", -0.6, -1},
  };
  TimeSync sync;
  mapped(sync);
  // One second before the newest reply keeps every shifted time well inside the window, so only
  // rounding affects the result.
  const std::int64_t hostUs = newestReceivedUs(sync) - 1'000'000;
  std::lock_guard guard(sync.lock());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const double position = positionAtHost(hostUs) + c.fractionUs / kSamplePeriodUs;
    EXPECT_EQ(sync.hostNsForSample(position),
              static_cast<std::uint64_t>(hostUs + c.expectedUs) * 1000);
  }
}

TEST(TimeSyncSampleModelTest, HostTimesPastEndOfNanosecondClockHaveNoAnswer) {
  // The newest reply arrives 1 ms before the 64-bit nanosecond clock ends.
  constexpr std::int64_t kLastHostUs =
      static_cast<std::int64_t>(std::numeric_limits<std::uint64_t>::max() / 1000);
  // The fifth ping is sent 4 s after the first, at kLastHostUs - 2000, and its 1 ms round trip
  // brings the reply to kLastHostUs - 1000.
  constexpr std::int64_t kFirstSent = kLastHostUs - 2000 - 4'000'000;
  TimeSync sync;
  sync.beginStream(kRateHz);
  addPings(sync, 5, kFirstSent);
  // The first reply's 32-bit headset time is the start of the unwrapped headset timeline.
  const std::int64_t origin = clockOf(sync).pings.front().device();
  // 500 samples in 2 s is the nominal 250 Hz, and the span is long enough for a fit. The points
  // must start from the unwrapped origin, because kFirstSent + kHeadsetAheadUs no longer fits the
  // 32-bit headset time.
  addPoints(sync, {SamplePoint(origin, 0), SamplePoint(origin + 2'000'000, 500)});
  ASSERT_EQ(newestReceivedUs(sync), kLastHostUs - 1000);

  std::lock_guard guard(sync.lock());
  const std::optional<double> atNewest = sync.sampleIndexAtHostUs(kLastHostUs - 1000);
  ASSERT_TRUE(atNewest.has_value());
  // Beyond 2^53 us the doubles are 4 us apart: the round trip is exact only to a few us.
  const std::optional<std::uint64_t> back = sync.hostNsForSample(*atNewest);
  ASSERT_TRUE(back.has_value());
  // 8000 ns allows two of those 4 us steps.
  EXPECT_NEAR(static_cast<double>(*back), static_cast<double>(kLastHostUs - 1000) * 1000, 8000);
  // 2 s later on the headset lies past the end of the host clock, though within 5 s of the reply.
  EXPECT_EQ(sync.hostNsForSample(*atNewest + 500), std::nullopt);
}

// A 32-bit counter value is ambiguous by multiples of 2^32, and the candidate nearest to the
// newest point wins. After 4'294'967'290, a 5 becomes 5 + 2^32, 11 samples on; after 5, a
// 4'294'967'290 becomes -6, 11 samples back.
TEST(TimeSyncSampleModelTest, CounterUnwrapsAgainstNewestPoint) {
  constexpr struct {
    const char* name;
    std::int64_t first;
    std::int64_t second;
    std::int64_t expected;
  } kCases[] = {
      {"kForwardAcrossWrap", 4'294'967'290, 5, 4'294'967'301},
      {"kBackwardAcrossWrap", 5, 4'294'967'290, -6},
      {"kNoWrap", 100, 111, 111},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TimeSync sync;
    sync.beginStream(kRateHz);
    // The points are only 44 ms apart, so no rate has been fitted or carried. The backward case is
    // kept although it lies 22 samples off a 250 Hz line.
    addPoints(sync, {SamplePoint(0, c.first), SamplePoint(11 * kSamplePeriodUs, c.second)});
    const SampleModel model = samplesOf(sync);
    ASSERT_EQ(model.points.size(), 2u);
    EXPECT_EQ(model.points[0], SamplePoint(0, c.first));
    EXPECT_EQ(model.points[1], SamplePoint(11 * kSamplePeriodUs, c.expected));
  }
}

// Ten points 100 ms apart span 0.9 s and leave the nominal rate in use; the eleventh completes 1 s
// and the fit gives 260 Hz. 55 samples per 200 ms would be 275 Hz and is limited to 262.5 Hz; 45
// would be 225 Hz and is raised to 237.5 Hz. A limited rate still counts as fitted.
TEST(TimeSyncSampleModelTest, RateFitNeedsOneSecondAndStaysNearNominal) {
  constexpr struct {
    const char* name;
    std::int64_t stepUs;
    std::int64_t samplesPerStep;
    int points;
    double expectedPerUs;
    bool fitted;
  } kCases[] = {
      {"kUnderOneSecondUsesNominal", 100'000, 26, 10, kNominalPerUs, false},
      {"kOneSecondUsesFit", 100'000, 26, 11, 260.0 / 1'000'000, true},
      {"kFastFitLimitedTo105Percent", 200'000, 55, 6, 1.05 * kNominalPerUs, true},
      {"kSlowFitLimitedTo95Percent", 200'000, 45, 6, 0.95 * kNominalPerUs, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TimeSync sync;
    sync.beginStream(kRateHz);
    std::vector<SamplePoint> points;
    // In the fitted cases the span reaches 1 s only with the last point, so no earlier fit exists
    // that could reject a point as an outlier.
    for (int i = 0; i < c.points; ++i) points.emplace_back(5'000'000 + i * c.stepUs, i * c.samplesPerStep);
    addPoints(sync, points);
    const SampleModel model = samplesOf(sync);
    EXPECT_EQ(model.points, points);
    EXPECT_EQ(model.rateFitted, c.fitted);
    EXPECT_NEAR(model.samplesPerUs, c.expectedPerUs, 1e-15);
    // The line runs through the centroid of the points.
    const double meanX = static_cast<double>(c.points - 1) * static_cast<double>(c.stepUs) / 2;
    const double meanY = static_cast<double>(c.points - 1) * static_cast<double>(c.samplesPerStep) / 2;
    // The line is stored as a value at the newest point's time, not as that point's sample. In the
    // fast case the centroid is 137.5 at 0.5 s, and 262.5 Hz for another 0.5 s gives refValue
    // 268.75, while the newest sample is 275. Limiting the slope thus turns the line about the
    // centroid.
    EXPECT_EQ(model.refDevice, points.back().device());
    EXPECT_NEAR(model.refValue + (meanX - static_cast<double>(model.refDevice - 5'000'000)) *
                                     model.samplesPerUs,
                meanY, 1e-9);
  }
}

// A line fitted over 6 s at 250 Hz; its next sample (1750) is due at 7 s.
class FittedLineTest : public ::testing::Test {
 protected:
  // The fit is a precondition: without a known rate there is no line to measure outliers against.
  // A failed assertion here keeps the test body from running.
  void SetUp() override {
    sync_.beginStream(kRateHz);
    addPoints(sync_, onLine(0, 0, 250, 7));
    ASSERT_TRUE(samplesOf(sync_).rateFitted);
  }
  // A point at headset time `deviceUs` whose sample lies `jump` samples off the original line.
  void addOffLine(std::int64_t deviceUs, std::int64_t jump) {
    // The division must be exact, so deviceUs has to be a multiple of 4000; the callers use
    // multiples of 100'000. A jump of 1000 samples is 4 s off the line, far beyond the outlier
    // limit, and a jump of 0 is a good point.
    addPoints(sync_, {SamplePoint(deviceUs, deviceUs / kSamplePeriodUs + jump)});
  }
  TimeSync sync_;
};

// Half a sample is 2000 us. A sample 1900 us late is 0.475 samples off and is kept; 2100 us, in
// either direction, is 0.525 off and is rejected.
TEST_F(FittedLineTest, PointsMoreThanHalfASampleOffAreOutliers) {
  constexpr struct {
    const char* name;
    std::int64_t lateUs;
    bool kept;
  } kCases[] = {
      {"kOnTheLine", 0, true},
      {"kJustUnderHalfASample", 1900, true},
      {"kJustOverHalfASample", 2100, false},
      {"kJustOverHalfASampleEarly", -2100, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case starts again from the same fit, since a kept point would move the line and a
    // rejected one would raise the outlier count for the next case.
    sync_.beginStream(kRateHz);
    addPoints(sync_, onLine(0, 0, 250, 7));
    const SampleModel before = samplesOf(sync_);
    addPoints(sync_, {SamplePoint(7'000'000 + c.lateUs, 1750)});
    const SampleModel after = samplesOf(sync_);
    if (c.kept) {
      EXPECT_EQ(after.points.size(), before.points.size() + 1);
      EXPECT_EQ(after.outliersInARow, 0);
    } else {
      // A rejected point may change nothing but the counter: comparing the whole model also shows
      // that the points, the rate and the reference stay as they were.
      SampleModel expected = before;
      expected.outliersInARow = before.outliersInARow + 1;
      EXPECT_EQ(after, expected);
    }
  }
}

TEST_F(FittedLineTest, FourOutliersAreDroppedAndAGoodPointEndsTheRun) {
  const SampleModel before = samplesOf(sync_);
  for (int i = 0; i < 4; ++i) addOffLine(7'000'000 + i * 100'000, 1000);
  SampleModel expected = before;
  expected.outliersInARow = 4;
  EXPECT_EQ(samplesOf(sync_), expected);

  // 7.5 s is sample 1875 on the original line. The point is accepted only because the four
  // outliers before it did not move the fit.
  addOffLine(7'500'000, 0);
  const SampleModel after = samplesOf(sync_);
  EXPECT_EQ(after.outliersInARow, 0);
  EXPECT_EQ(after.points.back(), SamplePoint(7'500'000, 1875));
  EXPECT_EQ(after.points.size(), before.points.size() + 1);

  // The run starts over: four more outliers are dropped again.
  for (int i = 0; i < 4; ++i) addOffLine(8'000'000 + i * 100'000, 1000);
  EXPECT_EQ(samplesOf(sync_).points, after.points);
}

// Five outliers in a row mean that the stream itself has moved, so the model drops its old points
// and starts again from the fifth. The rate survives if it was fitted over 6 s, or was already
// carried and two points have agreed with it since; a 2 s fit, or a carried rate with just one
// point, falls back to nominal.
TEST_F(FittedLineTest, FifthOutlierReanchorsCarryingTheRateWhereItIsKnown) {
  enum class Setup { kFittedOver6s, kFittedOver2s, kCarriedWithTwoPoints, kCarriedWithOnePoint };
  constexpr struct {
    const char* name;
    Setup setup;
    bool carries;
  } kCases[] = {
      {"kFittedOver6s", Setup::kFittedOver6s, true},
      {"kFittedUnder5s", Setup::kFittedOver2s, false},
      {"kCarriedRateWithTwoPoints", Setup::kCarriedWithTwoPoints, true},
      {"kCarriedRateWithOnePoint", Setup::kCarriedWithOnePoint, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    sync_.beginStream(kRateHz);
    std::int64_t at = 7'000'000;
    std::int64_t jump = 1000;
    if (c.setup == Setup::kFittedOver2s) {
      addPoints(sync_, onLine(0, 0, 250, 3));
      at = 3'000'000;
    } else {
      addPoints(sync_, onLine(0, 0, 250, 7));
    }
    if (c.setup == Setup::kCarriedWithTwoPoints || c.setup == Setup::kCarriedWithOnePoint) {
      // These five outliers cause a first re-anchoring at 7.4 s, which leaves one point and a
      // carried rate. The optional point at 7.5 s is on the new line but only 0.1 s away, too
      // short a span for a fit, so the rate in use is still the carried one.
      for (int i = 0; i < 5; ++i) addOffLine(at + i * 100'000, jump);
      ASSERT_EQ(samplesOf(sync_).points.size(), 1u);
      ASSERT_GT(samplesOf(sync_).carriedSamplesPerUs, 0);
      at += 500'000;
      if (c.setup == Setup::kCarriedWithTwoPoints) addOffLine(at, jump);
      ASSERT_EQ(samplesOf(sync_).points.size(), c.setup == Setup::kCarriedWithTwoPoints ? 2u : 1u);
      at += 100'000;
      // The second jump has to be larger than the first, or the next points would lie on the
      // re-anchored line and not be outliers.
      jump += 1000;
    }
    // Read before the new outliers arrive, as the fifth one may replace the rate. The checks below
    // compare exactly, because carrying a rate must not alter it.
    const double rateBefore = samplesOf(sync_).samplesPerUs;
    for (int i = 0; i < 4; ++i) addOffLine(at + i * 100'000, jump);
    const std::int64_t fifthAt = at + 400'000;
    addOffLine(fifthAt, jump);

    const SampleModel model = samplesOf(sync_);
    // For kFittedOver6s the fifth outlier is at 7.4 s, sample 1850 + 1000 = 2850. For the carried
    // cases it is at 8.0 s, sample 2000 + 2000 = 4000. The four outliers before it are not kept,
    // although they lie on the same new line.
    EXPECT_EQ(model.points,
              std::vector<SamplePoint>{SamplePoint(fifthAt, fifthAt / kSamplePeriodUs + jump)});
    EXPECT_EQ(model.outliersInARow, 0);
    EXPECT_FALSE(model.rateFitted);
    EXPECT_EQ(model.carriedSamplesPerUs, c.carries ? rateBefore : 0);
    EXPECT_EQ(model.samplesPerUs, c.carries ? rateBefore : kNominalPerUs);
    // With a single point the line passes exactly through it.
    EXPECT_EQ(model.refValue, static_cast<double>(fifthAt / kSamplePeriodUs + jump));
  }
}

TEST_F(FittedLineTest, FitOverOneSecondReplacesCarriedRate) {
  for (int i = 0; i < 5; ++i) addOffLine(7'000'000 + i * 100'000, 1000);
  ASSERT_GT(samplesOf(sync_).carriedSamplesPerUs, 0);
  // One second of points on the new line: fitted again, nothing carried any more.
  for (std::int64_t at = 7'500'000; at <= 8'400'000; at += 100'000) addOffLine(at, 1000);
  const SampleModel model = samplesOf(sync_);
  ASSERT_EQ(model.points.size(), 11u);
  EXPECT_TRUE(model.rateFitted);
  EXPECT_EQ(model.carriedSamplesPerUs, 0);
}

// A reply must pass every condition at once, so each rejecting case breaks just one. 0xFD has bits
// 0 and 2 set and bit 1 clear, so its other bits do no harm; 7 also sets bit 1, the impedance
// stream, and is refused. The age limit is 4'294'967'294: one less is used, that value and the one
// above it are not.
TEST(TimeSyncSampleModelTest, OnlyUsableRepliesAddSamplePoints) {
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* name;
    std::int64_t flags;
    std::int64_t sampleAgeUs;
    double rateHz;
    std::int64_t rttUs;
    bool addsPoint;
  } kCases[] = {
      {"kStreamingWithSample", kStreamingSample, 100, kRateHz, 1000, true},
      {"kUnknownFlagBitsIgnored", 0xFD, 100, kRateHz, 1000, true},
      {"kNotStreaming", 4, 100, kRateHz, 1000, false},
      {"kSampleNotValid", 1, 100, kRateHz, 1000, false},
      {"kImpedanceStream", 7, 100, kRateHz, 1000, false},
      {"kLargestUsableAge", kStreamingSample, 4'294'967'293, kRateHz, 1000, true},
      {"kAgeAtLimit", kStreamingSample, 4'294'967'294, kRateHz, 1000, false},
      {"kNoSampleAge", kStreamingSample, 4'294'967'295, kRateHz, 1000, false},
      {"kNoStreamRate", kStreamingSample, 100, 0, 1000, false},
      {"kNegativeStreamRate", kStreamingSample, 100, -kRateHz, 1000, false},
      {"kNaNStreamRate", kStreamingSample, 100, kNaN, 1000, false},
      {"kDiscardedRoundTrip", kStreamingSample, 100, kRateHz, 2'000'001, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TimeSync sync;
    sync.beginStream(c.rateHz);
    const Reply reply{.tNowUs = 50'000'000,
                      .flags = c.flags,
                      .streamGen = 3,
                      .sampleNumber = 1234,
                      .sampleAgeUs = c.sampleAgeUs};
    // ingest returns true and marks the headset as supported even when the reply yields no point,
    // so its result says nothing about whether a sample was used.
    ASSERT_TRUE(sync.ingest(readAt(10'000'000, 10'000'000 + c.rttUs, reply)));
    const SampleModel model = samplesOf(sync);
    EXPECT_TRUE(model.supported);
    if (c.addsPoint) {
      // The point is placed at the headset's reply time minus the sample's age, here 49'999'900
      // for an age of 100. The largest usable age gives a negative time, which the model must
      // accept.
      EXPECT_EQ(model.points,
                std::vector<SamplePoint>{SamplePoint(50'000'000 - c.sampleAgeUs, 1234)});
      EXPECT_TRUE(model.streamGenKnown);
      EXPECT_EQ(model.streamGen, 3);
    } else {
      EXPECT_TRUE(model.points.empty());
      EXPECT_FALSE(model.streamGenKnown);
    }
  }
}

// The steps share one TimeSync and build on each other, so their order matters. An unusable reply
// must not fix the generation: if the impedance reply fixed 9, the replies of generation 7 would
// be ignored.
TEST(TimeSyncSampleModelTest, FirstUsableReplyFixesStreamGeneration) {
  constexpr struct {
    const char* name;
    bool beginsStream;
    std::int64_t flags;
    std::int64_t streamGen;
    std::size_t expectedPoints;
    std::int64_t expectedGen;
  } kSteps[] = {
      {"kImpedanceReplyFixesNothing", true, 7, 9, 0, 0},
      {"kFirstUsableFixes7", false, kStreamingSample, 7, 1, 7},
      {"kOtherGenerationIgnored", false, kStreamingSample, 8, 1, 7},
      {"kSameGenerationAdds", false, kStreamingSample, 7, 2, 7},
      {"kNewStreamFixes8", true, kStreamingSample, 8, 1, 8},
  };
  TimeSync sync;
  std::int64_t sent = 10'000'000;
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.name);
    if (step.beginsStream) sync.beginStream(kRateHz);
    sent += 100'000;
    // Each step moves host time, headset time and sample number together, 100 ms and 25 samples,
    // so a missing point can only be due to the flags or the generation.
    const Reply reply{.tNowUs = sent + 5'000'000,
                      .seq = (sent / 100'000) & 0xFF,
                      .flags = step.flags,
                      .streamGen = step.streamGen,
                      .sampleNumber = sent / kSamplePeriodUs,
                      .sampleAgeUs = 0};
    ASSERT_TRUE(sync.ingest(readAt(sent, sent + 1000, reply)));
    const SampleModel model = samplesOf(sync);
    EXPECT_EQ(model.points.size(), step.expectedPoints);
    EXPECT_EQ(model.streamGen, step.expectedGen);
  }
}

TEST(TimeSyncSampleModelTest, StreamBeginAndEndResetOnlyTheSampleModel) {
  TimeSync sync;
  mapped(sync);
  ASSERT_TRUE(samplesOf(sync).supported);
  const ClockModel clock = clockOf(sync);

  // Ending the stream returns the sample model to its defaults except for supported, which
  // describes the headset and not the stream.
  sync.endStream();
  SampleModel ended;
  ended.supported = true;
  EXPECT_EQ(samplesOf(sync), ended);
  const std::uint64_t nowNs = static_cast<std::uint64_t>(newestReceivedUs(sync)) * 1000;
  // The five pings are still reported, but the rate is 0 and the last field is false, because a
  // working clock alone cannot convert.
  EXPECT_EQ(sync.snapshot(nowNs), TimeSyncSnapshot(true, 5, 1, 0, 0, false));

  // Usable replies after the end add no points.
  const std::int64_t sent = kFirstSentUs + 5'000'000;
  ASSERT_TRUE(sync.ingest(readAt(sent, sent + 1000,
                                 Reply{.tNowUs = sent + kHeadsetAheadUs,
                                       .seq = 77,
                                       .flags = kStreamingSample,
                                       .sampleNumber = 1000,
                                       .sampleAgeUs = 10})));
  EXPECT_TRUE(samplesOf(sync).points.empty());
  EXPECT_EQ(clockOf(sync).pingsTaken, clock.pingsTaken + 1);

  // A new stream keeps only its nominal rate; unlike endStream it also returns supported to its
  // default, and the next reply that parses sets it again. The clock keeps all six pings, so
  // conversions need no new burst of pings, only points.
  sync.beginStream(500);
  SampleModel begun;
  begun.nominalRateHz = 500;
  EXPECT_EQ(samplesOf(sync), begun);
  EXPECT_EQ(clockOf(sync).pingsTaken, clock.pingsTaken + 1);
}

TEST(TimeSyncSampleModelTest, SnapshotReportsTheModels) {
  TimeSync sync;
  mapped(sync);
  const std::int64_t newest = newestReceivedUs(sync);
  // Taken from the model because the snapshots are compared exactly and a fitted rate may differ
  // from 250 in its last bits; the check below ties it to the nominal rate.
  const double rateHz = samplesOf(sync).samplesPerUs * 1'000'000;
  EXPECT_NEAR(rateHz, kRateHz, 1e-9);
  const struct {
    const char* name;
    std::uint64_t nowNs;
    TimeSyncSnapshot expected;
  } kCases[] = {
      {"kAtNewestReply", static_cast<std::uint64_t>(newest) * 1000,
       TimeSyncSnapshot(true, 5, 1, 0, rateHz, true)},
      // Truncated to 4'999'999 us after the reply: still served.
      {"kLastServedNanosecond", static_cast<std::uint64_t>(newest + 4'999'999) * 1000 + 999,
       TimeSyncSnapshot(true, 5, 1, 0, rateHz, true)},
      {"kFiveSecondsAfter", static_cast<std::uint64_t>(newest + 5'000'000) * 1000,
       TimeSyncSnapshot(true, 5, 1, 0, rateHz, false)},
  };
  // No guard is held here, unlike around the conversions. Past the window only the last field
  // changes: the ping count and the rate are still reported.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sync.snapshot(c.nowNs), c.expected);
  }
}

}  // namespace
}  // namespace moxell
