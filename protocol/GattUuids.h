#pragma once

// The headset's GATT profile: every service, characteristic and descriptor the kit names, as UUID
// texts, and the display names the transport uses to say which operation failed.
//
// Every identifier is a 36-character UUID text in the 8-4-4-4-12 form with upper-case hexadecimal
// digits. The Bluetooth SIG's 16-bit identifiers are written in full in the Bluetooth base UUID
// (0000xxxx-0000-1000-8000-00805F9B34FB); the vendor identifiers are 128-bit values fixed by the
// headset protocol. The kit addresses each characteristic by its own identifier, never through
// the service that carries it.
//
// Thread safety: the constants are immutable; nameOf may be called from any thread at any time
// (its table is built once, on the first call, under the language's thread-safe initialisation of
// function-local statics).

#include <string>
#include <string_view>

namespace moxell::GattUuids {

// Device Information (standard).
inline constexpr std::string_view deviceInformationService = "0000180A-0000-1000-8000-00805F9B34FB";
inline constexpr std::string_view modelNumberCharacteristic = "00002A24-0000-1000-8000-00805F9B34FB";
inline constexpr std::string_view hardwareVersionCharacteristic = "00002A27-0000-1000-8000-00805F9B34FB";
inline constexpr std::string_view firmwareVersionCharacteristic = "00002A26-0000-1000-8000-00805F9B34FB";
inline constexpr std::string_view manufacturerNameCharacteristic = "00002A29-0000-1000-8000-00805F9B34FB";
// Self-test characteristics: named only, so that they have display names; the kit never reads,
// writes, subscribes to or requires them, and no service is fixed for them.
inline constexpr std::string_view checkBatteryChipCharacteristic = "059DC6A5-BD31-4C81-AA75-70C5E4600610";
inline constexpr std::string_view checkAccelerometerCharacteristic = "0E4C9350-BCDE-407E-8A50-F71A1AE71D26";
inline constexpr std::string_view checkAdsChipCharacteristic = "48083F25-6682-4D1D-AD3C-81BA55F88904";
inline constexpr std::string_view serialNumberCharacteristic = "00002A25-0000-1000-8000-00805F9B34FB";

// Stream (vendor).
inline constexpr std::string_view streamService = "ACE20BB6-5D39-45DE-9F21-B101ACF45B9B";
inline constexpr std::string_view streamControlCharacteristic = "49BEBA02-5F6B-4CA2-B3C9-2E6B71AA9392";
inline constexpr std::string_view channelsConfigCharacteristic = "3467E3A2-4511-AE66-7515-B26FCE099337";
inline constexpr std::string_view streamDataCharacteristic = "A12F7C4B-9E8D-6A53-1E0F-C274815B36D7";
inline constexpr std::string_view streamStatusCharacteristic = "E7945B26-141C-4459-8090-33B8BC85CEE8";
inline constexpr std::string_view outputModeCharacteristic = "6D3AF182-47C9-4E5B-A012-8C6F35D49B21";
// The client-configuration descriptor of the stream-data characteristic (named only).
inline constexpr std::string_view streamDataDescriptor = "00002902-0000-1000-8000-00805F9B34FB";

// Battery (standard).
inline constexpr std::string_view batteryService = "0000180F-0000-1000-8000-00805F9B34FB";
inline constexpr std::string_view batteryInformationCharacteristic = "00002BEC-0000-1000-8000-00805F9B34FB";
inline constexpr std::string_view batteryLevelCharacteristic = "00002A19-0000-1000-8000-00805F9B34FB";
inline constexpr std::string_view batteryLevelStatusCharacteristic = "00002BED-0000-1000-8000-00805F9B34FB";
inline constexpr std::string_view batteryEnergyStatusCharacteristic = "00002BF0-0000-1000-8000-00805F9B34FB";
inline constexpr std::string_view batteryHealthStatusCharacteristic = "00002BEA-0000-1000-8000-00805F9B34FB";

// Firmware update (vendor); the control opcodes are in protocol/OtaControl.h.
inline constexpr std::string_view firmwareUpdateService = "A3543662-77AB-47E4-A9E1-7C2CFF80798F";
inline constexpr std::string_view firmwareUpdateControlCharacteristic = "C71A59D2-D06C-42CE-A23B-30FCA36A11FC";
inline constexpr std::string_view firmwareUpdateStatusCharacteristic = "88C5128F-87E9-46BD-9F96-5D61F27C7438";
inline constexpr std::string_view firmwareUpdatePacketCharacteristic = "177307E5-22F9-419C-B40A-D5777B767536";

// Charging settings (vendor).
inline constexpr std::string_view chargingSettingsService = "12AF3C98-4BD2-71E0-A615-5933CB7D8244";
inline constexpr std::string_view stayOnWhileChargingCharacteristic = "7E291FA1-CC5B-6A94-3E2B-B810D46692EF";
inline constexpr std::string_view idlePowerOffCharacteristic = "F48D62C0-379E-11B3-5AF7-C1489B2E73DA";

// Stream options (vendor).
inline constexpr std::string_view streamOptionsService = "CE293E15-9BCC-4892-9FDA-A731084EF8E3";
inline constexpr std::string_view streamOptionsCharacteristic = "E76F5641-13C3-458B-8AE3-FD8663CFF8FC";

// Time sync (vendor); the reply layout is in protocol/TimeSyncBlock.h.
inline constexpr std::string_view timeSyncService = "6CF3FA31-180A-41FB-8A00-8136F4AF46FA";
inline constexpr std::string_view timeSyncCharacteristic = "C12B39E4-7D6F-457F-A78A-FC9FC880240C";

// The display name of an identifier ("Time Sync Characteristic"), or "Unknown UUID".
//
// The argument is upper-cased with the full Unicode case mapping (so lower-case hexadecimal
// digits match) and then compared by canonical equivalence with the 33 identifiers above. Nothing
// else is normalised: surrounding spaces, a bare 16-bit form ("180A") or missing hyphens give
// "Unknown UUID". Any byte sequence is accepted.
std::string nameOf(std::string_view uuid);

}  // namespace moxell::GattUuids
