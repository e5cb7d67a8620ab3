/*
 * Renders the refused sample rate together with the case name of the hardware.
 */
#include "core/support/UnsupportedSampleRate.h"

namespace moxell {

namespace {

const char* caseName(DeviceHardware hardware) {
  switch (hardware.kind()) {
    case DeviceHardware::Kind::pikoV2: return "pikoV2";
    case DeviceHardware::Kind::terzo: return "terzo";
    case DeviceHardware::Kind::grando: return "grando";
    case DeviceHardware::Kind::zenta: return "zenta";
    case DeviceHardware::Kind::zentaV2: return "zentaV2";
    case DeviceHardware::Kind::vario: return "vario";
    case DeviceHardware::Kind::zentaV3: return "zentaV3";
  }
  // A non-null fallback matters because description() appends this pointer to a string.
  return "?";
}

}  // namespace

std::string UnsupportedSampleRate::description() const {
  // Starting from a std::string makes each + a string concatenation; two character pointers cannot
  // be added.
  return std::string("UnsupportedSampleRate(hardware: ") + caseName(hardware_) +
         ", srate: " + std::to_string(srate_) + ")";
}

}  // namespace moxell
