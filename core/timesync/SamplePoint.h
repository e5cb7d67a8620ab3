#pragma once

// SamplePoint: one point of TimeSync's sample line: the headset time at which a sample was taken
// and that sample's counter.
//
// `device` is headset microseconds, already unwrapped to 64 bits (a reply's headset time less the
// sample age it reports); `sample` is the headset's 32-bit sample counter unwrapped across its
// wraps within one stream. A plain value, fixed at creation.

#include <cstdint>

namespace moxell {

class SamplePoint {
 public:
  constexpr SamplePoint(std::int64_t device, std::int64_t sample) : device_(device), sample_(sample) {}

  constexpr std::int64_t device() const { return device_; }
  constexpr std::int64_t sample() const { return sample_; }

  friend constexpr bool operator==(const SamplePoint&, const SamplePoint&) = default;

 private:
  std::int64_t device_;
  std::int64_t sample_;
};

}  // namespace moxell
