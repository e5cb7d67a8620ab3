#pragma once

// UnsupportedSampleRate: configure refuses a sample rate that the session's hardware revision does
// not support, before anything is sent to the headset.
//
// Hosts read its fields; only the kit builds it (internal::makeUnsupportedSampleRate). No message
// of its own (moxell::Error::message() is absent for it); description() renders
// `UnsupportedSampleRate(hardware: zentaV3, srate: 2000)` with the revision's case name. It
// travels wrapped in moxell::Error.

#include <cstdint>
#include <string>

#include "protocol/DeviceHardware.h"

namespace moxell {

class UnsupportedSampleRate;

namespace internal {
UnsupportedSampleRate makeUnsupportedSampleRate(DeviceHardware hardware, std::int64_t srate);
}  // namespace internal

class UnsupportedSampleRate {
 public:
  // The session's hardware revision.
  DeviceHardware hardware() const { return hardware_; }
  // The requested sample rate in hertz.
  std::int64_t srate() const { return srate_; }

  std::string description() const;

 private:
  friend UnsupportedSampleRate internal::makeUnsupportedSampleRate(DeviceHardware, std::int64_t);
  UnsupportedSampleRate(DeviceHardware hardware, std::int64_t srate)
      : hardware_(hardware), srate_(srate) {}

  DeviceHardware hardware_;
  std::int64_t srate_;
};

namespace internal {
inline UnsupportedSampleRate makeUnsupportedSampleRate(DeviceHardware hardware,
                                                       std::int64_t srate) {
  return UnsupportedSampleRate(hardware, srate);
}
}  // namespace internal

}  // namespace moxell
