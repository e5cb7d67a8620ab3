#pragma once

// SimulatedRuntime: the deterministic runtime of the tests.
//
//   TEST(Connect, TimesOutAfterFifteenSeconds) {
//     async::SimulatedRuntime sim(/*seed=*/3);   // current runtime of this thread from now on
//     auto result = async::blockOn(sim, connectScenario());   // 15 s pass in no real time
//     EXPECT_EQ(sim.nowNs(), async::SimulatedRuntime::kStartNs + 15'000'000'000);
//   }
//
// - One thread: everything runs on the thread that drives it (blockOn, TaskHandle::wait,
//   runUntilIdle, advanceBy), which must be the thread that created it. That thread is also the
//   runtime's "plain" thread: from construction to destruction, Runtime::current() there is this
//   runtime (the previous current runtime is restored on destruction). Precondition: runtimes
//   are destroyed on that thread in reverse order of creation, outside every RuntimeScope opened
//   after them (checked: the program stops otherwise).
// - Clock: starts at kStartNs and stands still while work is ready. When no job is ready it jumps
//   to the earliest pending timer and fires every timer due at that instant (same deadline: in
//   order of creation). No real time passes. A task that polls with yieldNow() is always ready,
//   so it keeps the clock still: blockOn() and TaskHandle::wait() report such a run as a stall
//   (std::logic_error, "simulated runtime stalled: the ready tasks only poll with yieldNow()...")
//   once kYieldPollLimit jobs in a row were tasks resuming from yieldNow(). The other stall, a
//   task that can never end (every task idle, no timer pending), is reported the same way.
// - Scheduling: the next job is drawn from the ready jobs by a pseudo-random generator seeded with
//   `seed`, so one seed gives one interleaving, and running a test over several seeds explores
//   others. The random source (randomInRange) is a second generator derived from the same seed.
//   The generators are specified exactly (SplitMix64), so a seed gives the same run everywhere.
// - Posting from other threads is safe (a mutex guards the queues) but makes the run depend on
//   timing; feed streams from plain threads only on a ThreadPoolRuntime.
// - Destruction: as Runtime.h describes (frames of suspended tasks destroyed, timers dropped).

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/async/Runtime.h"

namespace moxell::async {

class SimulatedRuntime final : public Runtime {
 public:
  // The clock's value at creation: 1 s, so that 0 is never a valid timestamp.
  static constexpr std::uint64_t kStartNs = 1'000'000'000;
  // Jobs in a row, all of them tasks resuming from yieldNow() with no timer fired in between,
  // after which blockOn() and TaskHandle::wait() report a stall.
  static constexpr std::size_t kYieldPollLimit = 100'000;

  explicit SimulatedRuntime(std::uint64_t seed = 0);
  ~SimulatedRuntime() override;

  // Runs ready jobs until none is ready, without moving the clock. Returns the number run.
  std::size_t runUntilIdle();
  // Runs work and fires timers up to nowNs() + ns (jumping from timer to timer), then sets the
  // clock to exactly that time. Returns the number of jobs run.
  std::size_t advanceBy(std::uint64_t ns);

  // Jobs ready to run, and timers not yet fired.
  std::size_t readyCount() const;
  std::size_t pendingTimerCount() const;

 private:
  std::optional<detail::CurrentCoreScope> scope_;
};

}  // namespace moxell::async
