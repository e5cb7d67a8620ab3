#pragma once

// ReceivedPacket: one stream-data notification stamped with the host clock when the packet pump
// took it from the connection.
//
// `bytes` are the notification exactly as the connection delivered it (digital-input tail
// included); `hostTimeNs` is the session's host clock (monotonic nanoseconds) read by the pump.
// A plain value, fixed at creation; hand it between threads freely.

#include <cstdint>
#include <utility>

#include "protocol/Bytes.h"

namespace moxell {

class ReceivedPacket {
 public:
  ReceivedPacket(Bytes bytes, std::uint64_t hostTimeNs)
      : bytes_(std::move(bytes)), hostTimeNs_(hostTimeNs) {}

  const Bytes& bytes() const { return bytes_; }
  std::uint64_t hostTimeNs() const { return hostTimeNs_; }

  friend bool operator==(const ReceivedPacket&, const ReceivedPacket&) = default;

 private:
  Bytes bytes_;
  std::uint64_t hostTimeNs_;
};

}  // namespace moxell
