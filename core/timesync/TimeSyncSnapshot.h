#pragma once

// TimeSyncSnapshot: the quality figures of a TimeSync at one host instant (TimeSync::snapshot),
// from which the session builds its public TimeSyncInfo. A plain value, fixed at creation.

#include <cstdint>

namespace moxell {

class TimeSyncSnapshot {
 public:
  constexpr TimeSyncSnapshot(bool supported, std::int64_t pingsTaken, double minRttMs,
                             double uplinkExcessMs, double sampleRateHz, bool mappingValid)
      : supported_(supported),
        pingsTaken_(pingsTaken),
        minRttMs_(minRttMs),
        uplinkExcessMs_(uplinkExcessMs),
        sampleRateHz_(sampleRateHz),
        mappingValid_(mappingValid) {}

  // A time-sync read has returned a block that parses since the most recent stream start.
  constexpr bool supported() const { return supported_; }
  // Replies accepted into the clock window over the object's life.
  constexpr std::int64_t pingsTaken() const { return pingsTaken_; }
  // Smallest round trip of the window at the last fit, milliseconds; 0 with an empty window.
  constexpr double minRttMs() const { return minRttMs_; }
  // Median uplink excess over the fitted line at the last fit, milliseconds; 0 with an empty window.
  constexpr double uplinkExcessMs() const { return uplinkExcessMs_; }
  // Fitted samples per second of the running stream; 0 when the sample model has no points.
  constexpr double sampleRateHz() const { return sampleRateHz_; }
  // A host time at the snapshot's instant converts to a sample position.
  constexpr bool mappingValid() const { return mappingValid_; }

  friend constexpr bool operator==(const TimeSyncSnapshot&, const TimeSyncSnapshot&) = default;

 private:
  bool supported_;
  std::int64_t pingsTaken_;
  double minRttMs_;
  double uplinkExcessMs_;
  double sampleRateHz_;
  bool mappingValid_;
};

}  // namespace moxell
