#pragma once

// PingSchedule: the pauses of the session's time-sync pings, drawn like the scheduler draws them,
// for simulations that generate the ping times themselves (no runtime, no real time).
//
// After the burst's successful read come ten pauses of 20 to 70 ms, then pauses of 200 to 250 ms,
// whole milliseconds drawn uniformly and independently. Each pause starts when the previous
// read's reply has arrived.

#include <cstdint>

#include "sim/SeededRandom.h"

namespace moxell::sim {

class PingSchedule {
 public:
  explicit PingSchedule(SeededRandom& random) : random_(random) {}

  // The pause before the next read, milliseconds.
  std::int64_t nextPauseMs() {
    if (fastLeft_ > 0) {
      --fastLeft_;
      return random_.inRange(20, 70);
    }
    return random_.inRange(0, 50) + 200;
  }

 private:
  SeededRandom& random_;
  int fastLeft_ = 10;
};

}  // namespace moxell::sim
