#pragma once

// Runtime: an executor, a clock and timers, on which tasks, sleeps, streams, continuations and
// serial queues run.
//
// Two kinds exist:
//   - ThreadPoolRuntime (ThreadPoolRuntime.h): a pool of threads on the monotonic clock
//     (CLOCK_MONOTONIC, nanoseconds). Runtime::shared() is the process-wide one that kit code
//     uses by default.
//   - SimulatedRuntime (SimulatedRuntime.h): for tests. One thread, a manual clock that jumps to
//     the next timer when every task is idle, and a seeded scheduling order and random source.
//
// Which runtime is used. Kit code never names a runtime: async::spawn(), sleepNs(), nowNs(),
// randomInRange() and SerialQueue use Runtime::current(), which is
//   1. inside a task or a queued block: the runtime it runs on;
//   2. on a plain thread inside a RuntimeScope (or on the thread that created a SimulatedRuntime,
//      for that runtime's lifetime): that runtime;
//   3. otherwise Runtime::shared().
// A test therefore creates a SimulatedRuntime at the top of its body (or fixture) and everything
// the kit starts from that thread runs on it.
//
// Destruction. Destroying a runtime stops it: no job runs afterwards, pending timers are dropped
// without firing, and every task still suspended on it (or spawned and not yet started) has its
// coroutine frame destroyed, which runs the destructors of its locals. Such a task ends with
// CancellationError without running any more of its code; plain threads blocked on it are
// released, and tasks of other runtimes awaiting its end are resumed with that error. Wake-ups that arrive later (a continuation resumed, a stream fed, a task handle
// cancelled from another runtime or thread) are no-ops. A runtime must not be destroyed from one
// of its own threads or from inside one of its tasks.

#include <cstdint>
#include <memory>

#include "platform/async/RuntimeCore.h"

namespace moxell::async {

class Runtime {
 public:
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  virtual ~Runtime();

  // The process-wide thread-pool runtime. Created on first use and never destroyed (tasks still
  // suspended at exit stay suspended). Any thread.
  static Runtime& shared();
  // The runtime that kit code uses from the calling thread (rules above). Any thread.
  static Runtime& current();

  // The runtime's clock in nanoseconds: monotonic, never decreasing. Any thread.
  std::uint64_t nowNs() const { return core_->nowNs(); }
  // An integer drawn uniformly from the closed range [lo, hi]; precondition lo <= hi. Any thread.
  // Seeded (reproducible) on the simulated runtime.
  std::int64_t randomInRange(std::int64_t lo, std::int64_t hi) { return core_->randomInRange(lo, hi); }

  // Number of spawned tasks that have not ended yet (started, suspended or queued).
  std::size_t liveTaskCount() const { return core_->liveTaskCount(); }

  // Internal: the core shared by every object that runs on this runtime.
  const std::shared_ptr<detail::RuntimeCore>& core() const noexcept { return core_; }

 protected:
  Runtime() = default;
  // Called once by the derived constructor.
  void setCore(std::shared_ptr<detail::RuntimeCore> core) { core_ = std::move(core); }

 private:
  std::shared_ptr<detail::RuntimeCore> core_;
};

// Makes `runtime` the current runtime of the calling plain thread for the scope's lifetime.
// Scopes nest; destroy them in reverse order on the thread that created them.
class RuntimeScope {
 public:
  explicit RuntimeScope(Runtime& runtime) noexcept : scope_(runtime.core().get()) {}

 private:
  detail::CurrentCoreScope scope_;
};

// Runtime::current().nowNs(): the clock kit code reads (host timestamps, time-outs).
std::uint64_t nowNs();
// Runtime::current().randomInRange(lo, hi): the system's random source for the kit.
std::int64_t randomInRange(std::int64_t lo, std::int64_t hi);

}  // namespace moxell::async
