#pragma once

// ChargingSettings: the headset's charging behaviour, read and written by the session.
//
// Precondition: idlePowerOffMinutes lies in 1 to 255 inclusive (the headset receives it as one
// byte); any other value stops the program as a programming error. Equality: both fields equal.

#include <cstdint>

#include "platform/Precondition.h"

namespace moxell {

class ChargingSettings {
 public:
  ChargingSettings(bool stayOnWhileCharging, std::int64_t idlePowerOffMinutes)
      : stayOnWhileCharging_(stayOnWhileCharging), idlePowerOffMinutes_(idlePowerOffMinutes) {
    MOXELL_PRECONDITION(idlePowerOffMinutes >= 1 && idlePowerOffMinutes <= 255,
                        "ChargingSettings: idlePowerOffMinutes must lie in 1...255");
  }

  // The headset stays powered while it charges.
  bool stayOnWhileCharging() const { return stayOnWhileCharging_; }
  // Minutes of idleness after which the headset powers off, 1 to 255.
  std::int64_t idlePowerOffMinutes() const { return idlePowerOffMinutes_; }

  friend bool operator==(const ChargingSettings&, const ChargingSettings&) = default;

 private:
  bool stayOnWhileCharging_;
  std::int64_t idlePowerOffMinutes_;
};

}  // namespace moxell
