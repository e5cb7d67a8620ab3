/*
 * Turns the raw values a headset sends into typed results, working only from the arguments. Where
 * bytes are read by index, a length test comes first, and input that is too short ends as an
 * absent value, -1 or false. The power state and both energy figures go through one little-endian
 * reader, and the energy figures then pass through the half-float decoder before the gauge is
 * built.
 */
#include "core/session/SessionParsers.h"

#include <bit>
#include <string_view>

#include "platform/text/Text.h"

namespace moxell::SessionParsers {

namespace {

// Does no bounds check: the caller must already know that at + 1 lies inside the span.
std::uint16_t le16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

}  // namespace

std::optional<std::string> deviceInfoText(std::span<const std::uint8_t> bytes) {
  const std::string repaired = text::repairedUtf8(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // A view into repaired, so the result is copied into its own string before that local goes away.
  const std::string_view trimmed = text::trimControlsAndSpace(repaired);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

float batteryLevel(std::span<const std::uint8_t> bytes) {
  return bytes.empty() ? -1.0f : static_cast<float>(bytes[0]);
}

std::optional<PowerStateFlags> powerStateFlags(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 3) return std::nullopt;
  // Both bytes are joined first because the level field straddles them (bits 7 and 8). Example:
  // bytes 00 A2 00 give 0x00A2, so wired, charge and level are all 1: charger connected, charging,
  // battery not low.
  const std::uint16_t ps = le16(bytes, 1);
  const unsigned wired = (ps >> 1) & 0x3u;
  const unsigned charge = (ps >> 5) & 0x3u;
  const unsigned level = (ps >> 7) & 0x3u;
  PowerStateFlags flags;
  if (wired < 2) flags.chargerConnected = wired == 1;
  if (charge != 0) flags.charging = charge == 1;
  if (level != 0) flags.batteryLow = level != 1;
  return flags;
}

// Example: 0xC100 has the sign set, exponent 16 and mantissa 256, giving -(1 + 256/1024) x 2 =
// -2.5.
float decodeHalfFloat(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  const std::uint32_t exponent = (h >> 10) & 0x1Fu;
  const std::uint32_t mantissa = h & 0x3FFu;
  if (exponent == 0) {
    // Zero and the subnormals: m x 2^-24 is exact in a float (m has at most 10 bits).
    const float magnitude = static_cast<float>(mantissa) * 0x1p-24f;
    return sign != 0 ? -magnitude : magnitude;
  }
  // Rebias from 15 to 127; exponent 31 stays an ordinary exponent (2^16).
  return std::bit_cast<float>(sign | ((exponent + 112u) << 23) | (mantissa << 13));
}

std::optional<BatteryGauge> batteryGauge(std::span<const std::uint8_t> energy,
                                         std::optional<std::span<const std::uint8_t>> level,
                                         std::optional<std::span<const std::uint8_t>> health) {
  // The current's high byte is at index 4, hence the minimum of 5.
  if (energy.size() < 5) return std::nullopt;
  const float voltageMv = decodeHalfFloat(le16(energy, 1));
  const float currentMa = decodeHalfFloat(le16(energy, 3));
  std::optional<float> chargeLevelPct;
  if (level && level->size() >= 4) chargeLevelPct = static_cast<float>((*level)[3]);
  std::optional<float> healthPct;
  if (health && health->size() >= 2) healthPct = static_cast<float>((*health)[1]);
  return internal::makeBatteryGauge(voltageMv, currentMa, healthPct, chargeLevelPct);
}

std::optional<ChargingSettings> chargingSettings(std::span<const std::uint8_t> stayOn,
                                                 std::span<const std::uint8_t> idlePowerOff) {
  if (stayOn.empty() || idlePowerOff.empty()) return std::nullopt;
  const std::int64_t minutes = idlePowerOff[0] == 0 ? 1 : idlePowerOff[0];
  return ChargingSettings(stayOn[0] != 0, minutes);
}

bool statusIs(std::span<const std::uint8_t> bytes, std::uint8_t status) {
  // The empty test must stay first, as it guards the read; an empty value matches no status, not
  // even 0.
  return !bytes.empty() && bytes[0] == status;
}

}  // namespace moxell::SessionParsers
