// The clock model of TimeSync: acceptance of replies, the 32-bit unwrap, the ping window and
// the clock fit.

#include "core/timesync/TimeSync.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "tests/core/timesync/TimeSyncFixture.h"

namespace moxell {
namespace {

using test::clockOf;
using test::readAt;
using test::Reply;
using test::samplesOf;

// Feeds TimeSync hand-built ping replies and checks the clock model that results, with host and
// headset times chosen so that the expected values can be worked out by hand. A Reply holds what
// the headset answers, readAt pairs it with send and receive times in microseconds, ingest takes
// the pair, and clockOf and samplesOf give the models to compare. Order matters: a reply is
// unwrapped from the newest ping before it, so headset times have to rise. Tests with a table use
// a fresh TimeSync per row, except the one on extreme host times, whose rows build on each other.
constexpr std::int64_t kRttUs = 1000;

// Host send time and full headset time of one ping; deviceUs may exceed 32 bits, since ingestAll
// cuts it down to what a reply carries.
struct LinePing {
  std::int64_t sentUs;
  std::int64_t deviceUs;
};

// Feeds pings with a fixed round trip whose replies carry the given headset times.
void ingestAll(TimeSync& sync, const std::vector<LinePing>& pings) {
  // Numbering restarts at 0 on every call, so a second call on the same object could repeat the
  // last reply's number.
  std::int64_t seq = 0;
  for (const LinePing& p : pings) {
    // The headset time keeps its low 32 bits and the number its low 8, so ping 256 carries 0
    // again. Neighbouring pings still differ in number and are not taken for repeats.
    Reply reply{.tNowUs = p.deviceUs & 0xFFFFFFFF, .seq = seq++ & 0xFF};
    // A failed ASSERT leaves this helper only; the calling test carries on with the pings fed so
    // far.
    ASSERT_TRUE(sync.ingest(readAt(p.sentUs, p.sentUs + kRttUs, reply)));
  }
}

TEST(TimeSyncTest, StartsEmpty) {
  TimeSync sync;
  EXPECT_EQ(clockOf(sync), ClockModel{});
  EXPECT_EQ(samplesOf(sync), SampleModel{});
  EXPECT_EQ(sync.snapshot(1'000'000'000), TimeSyncSnapshot(false, 0, 0, 0, 0, false));
}

// The rejected value arrives after an accepted ping and an open stream, so that a partial update
// of either model would show against the copies taken before it.
TEST(TimeSyncTest, UnparsableValueChangesNothing) {
  Bytes oneByteShort = test::blockOf(Reply{.tNowUs = 5'000'000});
  oneByteShort.pop_back();
  Bytes versionTwo = test::blockOf(Reply{.tNowUs = 5'000'000});
  // The version is the first byte of the block; the length stays valid, so the version alone
  // causes the rejection.
  versionTwo[0] = 2;
  const struct {
    const char* name;
    Bytes value;
  } kCases[] = {{"kBlockOneByteShort", oneByteShort}, {"kBlockOfVersionTwo", versionTwo}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TimeSync sync;
    ingestAll(sync, {{1'000'000, 4'000'000}});
    sync.beginStream(250);
    const ClockModel clockBefore = clockOf(sync);
    const SampleModel samplesBefore = samplesOf(sync);
    EXPECT_FALSE(sync.ingest(TimedRead(c.value, 2'000'000'000, 2'001'000'000)));
    EXPECT_EQ(clockOf(sync), clockBefore);
    EXPECT_EQ(samplesOf(sync), samplesBefore);
    // The ping accepted before beginStream does not count as support for this stream, and a
    // rejected value must not set the flag either.
    EXPECT_FALSE(samplesOf(sync).supported);
  }
}

// The accepted range is 0 to 2,000,000 us, both ends included. A reply outside it still makes
// ingest return true and marks time sync as supported: the result says that the value was parsed,
// not that the ping entered the window.
TEST(TimeSyncTest, RoundTripLimits) {
  constexpr struct {
    const char* name;
    std::int64_t rttUs;
    bool entersWindow;
  } kCases[] = {
      {"kReceivedBeforeSent", -1, false},
      {"kRoundTripOneMicrosecondTooLong", 2'000'001, false},
      {"kRoundTripAtLimit", 2'000'000, true},
      {"kRoundTripZero", 0, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TimeSync sync;
    ingestAll(sync, {{1'000'000, 9'000'000}});
    sync.beginStream(250);
    const ClockModel before = clockOf(sync);
    constexpr std::int64_t kSentUs = 5'000'000;
    // Host and headset both advance 4 s from the first ping and the number changes, so the round
    // trip is the one thing that can keep this ping out.
    EXPECT_TRUE(sync.ingest(readAt(kSentUs, kSentUs + c.rttUs, Reply{.tNowUs = 13'000'000, .seq = 1})));
    EXPECT_TRUE(samplesOf(sync).supported);
    const ClockModel after = clockOf(sync);
    if (c.entersWindow) {
      EXPECT_EQ(after.pingsTaken, 2);
      ASSERT_EQ(after.pings.size(), 2u);
      EXPECT_EQ(after.pings.back(), Ping(kSentUs, kSentUs + c.rttUs, 13'000'000));
    } else {
      EXPECT_EQ(after, before);
    }
  }
}

// A ping is dropped when both time and number equal the last ones, or when its unwrapped headset
// time does not increase. One second later the prediction is 8,000,000, so a raw 7,000,000 unwraps
// to itself and is not an increase; one period later it unwraps to 7,000,000 + 2^32 and is.
TEST(TimeSyncTest, RepeatedAndNonIncreasingReplies) {
  constexpr std::int64_t kWrapUs = std::int64_t{1} << 32;
  constexpr struct {
    const char* name;
    std::int64_t secondTNowUs;
    std::int64_t secondSeq;
    std::int64_t hostAdvanceUs;
    bool entersWindow;
  } kCases[] = {
      // A full clock period later the unwrapped time increases: only the repeat test drops it.
      {"kSameTimeAndSeqOnePeriodLater", 7'000'000, 3, kWrapUs, false},
      {"kSameTimeOtherSeqOnePeriodLater", 7'000'000, 4, kWrapUs, true},
      {"kSameTimeOtherSeqOneSecondLater", 7'000'000, 4, 1'000'000, false},
      {"kOtherTimeSameSeqOneSecondLater", 8'000'000, 3, 1'000'000, true},
      {"kHeadsetTimeGoingBack", 6'999'999, 4, 1'000'000, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TimeSync sync;
    ASSERT_TRUE(sync.ingest(readAt(1'000'000, 1'000'000 + kRttUs, Reply{.tNowUs = 7'000'000, .seq = 3})));
    const std::int64_t sent = 1'000'000 + c.hostAdvanceUs;
    EXPECT_TRUE(sync.ingest(
        readAt(sent, sent + kRttUs, Reply{.tNowUs = c.secondTNowUs, .seq = c.secondSeq})));
    const ClockModel clock = clockOf(sync);
    // The running count is checked rather than the window size, because a ping one period (about
    // 4295 s) later pushes the first out of the 120 s window.
    EXPECT_EQ(clock.pingsTaken, c.entersWindow ? 2 : 1);
    // The model keeps the raw 32-bit time for the repeat test, not the unwrapped one, and a
    // dropped reply leaves both last values as they were.
    EXPECT_EQ(clock.lastTNowUs, c.entersWindow ? c.secondTNowUs : 7'000'000);
    EXPECT_EQ(clock.lastSeq, c.entersWindow ? c.secondSeq : 3);
  }
}

// The prediction is the newest ping's headset time plus the host time elapsed since, and the
// candidate period nearest to it is taken. Across the wrap: 4,294,000,000 + 1,000,000 predicts
// 4,295,000,000, which is 32,704 + 2^32. Just below the tie, 852,516,351 lies 2^31 + 1 under 3e9
// but 2^31 - 1 over it one period up, so the upper one is chosen.
TEST(TimeSyncTest, UnwrapPicksNearestPeriod) {
  constexpr struct {
    const char* name;
    std::int64_t firstTNowUs;
    std::int64_t hostAdvanceUs;
    std::int64_t secondTNowUs;
    std::int64_t expectedDeviceUs;
  } kCases[] = {
      {"kAcrossTheWrap", 4'294'000'000, 1'000'000, 32'704, 4'295'000'000},
      {"kWithinOnePeriod", 1'000'000, 1'000'000, 2'000'100, 2'000'100},
      // Predicted 3e9: 852516352 lies exactly 2^31 below and above; the lower one wins.
      {"kTieGoesToLower", 0, 3'000'000'000, 852'516'352, 852'516'352},
      {"kJustAboveTie", 0, 3'000'000'000, 852'516'353, 852'516'353},
      {"kJustBelowTie", 0, 3'000'000'000, 852'516'351, 5'147'483'647},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TimeSync sync;
    ASSERT_TRUE(sync.ingest(readAt(0, kRttUs, Reply{.tNowUs = c.firstTNowUs, .seq = 0})));
    ASSERT_TRUE(sync.ingest(readAt(c.hostAdvanceUs, c.hostAdvanceUs + kRttUs,
                                   Reply{.tNowUs = c.secondTNowUs, .seq = 1})));
    const ClockModel clock = clockOf(sync);
    ASSERT_EQ(clock.pingsTaken, 2);
    EXPECT_EQ(clock.pings.back().device(), c.expectedDeviceUs);
  }
}

// Each row pins one of the two midpoints. In the first, the new midpoint of 3e9 predicts 3e9. In
// the second, the older ping's midpoint is 1e6, so 2.999e9 has elapsed and the lower period is
// nearer; counting from its send time would predict 3e9 and pick the upper.
TEST(TimeSyncTest, UnwrapPredictsFromRoundTripMidpoints) {
  // 852016352 lies 2^31 + 500000 below a prediction of 3e9: the upper period is nearer. Predicted
  // from send times (2.999e9) the lower one would be.
  constexpr struct {
    const char* name;
    std::int64_t firstSentUs, firstReceivedUs, secondSentUs, secondReceivedUs;
    std::int64_t expectedDeviceUs;
  } kCases[] = {
      {"kNewMidpointDecides", 0, 0, 2'999'000'000, 3'001'000'000, 5'146'983'648},
      {"kNewestPingMidpointDecides", 0, 2'000'000, 2'999'000'000, 3'001'000'000, 852'016'352},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TimeSync sync;
    ASSERT_TRUE(sync.ingest(readAt(c.firstSentUs, c.firstReceivedUs, Reply{.tNowUs = 0, .seq = 0})));
    ASSERT_TRUE(sync.ingest(readAt(c.secondSentUs, c.secondReceivedUs,
                                   Reply{.tNowUs = 852'016'352, .seq = 1})));
    const ClockModel clock = clockOf(sync);
    ASSERT_EQ(clock.pingsTaken, 2);
    EXPECT_EQ(clock.pings.back().device(), c.expectedDeviceUs);
  }
}

// Ten seconds are too short for a skew, so the line is flat and lies on the lowest device - sent
// value. Offsets are taken from send times, not midpoints, and refUs is the newest send time.
TEST(TimeSyncTest, ShortWindowHasNoSkewAndFastestOffset) {
  TimeSync sync;
  // device - sent: 3'000'400, 3'000'100, 3'000'250 over 10 s; round trips 1000, 700, 1300.
  ASSERT_TRUE(sync.ingest(readAt(0, 1000, Reply{.tNowUs = 3'000'400, .seq = 0})));
  ASSERT_TRUE(sync.ingest(readAt(5'000'000, 5'000'700, Reply{.tNowUs = 8'000'100, .seq = 1})));
  ASSERT_TRUE(sync.ingest(readAt(10'000'000, 10'001'300, Reply{.tNowUs = 13'000'250, .seq = 2})));
  const ClockModel clock = clockOf(sync);
  EXPECT_EQ(clock.skew, 0);
  EXPECT_EQ(clock.offsetUs, 3'000'100);
  EXPECT_EQ(clock.refUs, 10'000'000);
  EXPECT_EQ(clock.minRttUs, 700);
  EXPECT_EQ(clock.uplinkExcessUs, 150);  // residuals 0, 150, 300
}

// Pings every `stepUs` over `spanUs` whose headset time is device - sent = 1e6 + slope * sent:
// on the line at send times that are multiples of 5 s (the lowest ping of each bucket), 100 us
// above it elsewhere.
std::vector<LinePing> lineWindow(double slope, std::int64_t spanUs, std::int64_t stepUs) {
  std::vector<LinePing> pings;
  for (std::int64_t sent = 0; sent <= spanUs; sent += stepUs) {
    // The phase is counted back from the newest ping, as the buckets are. With a 19 s span the low
    // pings therefore fall at 4, 9, 14 and 19 s.
    const std::int64_t above = (spanUs - sent) % 5'000'000 == 0 ? 0 : 100;
    const auto line = static_cast<std::int64_t>(std::llround(slope * static_cast<double>(sent)));
    pings.push_back({sent, sent + 1'000'000 + line + above});
  }
  return pings;
}

// The skew is limited to 0.0005 either way. A 19 s window still fills four buckets with minima 15
// s apart, so its length alone denies it a skew; at 2.5 s steps the window is long enough but the
// buckets hold too few pings.
TEST(TimeSyncTest, SkewFollowsLowerEnvelopeOfBuckets) {
  constexpr struct {
    const char* name;
    double slope;
    std::int64_t spanUs;
    std::int64_t stepUs;
    double expectedSkew;
  } kCases[] = {
      {"kSteepLineIsClamped", 0.001, 30'000'000, 1'000'000, 0.0005},
      {"kSteepNegativeLineIsClamped", -0.001, 30'000'000, 1'000'000, -0.0005},
      {"kSlowHeadset", -0.0002, 30'000'000, 1'000'000, -0.0002},
      {"kFastHeadset", 0.0001, 30'000'000, 1'000'000, 0.0001},
      // 20 s: buckets 0 to 3 hold 5 pings each, their lowest pings 15 s apart.
      {"kShortestWindowWithSkew", -0.0002, 20'000'000, 1'000'000, -0.0002},
      {"kWindowUnder20s", -0.0002, 19'000'000, 1'000'000, 0},
      {"kTwoPingsPerBucket", -0.0002, 30'000'000, 2'500'000, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TimeSync sync;
    ingestAll(sync, lineWindow(c.slope, c.spanUs, c.stepUs));
    EXPECT_EQ(clockOf(sync).skew, c.expectedSkew);
  }
}

TEST(TimeSyncTest, EqualEnvelopeHeightsKeepFirstSlope) {
  // Bucket minima on a V whose tip lies at the mean x (-10 s): the lines of slope 0.0002 and
  // -0.0002 through the tip are equally high there; the first pair found (slope 0.0002) wins.
  TimeSync sync;
  std::vector<LinePing> pings;
  for (std::int64_t sent = 0; sent <= 24'000'000; sent += 1'000'000) {
    const std::int64_t age = 24'000'000 - sent;
    // Dividing by 5000 gives sides of slope 0.0002: the minima at ages 0, 5, 10, 15 and 20 s stand
    // 2000, 1000, 0, 1000 and 2000 us high.
    const std::int64_t vee = (age > 10'000'000 ? age - 10'000'000 : 10'000'000 - age) / 5000;
    // The lift must exceed the V's fall within a bucket. At age 9 s the V is 200 us high against
    // 1000 at 5 s; lifted to 2200, that ping no longer becomes the minimum.
    const std::int64_t above = age % 5'000'000 == 0 ? 0 : 2000;
    pings.push_back({sent, sent + 1'000'000 + vee + above});
  }
  ingestAll(sync, pings);
  EXPECT_EQ(clockOf(sync).skew, 0.0002);
}

TEST(TimeSyncTest, LineRunsThroughFastestPingUnderSkew) {
  TimeSync sync;
  ingestAll(sync, lineWindow(-0.0002, 30'000'000, 1'000'000));
  const ClockModel clock = clockOf(sync);
  // The newest ping lies on the line: device(refUs) is its headset time.
  EXPECT_EQ(clock.refUs, 30'000'000);
  // The offset holds at refUs, not at host time zero: 30 s at -0.0002 takes 6000 us off the
  // initial 1,000,000.
  EXPECT_DOUBLE_EQ(clock.offsetUs, 1'000'000 - 6000);
  EXPECT_DOUBLE_EQ(clock.uplinkExcessUs, 100);  // 7 of 31 pings on the line, the rest 100 us above

  // Clamped: the line through the oldest ping with slope 0.0005 is the lowest.
  TimeSync clamped;
  ingestAll(clamped, lineWindow(0.001, 30'000'000, 1'000'000));
  // The newest ping is 30,000 us above the initial offset, but the clamped line climbs only 15,000
  // us in 30 s and so passes 15,000 us below it.
  EXPECT_DOUBLE_EQ(clockOf(clamped).offsetUs, 1'000'000 + 30'000 - 15'000);
}

// Residuals are measured from the lowest ping, sorted, and the one at index count / 2 is taken.
// For 12, 10, 15 they are 2, 0, 5, and index 1 of the sorted list gives 2.
TEST(TimeSyncTest, UplinkExcessIsMedianResidual) {
  const struct {
    const char* name;
    std::vector<std::int64_t> excessUs;
    double expected;
  } kCases[] = {
      {"kOnePing", {0}, 0},
      {"kEvenCountTakesUpperMiddle", {0, 3, 5, 9}, 5},
      {"kOrderDoesNotMatter", {9, 0, 5, 3}, 5},
      {"kOddCount", {4, 0, 3}, 3},
      {"kLowestIsNotFirst", {12, 10, 15}, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TimeSync sync;
    std::vector<LinePing> pings;
    for (std::size_t i = 0; i < c.excessUs.size(); ++i) {
      const auto sent = static_cast<std::int64_t>(i) * 1'000'000;
      pings.push_back({sent, sent + 2'000'000 + c.excessUs[i]});
    }
    ingestAll(sync, pings);
    const ClockModel clock = clockOf(sync);
    EXPECT_EQ(clock.uplinkExcessUs, c.expected);
    EXPECT_EQ(clock.minRttUs, kRttUs);
  }
}

TEST(TimeSyncTest, WindowKeepsNewest2048Pings) {
  TimeSync sync;
  std::vector<LinePing> pings;
  // At 50 ms steps 2049 pings span 102.4 s, inside the 120 s limit, so the count alone evicts the
  // oldest.
  for (std::int64_t i = 0; i < 2049; ++i) pings.push_back({i * 50'000, 1'000'000 + i * 50'000});
  ingestAll(sync, pings);
  const ClockModel clock = clockOf(sync);
  EXPECT_EQ(clock.pingsTaken, 2049);
  ASSERT_EQ(clock.pings.size(), 2048u);
  EXPECT_EQ(clock.pings.front().sent(), 50'000);
  EXPECT_EQ(clock.pings.back().sent(), 2048 * 50'000);
}

// The limit is inclusive and measured between send times; pingsTaken still counts the evicted
// ping.
TEST(TimeSyncTest, WindowKeepsLast120sOfSendTimes) {
  constexpr struct {
    const char* name;
    std::int64_t newestSentUs;
    std::size_t expectedPings;
  } kCases[] = {
      {"kOldestExactly120sBefore", 120'000'000, 2},
      {"kOldestJustOver120sBefore", 120'000'001, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TimeSync sync;
    ingestAll(sync, {{0, 1'000'000}, {c.newestSentUs, 1'000'000 + c.newestSentUs}});
    const ClockModel clock = clockOf(sync);
    EXPECT_EQ(clock.pingsTaken, 2);
    EXPECT_EQ(clock.pings.size(), c.expectedPings);
    EXPECT_EQ(clock.pings.back().sent(), c.newestSentUs);
  }
}

// Stream starts and stops, even at another sample rate, must leave the clock fit alone, so that a
// new stream can build on earlier pings.
TEST(TimeSyncTest, ClockModelSurvivesStreams) {
  TimeSync sync;
  ingestAll(sync, lineWindow(0, 10'000'000, 1'000'000));
  const ClockModel before = clockOf(sync);
  sync.beginStream(250);
  sync.endStream();
  sync.beginStream(500);
  EXPECT_EQ(clockOf(sync), before);
}

// Host times at both ends of the 64-bit range must not upset the arithmetic. The expected counts
// are cumulative, so the order of the rows matters. The fourth row is sent 2 s before the second,
// yet enters: its round trip is exactly at the limit and its headset time is 1 s later, and it is
// the headset time that has to increase.
TEST(TimeSyncTest, ExtremeHostTimesNeverStop) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // One object through the whole table, each row on top of the rows before it.
  constexpr struct {
    const char* name;
    std::uint64_t sentNs;
    std::uint64_t receivedNs;
    std::int64_t tNowUs;
    std::int64_t expectedPingsTaken;
  } kCases[] = {
      {"kAtZero", 0, 0, 0, 1},
      {"kAtEndOfClock", kMax, kMax, 0x7FFFFFFF, 2},
      {"kBackAtZero", 0, 1'000'000, 0x7FFFFFFE, 2},
      {"kSlowRoundTripAtEndOfClock", kMax - 2'000'000'000, kMax, 0x7FFFFFFFll + 1'000'000, 3},
      {"kReceivedAtZeroSentAtEnd", kMax, 0, 0xFFFFFFFF, 3},
  };
  TimeSync sync;
  // With a stream open, the extreme sample numbers and ages below are fed in along with the clock
  // values.
  sync.beginStream(2000);
  std::int64_t seq = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Reply reply{.tNowUs = c.tNowUs,
                      .seq = seq,
                      .flags = test::kStreamingSample,
                      .sampleNumber = 0xFFFFFFFF - seq,
                      .sampleAgeUs = 0xFFFFFFFD};
    // A new number per row rules out the repeat test as the reason for a dropped ping.
    ++seq;
    EXPECT_TRUE(sync.ingest(TimedRead(test::blockOf(reply), c.sentNs, c.receivedNs)));
    EXPECT_EQ(clockOf(sync).pingsTaken, c.expectedPingsTaken);
  }
}

}  // namespace
}  // namespace moxell
