#pragma once

// ThreadPoolRuntime: the runtime of the running kit. Runtime::shared() is the process-wide
// instance; tests may create their own (stress tests).
//
// - Executor: a fixed pool of threads taking jobs (task slices, serial-queue drains) from a
//   first-in-first-out queue. Any thread may post. The jobs of fired timers (the end of a sleep,
//   a delayed block) have a queue of their own, also first-in-first-out, which workers take
//   from first: they are due already, and a backlog of other work (a burst of spawned tasks) must
//   not make every sleep and time-out late by its length. The priority is bounded: while both
//   queues hold jobs, every fifth job taken is an ordinary one, so that sleepers waking faster
//   than the pool serves them make other work late, never wait for ever. No worker polls: a
//   worker with nothing to take parks at once, as polling after every job cost a core tens of
//   microseconds each time a task waited. While jobs run, one worker watches the queue, looking
//   every few tens of microseconds without spinning (a spinning core slows the busy one), and
//   only while the queue holds jobs or has just held some: after a few looks at an empty queue
//   it parks too, so that a long job with nothing queued wakes no other thread. A job posted by
//   a running job (a spawned child, a woken awaiter) is left to its poster's worker while the
//   queue makes progress, so that a task and its children stay on one core; the watcher takes
//   it once it has waited a look without progress (at most about 0.1 ms). A fired timer's job
//   the watcher takes at once, and a job posted from a plain thread too when no job was taken
//   since its last look (the running workers may be in long jobs); while they keep taking jobs,
//   they take it.
// - Waking: a job never waits for the end of a running job while a worker sleeps. A post wakes
//   one sleeping worker unless a worker is watching or a woken one is on its way, and a worker
//   that takes a job while more are queued wakes the next. A worker woken while another runs a
//   job watches rather than take the job, so a burst of posts keeps as few workers busy as it
//   needs and wakes more only while the queue makes no progress. Idle workers wait on a
//   semaphore each; the one that parked last is woken first, the keeper (below) last.
// - Memory: task frames, task states, sleeps, continuations and timer nodes come from
//   BlockPool.h.
// - Clock: CLOCK_MONOTONIC in nanoseconds (the host's monotonic uptime).
// - Timers: kept in several shards, so that threads adding timers at the same time rarely meet
//   on one mutex. One timer thread sleeps until the earliest deadline and then queues the due
//   jobs on the pool, in deadline order, same deadlines in order of creation. A worker between
//   two jobs fires the due timers itself when it sees them due first (one firer at a time, so
//   the order holds): while every worker is busy the timer thread waits for a CPU, and every
//   sleep would end late by that wait. One parked worker at a time, the keeper, waits only
//   until the earliest deadline (within an hour), then fires the due timers and takes their
//   jobs itself; a timer that a job adds (a task going to sleep) is told to the timer thread
//   only when its worker does not then wait for it so. A task sleeping in a loop thus costs
//   one wake-up of one thread per round rather than three (the timer thread told of the new
//   timer, woken at its deadline, and a worker woken for the job).
// - Random source: a 64-bit Mersenne Twister seeded from std::random_device, under a mutex.
// - Destruction (from a thread of its own neither pool nor task): stops the timer thread and the
//   workers (a job already running finishes first), then drops what has not run and destroys the
//   frames of the tasks still suspended, as Runtime.h describes.

#include <cstddef>

#include "platform/async/Runtime.h"

namespace moxell::async {

class ThreadPoolRuntime final : public Runtime {
 public:
  // `threads` workers; 0 means one per CPU the creating thread may use (its affinity mask,
  // lowered to its cgroup's CPU quota; UsableCpus.h), at least 2.
  explicit ThreadPoolRuntime(std::size_t threads = 0);
  ~ThreadPoolRuntime() override;

  std::size_t threadCount() const noexcept { return threads_; }

 private:
  std::size_t threads_;
};

}  // namespace moxell::async
