#pragma once

// TimedRead: the result of one characteristic read stamped with the host's monotonic clock (the
// runtime's clock, nanoseconds). Produced by GattConnection::readTimed, consumed by the time
// synchronisation. A plain value fixed at creation, without equality.

#include <cstdint>
#include <utility>

#include "protocol/Bytes.h"

namespace moxell {

class TimedRead {
 public:
  TimedRead(Bytes value, std::uint64_t sentNs, std::uint64_t receivedNs)
      : value_(std::move(value)), sentNs_(sentNs), receivedNs_(receivedNs) {}

  // The bytes read.
  const Bytes& value() const { return value_; }
  // Host monotonic time in nanoseconds taken just before the read was issued.
  std::uint64_t sentNs() const { return sentNs_; }
  // Host monotonic time in nanoseconds taken when the value had arrived.
  std::uint64_t receivedNs() const { return receivedNs_; }

 private:
  Bytes value_;
  std::uint64_t sentNs_;
  std::uint64_t receivedNs_;
};

}  // namespace moxell
