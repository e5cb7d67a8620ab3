#pragma once

// ClockModel: TimeSync's model of the headset clock against the host clock.
//
// The fitted line maps a host time h (microseconds) to the headset time at which a request sent
// at h arrives over the fastest path seen:
//
//   device(h) = h + offsetUs + skew * (h - refUs)
//
// This is TimeSync's working state, updated in place by its steps under TimeSync's mutex, so its
// fields are plain data members rather than accessors. Every field starts at zero or empty.

#include <cstdint>
#include <vector>

#include "core/timesync/Ping.h"

namespace moxell {

struct ClockModel {
  // The ping window, oldest first: at most 2048 pings and at most 120 s of send times.
  std::vector<Ping> pings;
  // Raw tNowUs and seq of the last accepted reply (the repeated-reply test).
  std::int64_t lastTNowUs = 0;
  std::int64_t lastSeq = 0;
  // Replies accepted into the window since the TimeSync was created; never reset.
  std::int64_t pingsTaken = 0;
  // The fitted line (see above); skew lies within +-0.0005.
  double offsetUs = 0;
  double skew = 0;
  // Host send time of the newest ping at the last fit (microseconds).
  std::int64_t refUs = 0;
  // Smallest round trip (received - sent) of the window at the last fit, microseconds.
  double minRttUs = 0;
  // Median of the pings' uplink excess over the fitted line at the last fit, microseconds.
  double uplinkExcessUs = 0;

  friend bool operator==(const ClockModel&, const ClockModel&) = default;
};

}  // namespace moxell
