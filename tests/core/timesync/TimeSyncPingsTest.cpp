// The time-sync ping scheduler on the simulated runtime, against a scripted headset: the burst,
// the exact schedule of pauses, the link going down, failed and unparsable reads, and the points
// where a cancellation ends it.

#include "core/timesync/TimeSyncPings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <utility>
#include <vector>

#include "core/support/Error.h"
#include "core/support/MoxellError.h"
#include "core/support/TimedRead.h"
#include "core/timesync/TimeSync.h"
#include "platform/async/BlockOn.h"
#include "platform/async/Cancellation.h"
#include "platform/async/CancellationError.h"
#include "platform/async/SimulatedRuntime.h"
#include "platform/async/TaskHandle.h"
#include "tests/core/timesync/TimeSyncFixture.h"

namespace moxell {
namespace {

using async::SimulatedRuntime;
using Ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;
using Times = std::vector<std::int64_t>;

constexpr std::uint64_t kMs = 1'000'000;

// What the headset does with one read.
enum class Answer {
  valid,               // a block that parses, its clock increasing from read to read
  shortBlock,          // 19 bytes: does not parse
  fails,               // the read fails with a time-out
  cancelled,           // the read fails with a bare cancellation error
  cancelledAsError,    // the read fails with an Error holding a cancellation
};

// A simulated runtime, a TimeSync and a scripted headset behind the scheduler's inputs.
class Rig {
 public:
  explicit Rig(std::vector<Answer> script = {}) : script_(script.begin(), script.end()) {}

  // The scheduler's inputs: reads from the script (valid past its end), the link flag, the
  // runtime's sleep, and the scripted draws (or, with `scriptedDraws` false, the runtime's).
  TimeSyncPingInputs inputs(bool scriptedDraws = true) {
    TimeSyncPingInputs in{.timeSync = sync,
                          .ping = [this] { return ping(); },
                          .isActive = [this] { return linkUp; }};
    if (scriptedDraws) {
      in.randomInRange = [this](std::int64_t lo, std::int64_t hi) {
        ranges.emplace_back(lo, hi);
        EXPECT_FALSE(draws.empty()) << "more draws than scripted";
        if (draws.empty()) return lo;
        const std::int64_t v = draws.front();
        draws.pop_front();
        return v;
      };
    }
    return in;
  }

  // Milliseconds since the runtime's start.
  std::int64_t nowMs() const {
    return static_cast<std::int64_t>((sim.nowNs() - SimulatedRuntime::kStartNs) / kMs);
  }
  std::int64_t pingsTaken() const { return test::clockOf(*sync).pingsTaken; }
  bool supported() const { return test::samplesOf(*sync).supported; }

  SimulatedRuntime sim{11};
  std::shared_ptr<TimeSync> sync = std::make_shared<TimeSync>();
  bool linkUp = true;
  // The link goes down as this read (1 = the first) returns.
  std::size_t linkDropsAtRead = std::numeric_limits<std::size_t>::max();
  // How long each read is in flight; the wait is not cancellable, like a radio request.
  std::uint64_t readNs = 0;
  std::deque<std::int64_t> draws;
  Ranges ranges;          // the ranges the scheduler drew from, in order
  Times readsMs;          // when each read was issued

 private:
  static async::Task<void> radio(std::uint64_t ns) { co_await async::sleepNs(ns); }

  async::Task<TimedRead> ping() {
    const std::uint64_t sentNs = sim.nowNs();
    readsMs.push_back(nowMs());
    const Answer answer = script_.empty() ? Answer::valid : script_.front();
    if (!script_.empty()) script_.pop_front();
    if (readNs > 0) {
      async::TaskHandle<void> inFlight = async::spawn(radio(readNs));
      co_await inFlight.value();
    }
    if (readsMs.size() == linkDropsAtRead) linkUp = false;
    switch (answer) {
      case Answer::fails:
        throw Error(MoxellError::timeout("read Time Sync"));
      case Answer::cancelled:
        throw async::CancellationError();
      case Answer::cancelledAsError:
        throw Error(async::CancellationError());
      case Answer::shortBlock:
        co_return TimedRead(Bytes(19, 0x01), sentNs, sim.nowNs());
      case Answer::valid:
        break;
    }
    const test::Reply reply{.tNowUs = static_cast<std::int64_t>(sim.nowNs() / 1000) & 0xFFFFFFFF,
                            .seq = static_cast<std::int64_t>(readsMs.size()) & 0xFF};
    co_return TimedRead(test::blockOf(reply), sentNs, sim.nowNs());
  }

