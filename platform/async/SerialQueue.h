#pragma once

// SerialQueue: blocks that run one at a time, in the order they were submitted, on a runtime's
// threads. It stands in for a serial dispatch queue (the Bluetooth transport's callback queue).
//
// - async(block): queues `block` and returns at once; it never runs the block inline, also when
//   called from a block of the same queue. Any thread.
// - asyncAfter(delayNs, block): queues `block` once the runtime's clock has advanced by delayNs
//   nanoseconds (a runtime timer; no real time passes on the simulated runtime). Blocks that
//   come due at the same time keep their submission order. A delayed block cannot be cancelled:
//   it runs in any case, so a time-out block checks whether its operation is still pending. Any
//   thread.
// - Blocks run one at a time: a block never overlaps another block of the same queue, and every
//   block sees the effects of the blocks before it. Different queues run concurrently on the
//   thread-pool runtime.
// - Blocks must not throw (a throwing block aborts the program) and must not block their thread.
//   A block may call async(), asyncAfter(), spawn tasks, resume continuations and feed streams.
// - Lifetime: like a dispatch queue, the queue's state lives as long as a copy of the
//   SerialQueue or a queued or delayed block does; blocks already submitted still run after every
//   SerialQueue copy is gone. Destroying the runtime drops the blocks that have not run: they
//   are destroyed without running.
// - isCurrent(): true while the calling thread runs a block of this queue.

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/async/Runtime.h"

namespace moxell::async {

namespace detail {
class SerialQueueState;
}

class SerialQueue {
 public:
  // A queue on Runtime::current().
  SerialQueue();
  explicit SerialQueue(Runtime& runtime);

  void async(std::move_only_function<void()> block) const;
  void asyncAfter(std::uint64_t delayNs, std::move_only_function<void()> block) const;
  bool isCurrent() const noexcept;

  friend bool operator==(const SerialQueue& a, const SerialQueue& b) noexcept { return a.state_ == b.state_; }

 private:
  std::shared_ptr<detail::SerialQueueState> state_;
};

}  // namespace moxell::async
