// The stream clock: the sample index of a host time extrapolated from the packet mark, and the
// mark's replacement as one value.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <thread>

#include "core/session/PacketMark.h"
#include "core/session/StreamClock.h"

namespace moxell {
namespace {

// 50 s, large enough that the marks asked about up to 40 s earlier do not wrap below host time 0.
constexpr std::uint64_t kMarkNs = 50'000'000'000;
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

TEST(PacketMarkTest, SampleIndexAtRoundsHalvesAwayFromZeroAndNeverGoesNegative) {
  constexpr struct {
    const char* name;
    std::int64_t nextSample;
    std::int64_t srate;
    std::int64_t offsetNs;  // host time asked, relative to the mark
    std::int64_t index;
  } kCases[] = {
      {"AtTheMark", 1000, 500, 0, 1000},
      {"OneAndAHalfSamplesLaterRoundsUp", 1000, 500, 3'000'000, 1002},
      {"TwoAndAHalfSamplesLaterRoundsUp", 500, 250, 10'000'000, 503},
      {"TwoAndAHalfSamplesEarlierRoundsDown", 500, 250, -10'000'000, 497},
      {"HalfASampleEarlierRoundsAwayFromZero", 500, 250, -2'000'000, 499},
      {"JustUnderHalfASampleStays", 500, 250, 1'999'999, 500},
      {"OneSecondAtStreamStart", 0, 250, 1'000'000'000, 250},
      {"BeforeTheStreamStartGivesZero", 1000, 500, -4'000'000'000, 0},
      {"ExactlyBackToZeroGivesZero", 500, 250, -2'000'000'000, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const PacketMark mark(c.nextSample, kMarkNs);
    // A negative offset becomes a huge unsigned number, and the wrapping addition then yields
    // kMarkNs minus its size.
    EXPECT_EQ(mark.sampleIndexAt(c.srate, kMarkNs + static_cast<std::uint64_t>(c.offsetNs)),
              c.index);
  }
}

TEST(PacketMarkTest, ElapsedTimeIsTheWrappingDifferenceOfTheHostTimes) {
  // Host time 0 lies one nanosecond after the largest host time.
  const PacketMark markAtClockEnd(100, std::numeric_limits<std::uint64_t>::max());
  // From the largest host time to 3'999'999 is 4'000'000 ns, which is 4 samples at 1000 per
  // second.
  EXPECT_EQ(markAtClockEnd.sampleIndexAt(1000, 3'999'999), 104);
  const PacketMark markAtClockStart(100, 0);
  // The same distance backwards across the wrap: the difference is read as -4 ms, so 100 - 4.
  EXPECT_EQ(
      markAtClockStart.sampleIndexAt(1000, std::numeric_limits<std::uint64_t>::max() - 3'999'999),
      96);
}

TEST(PacketMarkTest, IndexesBeyondTheSixtyFourBitRangeSaturate) {
  const std::uint64_t oneDayLater = kMarkNs + 86'400'000'000'000;
  const std::uint64_t fortySecondsEarlier = kMarkNs - 40'000'000'000;
  // The product of elapsed time and rate exceeds 64 bits here and must not wrap to a small or
  // negative index.
  EXPECT_EQ(PacketMark(0, kMarkNs).sampleIndexAt(kInt64Max, oneDayLater), kInt64Max);
  // One day at 250 per second is 21'600'000 samples, far past the 10 left below the maximum.
  EXPECT_EQ(PacketMark(kInt64Max - 10, kMarkNs).sampleIndexAt(250, oneDayLater), kInt64Max);
  // Going back 40 times the maximum lands below zero, which gives 0 and not the smallest integer.
  EXPECT_EQ(PacketMark(kInt64Max, kMarkNs).sampleIndexAt(kInt64Max, fortySecondsEarlier), 0);
  EXPECT_EQ(PacketMark(std::numeric_limits<std::int64_t>::min(), kMarkNs)
                .sampleIndexAt(250, fortySecondsEarlier),
            0);
}

TEST(StreamClockTest, AnswersFromTheCurrentMark) {
  StreamClock clock(250, true, PacketMark(0, kMarkNs));
  EXPECT_EQ(clock.mark(), PacketMark(0, kMarkNs));
  EXPECT_EQ(clock.sampleIndexAt(kMarkNs + 1'000'000'000), 250);

  // The answer shows which mark is used: the old one would give 21 x 250 = 5250 for the time asked
  // below.
  clock.setMark(PacketMark(4000, kMarkNs + 20'000'000'000));
  EXPECT_EQ(clock.mark(), PacketMark(4000, kMarkNs + 20'000'000'000));
  EXPECT_EQ(clock.sampleIndexAt(kMarkNs + 21'000'000'000), 4250);
  EXPECT_EQ(clock.srate(), 250);
  EXPECT_TRUE(clock.impedance());
}

TEST(StreamClockTest, AMarkReadWhileItIsReplacedIsNeverTorn) {
  constexpr std::int64_t kMarks = 20'000;
  StreamClock clock(500, false, PacketMark(0, 0));
  // Every mark written, like the initial one, has a host time of 1000 times its sample, so a read
  // mixing two marks breaks that relation.
  std::thread writer([&] {
    for (std::int64_t i = 1; i <= kMarks; ++i) {
      clock.setMark(PacketMark(i, static_cast<std::uint64_t>(i) * 1000));
    }
  });
  std::int64_t torn = 0;
  std::int64_t last = 0;
  // The reader may skip marks, but the last one stays in place, so the loop ends.
  while (last < kMarks) {
    const PacketMark mark = clock.mark();
    if (mark.hostNs() != static_cast<std::uint64_t>(mark.nextSample()) * 1000) ++torn;
    last = mark.nextSample();
  }
  writer.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace moxell
