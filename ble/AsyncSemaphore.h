#pragma once

// AsyncSemaphore: a counting semaphore for tasks, first come first served.
//
//   AsyncSemaphore sem(1);
//   co_await sem.wait();   // holds a permit from here
//   ...
//   sem.signal();          // gives it back; the oldest waiter gets it
//
// Each connection owns one with a single permit and holds it across every read, write and
// notification switch, so at most one such operation is in flight per connection.
//
// - wait(): inside a task only. Ends at once when a permit is free (taking it), otherwise when a
//   signal() hands this waiter the permit; waiters are served oldest first. Never fails and is not
//   cancellable: a cancelled waiter stays queued until it is signalled.
// - signal(): gives one permit back; any thread or task, never suspends. With waiters queued the
//   permit passes straight to the oldest (permits() stays 0), which is resumed after the mutex is
//   released (queued on its runtime, never run inline). Pair every signal() with one completed
//   wait().
// - Invariant: waiters are queued only while permits() is 0.
//
// The semaphore must outlive its waiters; its owner keeps it alive across the operations that use
// it. Not copyable.

#include <cstdint>
#include <deque>
#include <mutex>

#include "platform/async/Continuation.h"
#include "platform/async/Task.h"

namespace moxell {

class AsyncSemaphore {
 public:
  // Precondition: permits >= 0.
  explicit AsyncSemaphore(std::int64_t permits);
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  async::Task<void> wait();
  void signal();

  // Free permits and queued waiters, for diagnostics and tests.
  std::int64_t permits() const;
  std::size_t waiterCount() const;

 private:
  mutable std::mutex mutex_;
  std::int64_t permits_;
  std::deque<async::Continuation<void>> waiters_;  // oldest first
};

}  // namespace moxell
