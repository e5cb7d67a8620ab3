#pragma once

// StreamClock: the running sample stream's clock, shared by the session's stream task and the
// session's time mapping.
//
// It holds the stream's fixed set-up, `srate` (the configuration's device rate, samples per
// second) and `impedance` (the stream measures impedance), and the current PacketMark. The stream
// start creates it with the mark (0, host time of the change to `streaming`); the packet loop
// replaces the mark after every decoded packet; the time mapping reads it to turn a host time
// into a sample index when the time synchronisation cannot answer.
//
// Threads: srate() and impedance() are fixed and read without locking. The mark is guarded by
// the clock's own mutex, held only to copy or replace it (both parts at once, never torn); any
// thread may call every member, and nothing else is locked while it is held. Held by
// std::shared_ptr; not copyable.

#include <cstdint>
#include <mutex>

#include "core/session/PacketMark.h"

namespace moxell {

class StreamClock {
 public:
  StreamClock(std::int64_t srate, bool impedance, PacketMark mark)
      : srate_(srate), impedance_(impedance), mark_(mark) {}
  StreamClock(const StreamClock&) = delete;
  StreamClock& operator=(const StreamClock&) = delete;

  std::int64_t srate() const { return srate_; }
  bool impedance() const { return impedance_; }

  // A copy of the current mark.
  PacketMark mark() const {
    std::lock_guard guard(lock_);
    return mark_;
  }
  // Replaces the mark.
  void setMark(PacketMark mark) {
    std::lock_guard guard(lock_);
    mark_ = mark;
  }

  // mark().sampleIndexAt(srate(), hostNs): the index of the sample at host time `hostNs`
  // (nanoseconds) extrapolated from the current mark; never negative (PacketMark.h).
  std::int64_t sampleIndexAt(std::uint64_t hostNs) const {
    return mark().sampleIndexAt(srate_, hostNs);
  }

 private:
  const std::int64_t srate_;
  const bool impedance_;
  mutable std::mutex lock_;
  PacketMark mark_;
};

}  // namespace moxell
