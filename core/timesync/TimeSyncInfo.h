#pragma once

// TimeSyncInfo: the public quality report of a session's time synchronisation
// (DeviceSession::timeSyncInfo). A plain value, fixed at creation; equality compares field by
// field, the doubles as numbers.

#include <cstdint>

namespace moxell {

class TimeSyncInfo {
 public:
  constexpr TimeSyncInfo(bool supported, std::int64_t pings, double minRttMs,
                         double uplinkEnvelopeMs, double sampleRateHz, bool valid)
      : supported_(supported),
        pings_(pings),
        minRttMs_(minRttMs),
        uplinkEnvelopeMs_(uplinkEnvelopeMs),
        sampleRateHz_(sampleRateHz),
        valid_(valid) {}

  // A time-sync read has returned a block that parses since the most recent stream start (false
  // before the first stream).
  constexpr bool supported() const { return supported_; }
  // Time-sync replies accepted over the session's life.
  constexpr std::int64_t pings() const { return pings_; }
  // Smallest round trip of the clock window, milliseconds; 0 when the window is empty.
  constexpr double minRttMs() const { return minRttMs_; }
  // Median uplink excess of the window over the fitted clock line, milliseconds; 0 when the
  // window is empty.
  constexpr double uplinkEnvelopeMs() const { return uplinkEnvelopeMs_; }
  // Fitted samples per second of the running stream; 0 when there is no sample line.
  constexpr double sampleRateHz() const { return sampleRateHz_; }
  // The sample-to-host mapping is usable now for the running stream.
  constexpr bool valid() const { return valid_; }

  friend constexpr bool operator==(const TimeSyncInfo&, const TimeSyncInfo&) = default;

 private:
  bool supported_;
  std::int64_t pings_;
  double minRttMs_;
  double uplinkEnvelopeMs_;
  double sampleRateHz_;
  bool valid_;
};

}  // namespace moxell
