#include "sim/HeadsetSettings.h"

#include <cstdio>

namespace moxell::sim {

HeadsetSettings HeadsetSettings::defaults(DeviceHardware hardware, int index) {
  char number[16];
  std::snprintf(number, sizeof number, "%04d", index);
  const std::string model(hardware.model().rawValue());
  const std::string revision(hardware.rawValue());

  HeadsetSettings s{hardware.model(), hardware};
  char identifier[40];
  std::snprintf(identifier, sizeof identifier, "53494D%02X-0000-4000-8000-%012X",
                static_cast<unsigned>(hardware.code()), static_cast<unsigned>(index));
  s.identifier = identifier;
  s.advertisedName = "MX " + model + " " + number;
  s.manufacturer = "Moxell";
  s.modelNumber = std::to_string(hardware.code());
  s.hardwareVersion = hardware == DeviceHardware::zentaV2 ? "2.0" : "1.0";
  s.firmwareVersion = "3.2.1";
  s.serialNumber = "MX" + revision + "-" + number;
  // Power state 0x00C0: no wired power (bits 1-2 = 0), not charging (bits 5-6 = 2), charge
  // level not low (bits 7-8 = 1); then the charge level in percent.
  s.batteryLevelStatus = Bytes{0x00, 0xC0, 0x00, s.batteryLevel};
  // 3.875 V (half float 0x43C0) and -0.25 A (0xB400).
  s.batteryEnergyStatus = Bytes{0x00, 0xC0, 0x43, 0x00, 0xB4};
  s.batteryHealthStatus = Bytes{0x00, 97};
  return s;
}

HeadsetSettings HeadsetSettings::defaults(DeviceModel model, int index) {
  return defaults(DeviceHardware::legacyDefault(model), index);
}

}  // namespace moxell::sim
