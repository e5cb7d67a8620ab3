#pragma once

// Ping: one accepted time-sync round trip in the clock window of TimeSync.
//
// All three times are microseconds held as signed 64-bit integers: `sent` and `received` are the
// host monotonic clock (nanoseconds / 1000, truncated) when the read was issued and when its reply
// arrived; `device` is the reply's headset clock extended from 32 to 64 bits (TimeSync's unwrap).
// A plain value, fixed at creation.

#include <cstdint>

namespace moxell {

class Ping {
 public:
  constexpr Ping(std::int64_t sent, std::int64_t received, std::int64_t device)
      : sent_(sent), received_(received), device_(device) {}

  constexpr std::int64_t sent() const { return sent_; }
  constexpr std::int64_t received() const { return received_; }
  constexpr std::int64_t device() const { return device_; }

  friend constexpr bool operator==(const Ping&, const Ping&) = default;

 private:
  std::int64_t sent_;
  std::int64_t received_;
  std::int64_t device_;
};

}  // namespace moxell
