/*
 * Races two children: a watcher that reads states from a stream and a sleeper that throws once its
 * limit has passed. waitForPoweredOn() turns the result into text, "on" if the deciding child
 * returned normally and the exception's message if it threw. Each child logs a line just before it
 * ends, so the order of the log shows who came first, and two lines show that the loser was
 * awaited too.
 */
#include "platform/async/Race.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/async/AsyncStream.h"
#include "platform/async/BlockOn.h"
#include "platform/async/Cancellation.h"
#include "platform/async/SimulatedRuntime.h"
#include "platform/async/TaskHandle.h"

namespace moxell::async {
namespace {

constexpr std::uint64_t kStart = SimulatedRuntime::kStartNs;
constexpr std::uint64_t kLimitNs = 15'000'000'000;

// The shape of a wait for an adapter: a watcher of a state stream racing a sleeper that fails.
struct Adapter {
  // Both children write here through a reference, so it has to outlive the race.
  std::vector<std::string> log;
};

Task<void> watcher(AsyncStream<int> states, Adapter& a) {
  // States other than 4 and 5 are passed over: after a 1 the loop simply waits for the next
  // report.
  while (std::optional<int> s = co_await states.next()) {
    if (*s == 5) {
      a.log.push_back("watcher: powered on");
      co_return;
    }
    if (*s == 4) {
      a.log.push_back("watcher: powered off");
      throw std::runtime_error("bluetoothOff");
    }
  }
  // next() gives an empty optional for both a cancelled task and an ended stream, so the flag has
  // to tell them apart. Either way the watcher returns normally, which a race counts as success.
  a.log.push_back(isCancelled() ? "watcher: cancelled" : "watcher: stream ended");
}

Task<void> sleeper(Adapter& a) {
  try {
    co_await sleepNs(kLimitNs);
  } catch (const CancellationError&) {
    a.log.push_back("sleeper: cancelled");
    // Without the rethrow a cancelled sleeper would end normally, and if it ended first the race
    // would report "on".
    throw;
  }
  a.log.push_back("sleeper: timed out");
  throw std::runtime_error("timeout(bluetooth power on)");
}

Task<std::string> waitForPoweredOn(AsyncStream<int> states, Adapter& a) {
  std::string outcome = "on";
  try {
    co_await race(watcher(std::move(states), a), sleeper(a));
  } catch (const std::exception& e) {
    outcome = e.what();
  }
  co_return outcome;
}

TEST(RaceTest, TheFirstChildToEndDecidesAndTheOtherIsCancelledAndAwaited) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint64_t, int>> reports;  // (time after start, state)
    std::string outcome;
    std::uint64_t endNs;
    std::vector<std::string> log;
  };
  const std::vector<Case> kCases = {
      {"powered on after two seconds", {{0, 0}, {2'000'000'000, 5}}, "on", 2'000'000'000,
       {"watcher: powered on", "sleeper: cancelled"}},
      {"powered off while waiting", {{0, 1}, {1'000, 4}}, "bluetoothOff", 1'000,
       {"watcher: powered off", "sleeper: cancelled"}},
      {"stays resetting", {{0, 1}, {3'000'000'000, 1}}, "timeout(bluetooth power on)", kLimitNs,
       {"sleeper: timed out", "watcher: cancelled"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SimulatedRuntime sim;
    Adapter adapter;
    auto [states, feeder] = AsyncStream<int>::makeStream();
    auto reporter = [](StreamFeeder<int> f, std::vector<std::pair<std::uint64_t, int>> reports) -> Task<void> {
      std::uint64_t at = 0;
      for (auto [t, s] : reports) {
        // Reports carry times since the start, so the task sleeps for the difference: 0 and then
        // 2'000'000'000 in the first case. The times must not decrease, because the subtraction is
        // unsigned.
        co_await sleepNs(t - at);
        at = t;
        f.yield(int{s});
      }
      // In the third case the last report comes at 3 s, so the stream stays open well past the 15
      // s limit. If it ended earlier, the watcher would return and the outcome would be "on"
      // instead of the timeout.
      co_await sleepNs(60'000'000'000);  // keeps the feeding end open
    };
    TaskHandle<void> r = spawn(reporter(feeder, c.reports));
    feeder = StreamFeeder<int>();
    EXPECT_EQ(blockOn(sim, waitForPoweredOn(std::move(states), adapter)), c.outcome);
    // The race ends at the time of the deciding event; cancelling and awaiting the loser takes no
    // simulated time.
    EXPECT_EQ(sim.nowNs(), kStart + c.endNs);
    EXPECT_EQ(adapter.log, c.log);
  }
}

// Cancelling the racing task cancels both children; the first of them to end decides.
TEST(RaceTest, CancellingTheParentCancelsBothChildren) {
  // Different seeds may order the two cancelled children differently, so the checks below accept
  // either order, each with its own outcome.
  for (std::uint64_t seed = 0; seed < 8; ++seed) {
    SCOPED_TRACE(seed);
    SimulatedRuntime sim(seed);
    Adapter adapter;
    auto [states, feeder] = AsyncStream<int>::makeStream();
    TaskHandle<std::string> h = spawn(waitForPoweredOn(std::move(states), adapter));
    // One second is short of the 15 s limit, and the feeder here stays open, so both children are
    // still waiting when the cancellation comes.
    sim.advanceBy(1'000'000'000);
    h.cancel();
    const std::string outcome = h.wait();
    EXPECT_EQ(sim.nowNs(), kStart + 1'000'000'000);
    // An assertion that stops the test, because both entries are indexed below.
    ASSERT_EQ(adapter.log.size(), 2u);
    // The sleeper ends with CancellationError, the watcher normally: whichever ends first wins.
    if (adapter.log[0] == "sleeper: cancelled") {
      EXPECT_EQ(outcome, "CancellationError");
      EXPECT_EQ(adapter.log[1], "watcher: cancelled");
    } else {
      // The cancelled watcher returned without an error, so the outcome is "on" although state 5
      // was never reported.
      EXPECT_EQ(outcome, "on");
      EXPECT_EQ(adapter.log, (std::vector<std::string>{"watcher: cancelled", "sleeper: cancelled"}));
    }
  }
}

TEST(RaceTest, AParentCancelledBeforeTheRaceStartsItsChildrenCancelled) {
  SimulatedRuntime sim;
  Adapter adapter;
  auto body = [](Adapter& a) -> Task<std::string> {
    auto [states, feeder] = AsyncStream<int>::makeStream();
    // A watcher that started uncancelled would find this 5 at once.
    feeder.yield(5);
    co_return co_await waitForPoweredOn(std::move(states), a);
  };
  TaskHandle<std::string> h = spawn(body(adapter));
  h.cancel();
  (void)h.wait();
  // The clock has not moved, so the sleeper did not wait for its limit. Both children still ran to
  // their ends, as the two log lines show.
  EXPECT_EQ(sim.nowNs(), kStart);
  EXPECT_EQ(adapter.log.size(), 2u);
}

}  // namespace
}  // namespace moxell::async
