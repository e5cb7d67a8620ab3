/*
 * Builds GATT tables by filtering one constant list of characteristics, and answers single lookups
 * from the same list. A fixed list of services drives the outer loop of a build and so sets the
 * order of the services, while the order of the rows sets the order of the characteristics inside
 * each. The table of one revision and the table of the whole profile differ only in the two flags
 * passed to the shared builder. Lookups ignore the generation, so they also answer for
 * characteristics that a given revision's table leaves out.
 */
#include "sim/GattProfile.h"

#include <array>

#include "protocol/GattUuids.h"

namespace moxell::sim::GattProfile {
namespace {

namespace P = CharacteristicProperty;

enum class Generation : std::uint8_t { every, gyroscope };

struct Row {
  std::string_view service;
  std::string_view uuid;
  std::uint8_t properties;
  Generation generation;
};

// A row whose service is not in kServices would be found by a lookup but never appear in a built
// table. More rows than the stated count do not compile; fewer would leave rows with empty texts
// at the end, so change the count together with the rows.
constexpr std::array<Row, 21> kRows = {{
    {GattUuids::deviceInformationService, GattUuids::modelNumberCharacteristic, P::read, Generation::every},
    {GattUuids::deviceInformationService, GattUuids::hardwareVersionCharacteristic, P::read, Generation::every},
    {GattUuids::deviceInformationService, GattUuids::firmwareVersionCharacteristic, P::read, Generation::every},
    {GattUuids::deviceInformationService, GattUuids::manufacturerNameCharacteristic, P::read, Generation::every},
    {GattUuids::deviceInformationService, GattUuids::serialNumberCharacteristic, P::read, Generation::every},
    {GattUuids::streamService, GattUuids::streamControlCharacteristic, P::write | P::writeWithoutResponse, Generation::every},
    {GattUuids::streamService, GattUuids::channelsConfigCharacteristic, P::read | P::write, Generation::every},
    {GattUuids::streamService, GattUuids::streamDataCharacteristic, P::notify, Generation::every},
    {GattUuids::streamService, GattUuids::streamStatusCharacteristic, P::read | P::notify, Generation::every},
    {GattUuids::streamService, GattUuids::outputModeCharacteristic, P::read | P::write, Generation::every},
    {GattUuids::batteryService, GattUuids::batteryLevelCharacteristic, P::read | P::notify, Generation::every},
    {GattUuids::batteryService, GattUuids::batteryLevelStatusCharacteristic, P::read | P::notify, Generation::gyroscope},
    {GattUuids::batteryService, GattUuids::batteryEnergyStatusCharacteristic, P::read, Generation::gyroscope},
    {GattUuids::batteryService, GattUuids::batteryHealthStatusCharacteristic, P::read, Generation::gyroscope},
    {GattUuids::firmwareUpdateService, GattUuids::firmwareUpdateControlCharacteristic, P::write, Generation::every},
    {GattUuids::firmwareUpdateService, GattUuids::firmwareUpdateStatusCharacteristic, P::read | P::notify, Generation::every},
    {GattUuids::firmwareUpdateService, GattUuids::firmwareUpdatePacketCharacteristic, P::write | P::writeWithoutResponse, Generation::every},
    {GattUuids::chargingSettingsService, GattUuids::stayOnWhileChargingCharacteristic, P::read | P::write, Generation::gyroscope},
    {GattUuids::chargingSettingsService, GattUuids::idlePowerOffCharacteristic, P::read | P::write, Generation::gyroscope},
    {GattUuids::streamOptionsService, GattUuids::streamOptionsCharacteristic, P::read | P::write, Generation::gyroscope},
    {GattUuids::timeSyncService, GattUuids::timeSyncCharacteristic, P::read, Generation::gyroscope},
}};

constexpr std::array<std::string_view, 7> kServices = {
    GattUuids::deviceInformationService, GattUuids::streamService, GattUuids::batteryService,
    GattUuids::firmwareUpdateService, GattUuids::chargingSettingsService,
    GattUuids::streamOptionsService, GattUuids::timeSyncService};

// The comparison is exact, case included, so callers bring the identifier in the form of the
// GattUuids texts. The pointer leads into the constant array and stays valid.
const Row* find(std::string_view uuid) {
  for (const Row& row : kRows) {
    if (row.uuid == uuid) return &row;
  }
  return nullptr;
}

std::vector<GattService> build(bool everyGeneration, bool gyroscope) {
  std::vector<GattService> services;
  for (std::string_view service : kServices) {
    GattService entry{std::string(service), {}};
    for (const Row& row : kRows) {
      if (row.service != service) continue;
      // Without a gyroscope the battery service keeps one of its four rows, the battery level.
      if (!everyGeneration && row.generation == Generation::gyroscope && !gyroscope) continue;
      entry.characteristics.push_back(GattCharacteristic{std::string(row.uuid), row.properties});
    }
    // Charging settings, stream options and time sync have gyroscope rows only, so build(false,
    // false) drops these three and returns four services.
    if (!entry.characteristics.empty()) services.push_back(std::move(entry));
  }
  return services;
}

}  // namespace

std::vector<GattService> forHardware(DeviceHardware hardware) {
  return build(false, hardware.hasGyro());
}

std::vector<GattService> all() { return build(true, true); }

std::optional<GattCharacteristic> characteristic(std::string_view uuid) {
  const Row* row = find(uuid);
  if (row == nullptr) return std::nullopt;
  return GattCharacteristic{std::string(row->uuid), row->properties};
}

// The returned view refers to constant text, so a caller may keep it.
std::optional<std::string_view> serviceOf(std::string_view uuid) {
  const Row* row = find(uuid);
  if (row == nullptr) return std::nullopt;
  return row->service;
}

}  // namespace moxell::sim::GattProfile
