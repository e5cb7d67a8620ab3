/*
 * Turns a UUID text into a display name through a hash map filled from one constant array. The
 * array is checked while compiling, so a malformed or repeated key stops the build instead of
 * spoiling a lookup at run time. The first call to nameOf builds the map and later calls only read
 * it. nameOf brings its argument to the form of the keys, then returns a copy of the name found or
 * a fixed fallback text.
 */
#include "protocol/GattUuids.h"

#include <array>
#include <cstddef>
#include <unordered_map>

#include "platform/text/Text.h"

namespace moxell::GattUuids {
namespace {

struct NamedUuid {
  std::string_view uuid;
  std::string_view name;
};

// A new identifier needs a row here and a larger count. Too many rows do not compile; a count
// above the number of rows leaves a row with an empty uuid, which fails the length check below.
constexpr std::array<NamedUuid, 33> kNames = {{
    {deviceInformationService, "Device Information Service"},
    {modelNumberCharacteristic, "Model Number Characteristic"},
    {hardwareVersionCharacteristic, "Hardware Version Characteristic"},
    {firmwareVersionCharacteristic, "Firmware Version Characteristic"},
    {manufacturerNameCharacteristic, "Manufacturer Name Characteristic"},
    {checkBatteryChipCharacteristic, "Check Battery Chip Characteristic"},
    {checkAccelerometerCharacteristic, "Check Accelerometer Characteristic"},
    {checkAdsChipCharacteristic, "Check ADS Chip Characteristic"},
    {serialNumberCharacteristic, "Serial Number Characteristic"},
    {streamService, "Stream Service"},
    {streamControlCharacteristic, "Stream Control Characteristic"},
    {channelsConfigCharacteristic, "Channels Config Characteristic"},
    {streamDataCharacteristic, "Stream Data Characteristic"},
    {streamStatusCharacteristic, "Stream Status Characteristic"},
    {outputModeCharacteristic, "Output Mode Characteristic"},
    {streamDataDescriptor, "Stream Data Descriptor"},
    {batteryService, "Battery Service"},
    {batteryInformationCharacteristic, "Battery Information Characteristic"},
    {batteryLevelCharacteristic, "Battery Level Characteristic"},
    {batteryLevelStatusCharacteristic, "Battery Level Status Characteristic"},
    {batteryEnergyStatusCharacteristic, "Battery Energy Status Characteristic"},
    {batteryHealthStatusCharacteristic, "Battery Health Status Characteristic"},
    {firmwareUpdateService, "Firmware Update Service"},
    {firmwareUpdateControlCharacteristic, "Firmware Update Control Characteristic"},
    {firmwareUpdateStatusCharacteristic, "Firmware Update Status Characteristic"},
    {firmwareUpdatePacketCharacteristic, "Firmware Update Packet Characteristic"},
    {chargingSettingsService, "Charging Settings Service"},
    {stayOnWhileChargingCharacteristic, "Stay On While Charging Characteristic"},
    {idlePowerOffCharacteristic, "Idle Power-Off Characteristic"},
    {streamOptionsService, "Stream Options Service"},
    {streamOptionsCharacteristic, "Stream Options Characteristic"},
    {timeSyncService, "Time Sync Service"},
    {timeSyncCharacteristic, "Time Sync Characteristic"},
}};

// The lookup compares an upper-cased argument with the keys as they stand, so every key must
// already be in canonical upper-case 8-4-4-4-12 form; a typo in the constants fails the build.
constexpr bool isCanonicalUuidText(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // Hyphens follow the digit groups: 8 digits put the first at index 8, then 8 + 1 + 4 = 13, 18
    // and 23, which leaves 12 digits at the end.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

constexpr bool keysAreCanonicalAndDistinct() {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (!isCanonicalUuidText(kNames[i].uuid)) return false;
    // Starting at i + 1 compares each pair once and never a row with itself. With a repeated key,
    // emplace would keep the first row and silently drop the later name.
    for (std::size_t j = i + 1; j < kNames.size(); ++j) {
      if (kNames[i].uuid == kNames[j].uuid) return false;
    }
  }
  return true;
}
static_assert(keysAreCanonicalAndDistinct());

// Keys are ASCII and therefore already their own canonical (NFC) form.
const std::unordered_map<std::string, std::string_view>& gattNameTable() {
  static const std::unordered_map<std::string, std::string_view> table = [] {
    std::unordered_map<std::string, std::string_view> t;
    t.reserve(kNames.size());
    // Keys are copied into strings, but names stay views of string literals, which live as long as
    // the program.
    for (const NamedUuid& row : kNames) t.emplace(std::string(row.uuid), row.name);
    return t;
  }();
  return table;
}

}  // namespace

std::string nameOf(std::string_view uuid) {
  const auto& table = gattNameTable();
  // "0000180a-0000-1000-8000-00805f9b34fb" becomes the key ending its first group in "180A" and
  // gives "Device Information Service".
  const auto it = table.find(text::nfc(text::uppercased(uuid)));
  if (it == table.end()) return "Unknown UUID";
  return std::string(it->second);
}

}  // namespace moxell::GattUuids
