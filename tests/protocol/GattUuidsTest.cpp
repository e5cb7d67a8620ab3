/*
 * Checks the Bluetooth identifiers of the headset's profile and the lookup from identifier to
 * display name. The first test walks the full profile and compares each constant with its wire
 * text and its name. The second feeds nameOf spellings that differ in case, form or surrounding
 * characters, to fix which of them still match. Together they show that the lookup upper-cases its
 * argument and then wants an exact match, with Unknown UUID as the answer for the rest.
 */
#include "protocol/GattUuids.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <string_view>

namespace moxell {
namespace {

using namespace std::string_view_literals;

// Keeps the constant beside a separately written text, so that a mistyped digit in the constant
// shows up as a mismatch and is not compared with itself.
struct ProfileRow {
  std::string_view member;
  std::string_view text;
  std::string_view displayName;
};

// The headset's profile as the radio sees it, in declaration order.
constexpr ProfileRow kProfile[] = {
    {GattUuids::deviceInformationService, "0000180A-0000-1000-8000-00805F9B34FB", "Device Information Service"},
    {GattUuids::modelNumberCharacteristic, "00002A24-0000-1000-8000-00805F9B34FB", "Model Number Characteristic"},
    {GattUuids::hardwareVersionCharacteristic, "00002A27-0000-1000-8000-00805F9B34FB", "Hardware Version Characteristic"},
    {GattUuids::firmwareVersionCharacteristic, "00002A26-0000-1000-8000-00805F9B34FB", "Firmware Version Characteristic"},
    {GattUuids::manufacturerNameCharacteristic, "00002A29-0000-1000-8000-00805F9B34FB", "Manufacturer Name Characteristic"},
    {GattUuids::checkBatteryChipCharacteristic, "059DC6A5-BD31-4C81-AA75-70C5E4600610", "Check Battery Chip Characteristic"},
    {GattUuids::checkAccelerometerCharacteristic, "0E4C9350-BCDE-407E-8A50-F71A1AE71D26", "Check Accelerometer Characteristic"},
    {GattUuids::checkAdsChipCharacteristic, "48083F25-6682-4D1D-AD3C-81BA55F88904", "Check ADS Chip Characteristic"},
    {GattUuids::serialNumberCharacteristic, "00002A25-0000-1000-8000-00805F9B34FB", "Serial Number Characteristic"},
    {GattUuids::streamService, "ACE20BB6-5D39-45DE-9F21-B101ACF45B9B", "Stream Service"},
    {GattUuids::streamControlCharacteristic, "49BEBA02-5F6B-4CA2-B3C9-2E6B71AA9392", "Stream Control Characteristic"},
    {GattUuids::channelsConfigCharacteristic, "3467E3A2-4511-AE66-7515-B26FCE099337", "Channels Config Characteristic"},
    {GattUuids::streamDataCharacteristic, "A12F7C4B-9E8D-6A53-1E0F-C274815B36D7", "Stream Data Characteristic"},
    {GattUuids::streamStatusCharacteristic, "E7945B26-141C-4459-8090-33B8BC85CEE8", "Stream Status Characteristic"},
    {GattUuids::outputModeCharacteristic, "6D3AF182-47C9-4E5B-A012-8C6F35D49B21", "Output Mode Characteristic"},
    {GattUuids::streamDataDescriptor, "00002902-0000-1000-8000-00805F9B34FB", "Stream Data Descriptor"},
    {GattUuids::batteryService, "0000180F-0000-1000-8000-00805F9B34FB", "Battery Service"},
    {GattUuids::batteryInformationCharacteristic, "00002BEC-0000-1000-8000-00805F9B34FB", "Battery Information Characteristic"},
    {GattUuids::batteryLevelCharacteristic, "00002A19-0000-1000-8000-00805F9B34FB", "Battery Level Characteristic"},
    {GattUuids::batteryLevelStatusCharacteristic, "00002BED-0000-1000-8000-00805F9B34FB", "Battery Level Status Characteristic"},
    {GattUuids::batteryEnergyStatusCharacteristic, "00002BF0-0000-1000-8000-00805F9B34FB", "Battery Energy Status Characteristic"},
    {GattUuids::batteryHealthStatusCharacteristic, "00002BEA-0000-1000-8000-00805F9B34FB", "Battery Health Status Characteristic"},
    {GattUuids::firmwareUpdateService, "A3543662-77AB-47E4-A9E1-7C2CFF80798F", "Firmware Update Service"},
    {GattUuids::firmwareUpdateControlCharacteristic, "C71A59D2-D06C-42CE-A23B-30FCA36A11FC", "Firmware Update Control Characteristic"},
    {GattUuids::firmwareUpdateStatusCharacteristic, "88C5128F-87E9-46BD-9F96-5D61F27C7438", "Firmware Update Status Characteristic"},
    {GattUuids::firmwareUpdatePacketCharacteristic, "177307E5-22F9-419C-B40A-D5777B767536", "Firmware Update Packet Characteristic"},
    {GattUuids::chargingSettingsService, "12AF3C98-4BD2-71E0-A615-5933CB7D8244", "Charging Settings Service"},
    {GattUuids::stayOnWhileChargingCharacteristic, "7E291FA1-CC5B-6A94-3E2B-B810D46692EF", "Stay On While Charging Characteristic"},
    {GattUuids::idlePowerOffCharacteristic, "F48D62C0-379E-11B3-5AF7-C1489B2E73DA", "Idle Power-Off Characteristic"},
    {GattUuids::streamOptionsService, "CE293E15-9BCC-4892-9FDA-A731084EF8E3", "Stream Options Service"},
    {GattUuids::streamOptionsCharacteristic, "E76F5641-13C3-458B-8AE3-FD8663CFF8FC", "Stream Options Characteristic"},
    {GattUuids::timeSyncService, "6CF3FA31-180A-41FB-8A00-8136F4AF46FA", "Time Sync Service"},
    {GattUuids::timeSyncCharacteristic, "C12B39E4-7D6F-457F-A78A-FC9FC880240C", "Time Sync Characteristic"},
};
// A row dropped from or added to the table by accident stops the build, since the loop below would
// pass just as well over a shorter table.
static_assert(std::size(kProfile) == 33);

TEST(GattUuidsTest, EveryIdentifierHasItsWireTextAndDisplayName) {
  for (const ProfileRow& row : kProfile) {
    SCOPED_TRACE(row.displayName);
    // This comparison is exact, so the constants themselves must be written in capitals. The
    // lookup in the next line upper-cases its argument and could not show a lower-case digit here.
    EXPECT_EQ(row.member, row.text);
    // Also catches two constants that share one identifier: the lookup could return just one name
    // for both, and the row with the other name would fail.
    EXPECT_EQ(GattUuids::nameOf(row.member), row.displayName);
  }
}

struct NameCase {
  const char* what;
  std::string_view uuid;
  std::string_view expected;
};

// The ligature case has 35 characters that become 36 when upper-cased, the length of a full
// identifier, so a conversion character by character or for ASCII alone would miss it. The case
// with the trailing NUL needs the sv suffix: built from a plain pointer, the view would end before
// the NUL and the identifier would match. The short 16-bit forms stay unknown because nothing
// expands them to the 128-bit form, and spaces, braces or a newline are not stripped.
constexpr NameCase kNameCases[] = {
    {"lower-case hexadecimal digits", "c12b39e4-7d6f-457f-a78a-fc9fc880240c", "Time Sync Characteristic"},
    {"mixed case", "0000180a-0000-1000-8000-00805F9b34fB", "Device Information Service"},
    // Full upper-casing: the ligature U+FB00 upper-cases to "FF".
    {"ligature that upper-cases to FF", "A3543662-77AB-47E4-A9E1-7C2C\uFB0080798F", "Firmware Update Service"},
    {"bare 16-bit form", "180A", "Unknown UUID"},
    {"16-bit form with 0x prefix", "0x180A", "Unknown UUID"},
    {"surrounding spaces", " 0000180A-0000-1000-8000-00805F9B34FB ", "Unknown UUID"},
    {"trailing newline", "0000180A-0000-1000-8000-00805F9B34FB\n", "Unknown UUID"},
    {"trailing NUL", "0000180A-0000-1000-8000-00805F9B34FB\0"sv, "Unknown UUID"},
    {"without hyphens", "0000180A00001000800000805F9B34FB", "Unknown UUID"},
    {"in braces", "{0000180A-0000-1000-8000-00805F9B34FB}", "Unknown UUID"},
    {"empty", "", "Unknown UUID"},
    {"standard identifier outside the profile", "00002A28-0000-1000-8000-00805F9B34FB", "Unknown UUID"},
    {"profile identifier with one digit changed", "C12B39E4-7D6F-457F-A78A-FC9FC880240D", "Unknown UUID"},
    {"invalid UTF-8", "C12B39E4-7D6F-457F-A78A-FC9FC880240\xC3", "Unknown UUID"},
};

TEST(GattUuidsTest, NameOfUpperCasesAndOtherwiseMatchesExactly) {
  for (const NameCase& c : kNameCases) {
    SCOPED_TRACE(c.what);
    // Unknown input, including the empty text and invalid UTF-8, gives a fixed text, so a caller
    // has to compare with it to tell a miss from a hit.
    EXPECT_EQ(GattUuids::nameOf(c.uuid), c.expected);
  }
}

}  // namespace
}  // namespace moxell
