#pragma once

// GattProfile: the GATT table a simulated headset of each hardware revision serves: services,
// their characteristics and each characteristic's properties, named by the GattUuids texts.
//
// The simulated product line has two generations:
// - every revision: Device Information (manufacturer, model number, hardware version, firmware
//   version, serial number), the stream service (stream control, channels config, stream data,
//   stream status, output mode), Battery Level, and the firmware-update service (control,
//   status, packet);
// - the revisions with a gyroscope (vario, zentaV3) also: Battery Level Status, Battery Energy
//   Status and Battery Health Status, the charging settings (stay on while charging, idle
//   power-off), stream options (digital input) and time sync.
// Tests that need another table start from one of these and remove or add characteristics
// (HeadsetSettings, HeadsetModel). The three self-test characteristics, Battery Information and
// the stream-data descriptor are named by the kit only and are not served.
//
// Properties use the bit values of the GATT characteristic declaration. Everything here is
// constant; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/DeviceHardware.h"

namespace moxell::sim {

namespace CharacteristicProperty {
inline constexpr std::uint8_t read = 0x02;
inline constexpr std::uint8_t writeWithoutResponse = 0x04;
inline constexpr std::uint8_t write = 0x08;
inline constexpr std::uint8_t notify = 0x10;
inline constexpr std::uint8_t indicate = 0x20;
}  // namespace CharacteristicProperty

struct GattCharacteristic {
  std::string uuid;
  std::uint8_t properties = 0;

  bool allows(std::uint8_t property) const { return (properties & property) != 0; }
  friend bool operator==(const GattCharacteristic&, const GattCharacteristic&) = default;
};

struct GattService {
  std::string uuid;
  std::vector<GattCharacteristic> characteristics;

  friend bool operator==(const GattService&, const GattService&) = default;
};

namespace GattProfile {

// The table of a revision, services in GattUuids order, each with its characteristics in
// GattUuids order; services without a characteristic are left out.
std::vector<GattService> forHardware(DeviceHardware hardware);

// Every characteristic the profile serves on any revision, in the same order.
std::vector<GattService> all();

// A characteristic of the profile (whatever the revision) with its properties, and the service
// that carries it; absent for identifiers the profile does not serve.
std::optional<GattCharacteristic> characteristic(std::string_view uuid);
std::optional<std::string_view> serviceOf(std::string_view uuid);

}  // namespace GattProfile

}  // namespace moxell::sim
