#pragma once

// PacketMark: where a running stream stands: the sample index that the next packet starts with,
// and the host time at which the packet before it arrived.
//
// `nextSample` is a sample index of the headset's counter (0 at stream start; afterwards the
// counter at the end of the last decoded packet plus one, in 0 to 2^32 - 1). `hostNs` is the
// host monotonic clock in nanoseconds at which that packet was stamped (at stream start: the
// clock reading taken as the stream became `streaming`). A plain value, fixed at creation.

#include <cstdint>

namespace moxell {

class PacketMark {
 public:
  constexpr PacketMark(std::int64_t nextSample, std::uint64_t hostNs)
      : nextSample_(nextSample), hostNs_(hostNs) {}

  constexpr std::int64_t nextSample() const { return nextSample_; }
  constexpr std::uint64_t hostNs() const { return hostNs_; }

  // The index of the sample taken at host time `hostNs` (nanoseconds) on a stream of `srate`
  // samples per second, extrapolated from this mark: nextSample() plus srate times the elapsed
  // seconds, rounded to the nearest integer with halves away from zero. The elapsed time is the
  // difference of the two host times modulo 2^64 read as a signed number, so a time before the
  // mark counts backwards. Never negative: a result below 1 gives 0. A result beyond the 64-bit
  // range (not reachable with the headsets' rates) gives INT64_MAX. Not reduced modulo 2^32.
  std::int64_t sampleIndexAt(std::int64_t srate, std::uint64_t hostNs) const;

  friend constexpr bool operator==(const PacketMark&, const PacketMark&) = default;

 private:
  std::int64_t nextSample_;
  std::uint64_t hostNs_;
};

}  // namespace moxell
