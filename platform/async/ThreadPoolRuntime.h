#pragma once

// ThreadPoolRuntime: the runtime of the running kit. Runtime::shared() is the process-wide
// instance; tests may create their own (stress tests).
//
// - Executor: a fixed pool of threads taking jobs (task slices, serial-queue drains, fired timers)
//   from one first-in-first-out queue. Any thread may post. When the queue runs empty, one
//   worker at a time polls it for some tens of microseconds before sleeping, so that a task
//   resumed right after it suspended (a stream element, a reply) needs no thread wake-up.
// - Clock: CLOCK_MONOTONIC in nanoseconds (the host's monotonic uptime).
// - Timers: one timer thread sleeps until the earliest deadline and then queues the due jobs on
//   the pool, in deadline order, same deadlines in order of creation.
// - Random source: a 64-bit Mersenne Twister seeded from std::random_device, under a mutex.
// - Destruction (from a thread of its own neither pool nor task): stops the timer thread and the
//   workers (a job already running finishes first), then drops what has not run and destroys the
//   frames of the tasks still suspended, as Runtime.h describes.

#include <cstddef>

#include "platform/async/Runtime.h"

namespace moxell::async {

class ThreadPoolRuntime final : public Runtime {
 public:
  // `threads` workers; 0 means std::thread::hardware_concurrency(), at least 2.
  explicit ThreadPoolRuntime(std::size_t threads = 0);
  ~ThreadPoolRuntime() override;

  std::size_t threadCount() const noexcept { return threads_; }

 private:
  std::size_t threads_;
};

}  // namespace moxell::async
