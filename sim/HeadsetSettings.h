#pragma once

// HeadsetSettings: everything a simulated headset is built from: its model and revision, its
// identity on the radio, its Device Information texts, its battery and charging values, and the
// changes to its revision's GATT table.
//
//   HeadsetSettings s = HeadsetSettings::defaults(DeviceHardware::vario);
//   s.serialNumber = std::nullopt;                        // no Serial Number characteristic
//   s.absent.insert(std::string(GattUuids::timeSyncCharacteristic));
//   auto headset = HeadsetModel::create(s);
//
// defaults(hardware, index) gives a headset that the kit recognises: advertised name
// "MX <MODEL> <index>" (four digits), identifier the UUID text
// "53494D<code>-0000-4000-8000-<index>" (revision code two hex digits, index twelve; upper case,
// the form a central stack gives its peripherals), model number the
// revision's code, hardware version "2.0" for zentaV2 and "1.0" otherwise, battery 80 %, not
// charging, charging settings off / 15 minutes. defaults(model) uses the model's legacy-default
// revision. Distinct indexes give distinct identifiers and serial numbers.
//
// An absent Device Information text means the headset lacks that characteristic. A plain value.

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "protocol/Bytes.h"
#include "protocol/DeviceHardware.h"
#include "protocol/DeviceModel.h"

namespace moxell::sim {

struct HeadsetSettings {
  static HeadsetSettings defaults(DeviceHardware hardware, int index = 1);
  static HeadsetSettings defaults(DeviceModel model, int index = 1);

  // The model the headset advertises (its name carries the model's raw value).
  DeviceModel model;
  DeviceHardware hardware;

  // Radio identity: a stable identifier text (the transport's DeviceId; a central stack needs
  // the 36-character upper-case UUID form), the advertised local
  // name, the signal strength reported with its advertisements in dBm, and the largest ATT MTU
  // the headset accepts in an MTU exchange.
  std::string identifier{};
  std::string advertisedName{};
  std::int64_t rssi = -60;
  std::int64_t maxMtu = 247;

  // Device Information texts, served as UTF-8 bytes.
  std::optional<std::string> manufacturer{};
  std::optional<std::string> modelNumber{};
  std::optional<std::string> hardwareVersion{};
  std::optional<std::string> firmwareVersion{};
  std::optional<std::string> serialNumber{};

  // Battery values: Battery Level in percent, and the raw values of Battery Level Status,
  // Battery Energy Status and Battery Health Status (served where the table has them).
  std::uint8_t batteryLevel = 80;
  Bytes batteryLevelStatus{};
  Bytes batteryEnergyStatus{};
  Bytes batteryHealthStatus{};

  // Charging settings as the headset stores them.
  bool stayOnWhileCharging = false;
  std::uint8_t idlePowerOffMinutes = 15;

  // Changes to the revision's GATT table (GattUuids texts): characteristics removed, and
  // characteristics of the profile added (GattProfile::characteristic gives their properties).
  std::set<std::string> absent{};
  std::set<std::string> added{};
};

}  // namespace moxell::sim
