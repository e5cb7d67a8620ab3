#pragma once

// LinkJitter: seeded one-way delays of a simulated radio link, in microseconds.
//
// Every delay has a fixed part (air time and stack) and a wait for the next connection event,
// uniform over [0, jitterUs). The two directions differ: the way back to the host (read replies
// and notifications) adds an exponential tail of mean jitterUs / 4 (the host's scheduling) and,
// in 2 % of the cases, one more connection interval (a retransmission). The time
// synchronisation cannot see this asymmetry in round trips; its fixed part is the floor of its
// error.

#include "sim/SeededRandom.h"

namespace moxell::sim {

class LinkJitter {
 public:
  LinkJitter(SeededRandom& random, double fixedUs, double jitterUs)
      : random_(random), fixedUs_(fixedUs), jitterUs_(jitterUs) {}

  double fixedUs() const { return fixedUs_; }
  double jitterUs() const { return jitterUs_; }

  // Host to headset.
  double uplinkUs() { return fixedUs_ + jitterUs_ * random_.uniform(); }

  // Headset to host.
  double downlinkUs() {
    double delay = fixedUs_ + jitterUs_ * random_.uniform() + random_.exponential(jitterUs_ / 4);
    if (random_.uniform() < 0.02) delay += jitterUs_;
    return delay;
  }

 private:
  SeededRandom& random_;
  double fixedUs_;
  double jitterUs_;
};

}  // namespace moxell::sim
