#pragma once

// HeadsetClock: the true clocks of a simulated headset against a simulated host timeline.
//
// The headset's free-running microsecond clock reads
//   device(h) = startUs + (1 + skew) * h
// at host time h (microseconds, double), and is reported on the wire modulo 2^32. While a stream
// runs, the headset takes sample k (k = 0, 1, ...) at headset time streamStartUs + k * 1e6 / rate
// and counts it as (firstCounter + k) modulo 2^32. replyAt builds the 20-byte time-sync block the
// headset sends when a read reaches it at a host instant.
//
// Used by the tests and benchmarks of the time synchronisation as the ground truth. A plain
// value; not thread-safe.

#include <cmath>
#include <cstdint>

#include "protocol/Bytes.h"

namespace moxell::sim {

class HeadsetClock {
 public:
  // startUs: headset clock at host time 0 (unwrapped; put it just below a multiple of 2^32 to
  // have the wire value wrap during a run). skew: headset rate minus 1 (2e-4 is +200 ppm).
  // rateHz: sample rate on the headset's clock. streamStartUs: headset time of sample 0.
  // firstCounter: the wire counter of sample 0.
  HeadsetClock(double startUs, double skew, double rateHz, double streamStartUs,
               std::uint32_t firstCounter)
      : startUs_(startUs),
        skew_(skew),
        rateHz_(rateHz),
        streamStartUs_(streamStartUs),
        firstCounter_(firstCounter) {}

  double skew() const { return skew_; }
  double rateHz() const { return rateHz_; }
  std::uint32_t firstCounter() const { return firstCounter_; }

  // Unwrapped headset time at host time hostUs.
  double deviceUsAt(double hostUs) const { return startUs_ + (1 + skew_) * hostUs; }
  // Host time at which the headset clock reads deviceUs.
  double hostUsAt(double deviceUs) const { return (deviceUs - startUs_) / (1 + skew_); }

  // Headset time at which sample k (counted from 0 at stream start) is taken.
  double sampleDeviceUs(std::int64_t k) const {
    return streamStartUs_ + static_cast<double>(k) * 1e6 / rateHz_;
  }
  // Host time at which sample k is taken: the truth that mapped times are compared with.
  double sampleHostUs(std::int64_t k) const { return hostUsAt(sampleDeviceUs(k)); }
  // The newest sample taken at or before headset time deviceUs; -1 before the stream starts.
  std::int64_t lastSampleAt(double deviceUs) const {
    if (deviceUs < streamStartUs_) return -1;
    auto k = static_cast<std::int64_t>(std::floor((deviceUs - streamStartUs_) * rateHz_ / 1e6));
    while (k > 0 && sampleDeviceUs(k) > deviceUs) --k;
    while (sampleDeviceUs(k + 1) <= deviceUs) ++k;
    return k;
  }
  // Wire counter of sample k.
  std::uint32_t counterOf(std::int64_t k) const {
    return static_cast<std::uint32_t>(firstCounter_ + static_cast<std::uint64_t>(k));
  }

  // The block the headset sends for a read that reaches it at host time hostUs. The headset
  // clock is read as a whole microsecond; a streaming reply carries the newest sample's counter
  // and its age in whole microseconds with the streaming and sample-valid flags.
  Bytes replyAt(double hostUs, std::uint8_t seq, std::uint8_t streamGen, bool streaming) const {
    const double now = std::floor(deviceUsAt(hostUs));
    const auto tNow = static_cast<std::uint32_t>(static_cast<std::uint64_t>(now));
    std::uint8_t flags = 0;
    std::uint32_t sampleNumber = 0;
    std::uint32_t sampleAge = 0xFFFFFFFFu;
    const std::int64_t k = streaming ? lastSampleAt(now) : -1;
    if (k >= 0) {
      flags = 1 | 4;
      sampleNumber = counterOf(k);
      sampleAge = static_cast<std::uint32_t>(std::floor(now - sampleDeviceUs(k)));
    }
    Bytes block(20, 0);
    block[0] = 1;
    block[1] = flags;
    block[2] = streamGen;
    block[3] = seq;
    putLe32(block, 4, sampleNumber);
    putLe32(block, 8, sampleAge);
    putLe32(block, 12, tNow);
    block[16] = 24;  // connection interval (carried, not used)
    return block;
  }

 private:
  static void putLe32(Bytes& block, std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) block[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }

  double startUs_;
  double skew_;
  double rateHz_;
  double streamStartUs_;
  std::uint32_t firstCounter_;
};

}  // namespace moxell::sim
