#pragma once

// blockOn(task): runs a task to its end from plain code (main, a test body, a host thread) and
// gives its value or rethrows its exception.
//
//   int v = async::blockOn(compute());               // on Runtime::current()
//   async::SimulatedRuntime sim(7);
//   async::blockOn(sim, scenario());                 // drives the simulated runtime
//
// - The task is spawned (never run inline) on the runtime, then the calling thread blocks until
//   it ends. On the simulated runtime the calling thread drives the runtime meanwhile: it runs
//   ready work and, when every task is idle, jumps the clock to the next timer. Other tasks of
//   the runtime keep whatever state they have when blockOn returns (still suspended, timers
//   pending); destroying the runtime cleans them up.
// - On the simulated runtime, a task that can never end (every task idle, no timer pending), or
//   a run in which the ready tasks only poll with yieldNow() (SimulatedRuntime.h), makes blockOn
//   throw std::logic_error("simulated runtime stalled: ...") instead of hanging.
// - Never call it from inside a task or a queued block (precondition): that would block a
//   runtime thread.

#include "platform/async/Runtime.h"
#include "platform/async/Task.h"
#include "platform/async/TaskHandle.h"

namespace moxell::async {

template <class T>
T blockOn(Runtime& runtime, Task<T> task) {
  MOXELL_PRECONDITION(detail::currentTask() == nullptr, "blockOn is not called inside a task");
  TaskHandle<T> handle = spawn(runtime, std::move(task));
  return handle.wait();
}

template <class T>
T blockOn(Task<T> task) {
  return blockOn(Runtime::current(), std::move(task));
}

}  // namespace moxell::async
