#pragma once

// race(first, second): runs two child tasks concurrently; the first to end decides.
//
//   co_await async::race(watchAdapter(), failAfter(15'000'000'000));
//
// - Both tasks are spawned on the current runtime as children of the awaiting task: cancelling
//   the awaiting task (before or during the race) cancels both children. They never run inline.
// - When the first child ends, the other is cancelled and awaited to its end (its result, value
//   or error, is discarded). Then race() returns normally if the first ended normally, or
//   rethrows the first one's error.
// - The wait itself is not cancellable: a cancelled parent waits until both children have ended,
//   and the first of them to end decides the outcome as above.
// - Which child ends first when both end in the same instant is the executor's order (seeded on
//   the simulated runtime).
// Only inside a task.

#include "platform/async/Task.h"

namespace moxell::async {

Task<void> race(Task<void> first, Task<void> second);

}  // namespace moxell::async
