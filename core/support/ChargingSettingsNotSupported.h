#pragma once

// ChargingSettingsNotSupported: the session refuses a request before anything is sent to the headset:
// writeChargingSettings on a headset without both charging characteristics.
//
// A record without fields and without a message of its own (moxell::Error::message() is absent
// for it); its description() is "ChargingSettingsNotSupported()". It travels wrapped in moxell::Error.

#include <string>

namespace moxell {

class ChargingSettingsNotSupported {
 public:
  ChargingSettingsNotSupported() = default;

  std::string description() const { return "ChargingSettingsNotSupported()"; }
};

}  // namespace moxell