  std::deque<Answer> script_;
};

// Read times from a first read at 0 and the pauses after each read.
Times readTimes(const Times& pausesMs) {
  Times times{0};
  for (std::int64_t pause : pausesMs) times.push_back(times.back() + pause);
  return times;
}

TEST(TimeSyncBurstTest, MakesAtMostThreeReadsThirtyMsApartAndStopsAtTheFirstThatParses) {
  const struct {
    const char* name;
    bool linkUp;
    std::vector<Answer> script;
    bool answered;
    Times readsMs;
    bool supported;
  } kCases[] = {
      {"FirstReadParses", true, {Answer::valid}, true, {0}, true},
      {"ShortBlockThenValid", true, {Answer::shortBlock, Answer::valid}, true, {0, 30}, true},
      {"FailShortValid", true, {Answer::fails, Answer::shortBlock, Answer::valid}, true,
       {0, 30, 60}, true},
      {"ThreeFailures", true, {Answer::fails, Answer::fails, Answer::fails}, false, {0, 30, 60},
       false},
      {"ThreeShortBlocks", true, {Answer::shortBlock, Answer::shortBlock, Answer::shortBlock},
       false, {0, 30, 60}, false},
      {"LinkDown", false, {}, false, {}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.script);
    rig.linkUp = c.linkUp;
    const TimeSyncPingInputs inputs = rig.inputs();
    EXPECT_EQ(async::blockOn(rig.sim, timeSyncBurst(inputs)), c.answered);
    EXPECT_EQ(rig.readsMs, c.readsMs);
    // No pause follows the last read.
    EXPECT_EQ(rig.nowMs(), c.readsMs.empty() ? 0 : c.readsMs.back());
    EXPECT_EQ(rig.supported(), c.supported);
    EXPECT_EQ(rig.pingsTaken(), c.answered ? 1 : 0);
    EXPECT_EQ(rig.ranges, Ranges{});
  }
}

TEST(TimeSyncPingsTest, AFailedBurstEndsTheTaskWithoutFurtherReads) {
  Rig rig({Answer::fails, Answer::fails, Answer::fails});
  async::TaskHandle<void> task = async::spawn(rig.sim, timeSyncTask(rig.inputs()));
  EXPECT_NO_THROW(task.wait());
  EXPECT_EQ(rig.readsMs, (Times{0, 30, 60}));
  EXPECT_FALSE(rig.supported());
  EXPECT_EQ(rig.sim.pendingTimerCount(), 0u);
}

TEST(TimeSyncPingsTest, TenFastPingsThenSlowPingsUntilTheLinkGoesDown) {
  Rig rig;
  const Times fastPauses = {20, 70, 35, 41, 69, 20, 55, 62, 27, 48};
  rig.draws = {20, 70, 35, 41, 69, 20, 55, 62, 27, 48, 0, 50, 17, 33};
  rig.linkDropsAtRead = 14;  // the burst's read, ten fast reads and three slow ones
  async::TaskHandle<void> task = async::spawn(rig.sim, timeSyncTask(rig.inputs()));
  task.wait();

  Times pauses = fastPauses;
  pauses.insert(pauses.end(), {200, 250, 217});
  EXPECT_EQ(rig.readsMs, readTimes(pauses));
  Ranges expectedRanges(10, {20, 70});
  expectedRanges.insert(expectedRanges.end(), 4, {0, 50});
  EXPECT_EQ(rig.ranges, expectedRanges);
  // The last pause (233 ms) ends with the link found down: no read.
  EXPECT_EQ(rig.nowMs(), rig.readsMs.back() + 233);
  EXPECT_EQ(rig.pingsTaken(), 14);
}

TEST(TimeSyncPingsTest, FailedAndUnparsableReadsKeepTheScheduleAndAreNotIngested) {
  Rig rig({Answer::valid, Answer::fails, Answer::shortBlock, Answer::valid, Answer::fails,
           Answer::fails, Answer::shortBlock, Answer::valid, Answer::fails, Answer::valid,
           Answer::fails, Answer::valid});
  rig.draws = {20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 0, 10};
  rig.linkDropsAtRead = 12;
  async::TaskHandle<void> task = async::spawn(rig.sim, timeSyncTask(rig.inputs()));
  task.wait();

  EXPECT_EQ(rig.readsMs, readTimes({20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 200}));
  Ranges expectedRanges(10, {20, 70});
  expectedRanges.insert(expectedRanges.end(), 2, {0, 50});
  EXPECT_EQ(rig.ranges, expectedRanges);
  EXPECT_EQ(rig.pingsTaken(), 5);
}

TEST(TimeSyncPingsTest, CancellingDuringAPauseEndsTheTaskAtOnce) {
  Rig rig;
  rig.draws = {40};
  async::TaskHandle<void> task = async::spawn(rig.sim, timeSyncTask(rig.inputs()));
  rig.sim.advanceBy(25 * kMs);
  task.cancel();
  rig.sim.runUntilIdle();
  EXPECT_TRUE(task.isDone());
  EXPECT_NO_THROW(task.wait());
  EXPECT_EQ(rig.nowMs(), 25);
  EXPECT_EQ(rig.readsMs, Times{0});
  EXPECT_EQ(rig.sim.pendingTimerCount(), 0u);
}

TEST(TimeSyncPingsTest, CancellingWhileAReadIsInFlightEndsWhenItReturnsWithoutIngestingIt) {
  const struct {
    const char* name;
    std::int64_t cancelAtMs;
    Times readsMs;
    std::int64_t pingsTaken;
  } kCases[] = {
      {"DuringTheBurst", 2, {0}, 0},
      // The burst's read ends at 4 ms, the next starts 20 ms later and ends at 28 ms.
      {"AfterTheBurst", 26, {0, 24}, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.readNs = 4 * kMs;
    rig.draws = {20};
    async::TaskHandle<void> task = async::spawn(rig.sim, timeSyncTask(rig.inputs()));
    rig.sim.advanceBy(static_cast<std::uint64_t>(c.cancelAtMs) * kMs);
    task.cancel();
    EXPECT_NO_THROW(task.wait());
    EXPECT_EQ(rig.nowMs(), c.readsMs.back() + 4);
    EXPECT_EQ(rig.readsMs, c.readsMs);
    EXPECT_EQ(rig.pingsTaken(), c.pingsTaken);
  }
}

TEST(TimeSyncPingsTest, AReadFailingWithACancellationEndsTheScheduleWithIt) {
  const struct {
    const char* name;
    std::vector<Answer> script;
    Times readsMs;
  } kCases[] = {
      {"BareDuringTheBurst", {Answer::cancelled}, {0}},
      {"WrappedDuringTheBurst", {Answer::cancelledAsError}, {0}},
      {"BareAfterTheBurst", {Answer::valid, Answer::cancelled}, {0, 20}},
      {"WrappedAfterTheBurst", {Answer::valid, Answer::cancelledAsError}, {0, 20}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig schedule(c.script);
    schedule.draws = {20};
    const TimeSyncPingInputs inputs = schedule.inputs();
    EXPECT_THROW(async::blockOn(schedule.sim, runTimeSyncPings(inputs)), async::CancellationError);
    EXPECT_EQ(schedule.readsMs, c.readsMs);

    Rig task(c.script);
    task.draws = {20};
    EXPECT_NO_THROW(async::blockOn(task.sim, timeSyncTask(task.inputs())));
    EXPECT_EQ(task.readsMs, c.readsMs);
  }
}

TEST(TimeSyncPingsTest, TheRuntimeDrawsWholeMillisecondPausesFromTheClosedRanges) {
  Rig rig;
  rig.linkDropsAtRead = 1 + 10 + 200;
  async::TaskHandle<void> task = async::spawn(rig.sim, timeSyncTask(rig.inputs(false)));
  task.wait();
  ASSERT_EQ(rig.readsMs.size(), 211u);
  Times pauses(rig.readsMs.size());
  std::adjacent_difference(rig.readsMs.begin(), rig.readsMs.end(), pauses.begin());
  for (std::size_t i = 1; i < pauses.size(); ++i) {
    SCOPED_TRACE(i);
    const auto [lo, hi] = i <= 10 ? std::pair{20, 70} : std::pair{200, 250};
    EXPECT_GE(pauses[i], lo);
    EXPECT_LE(pauses[i], hi);
  }
}

TEST(SleepMsOnRuntimeTest, SleepsWholeMillisecondsAndNeverWrapsAround) {
  SimulatedRuntime sim(3);
  async::blockOn(sim, sleepMsOnRuntime(-5));
  EXPECT_EQ(sim.nowNs(), SimulatedRuntime::kStartNs);
  async::blockOn(sim, sleepMsOnRuntime(30));
  EXPECT_EQ(sim.nowNs(), SimulatedRuntime::kStartNs + 30 * kMs);

  // One millisecond more than the nanosecond clock can hold: sleeps to its end.
  constexpr std::int64_t kPastTheClock = std::numeric_limits<std::uint64_t>::max() / kMs + 1;
  async::TaskHandle<void> endless = async::spawn(sim, sleepMsOnRuntime(kPastTheClock));
  sim.advanceBy(86'400'000 * kMs);
  EXPECT_FALSE(endless.isDone());
  endless.cancel();
  EXPECT_THROW(endless.wait(), async::CancellationError);
}

}  // namespace
}  // namespace moxell
