#pragma once

// SessionParsers: the session's readers of the bytes a headset sends, as pure functions.
//
// Every function takes any bytes at all (empty, short, long, any values) and gives its result or
// an absent value for bytes that are too short; none of them throws or stops the program. They
// keep no state and may be called from any thread.
//
// Byte layouts (wire integers little-endian):
//   Device Information texts   UTF-8 text, possibly malformed, padded with NULs or spaces
//   Battery Level              byte 0: level in percent, unsigned (not clamped)
//   Battery Level Status       byte 0 flags (never read), bytes 1-2 power state,
//                              byte 3 charge level in percent
//   Battery Energy Status      byte 0 flags (never read), bytes 1-2 voltage, bytes 3-4 current,
//                              both half-precision floats
//   Battery Health Status      byte 0 flags (never read), byte 1 health in percent
//   stay on while charging     byte 0: 0 off, anything else on
//   idle power-off             byte 0: minutes, unsigned
//   stream status              byte 0: the headset's status; later bytes are not looked at
//
// This header and its source use no std::expected (the fuzz target's compiler cannot build it).

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/support/BatteryGauge.h"
#include "core/support/ChargingSettings.h"

namespace moxell::SessionParsers {

// A Device Information text: the bytes decoded as UTF-8 with every malformed sequence replaced
// by U+FFFD, then stripped of the scalars of value at most U+0020 at both ends. Absent when
// nothing is left.
std::optional<std::string> deviceInfoText(std::span<const std::uint8_t> bytes);

// A Battery Level value: byte 0 as a float (0 to 255), or -1 when there are no bytes.
float batteryLevel(std::span<const std::uint8_t> bytes);

// The three power-state flags of one Battery Level Status value; each is absent where the
// headset's two-bit field says "unknown" or "reserved".
struct PowerStateFlags {
  std::optional<bool> charging;
  std::optional<bool> chargerConnected;
  std::optional<bool> batteryLow;

  friend bool operator==(const PowerStateFlags&, const PowerStateFlags&) = default;
};

// The flags of a Battery Level Status value; absent for fewer than 3 bytes (nothing changes).
//   bits 1-2 of the power state -> chargerConnected: 0 false, 1 true, 2 and 3 absent
//   bits 5-6                    -> charging:         0 absent, 1 true, 2 and 3 false
//   bits 7-8                    -> batteryLow:       0 absent, 1 false, 2 and 3 true
std::optional<PowerStateFlags> powerStateFlags(std::span<const std::uint8_t> bytes);

// A 16-bit half-precision float as a float. Exponent 31 is an ordinary exponent here (0x7C00 is
// 65536, 0x7FFF is 131008): no code gives an infinity or a NaN. 0x8000 gives -0.
float decodeHalfFloat(std::uint16_t h);

// The gauge of one Battery Energy Status value with the optional Battery Level Status and
// Battery Health Status values (absent when the headset lacks the characteristic). Absent when
// the energy value has fewer than 5 bytes. The charge level is level byte 3 when the level value
// has at least 4 bytes, the health is health byte 1 when the health value has at least 2 bytes;
// otherwise the figure is absent. The half floats are kept as they decode, without scaling.
std::optional<BatteryGauge> batteryGauge(
    std::span<const std::uint8_t> energy,
    std::optional<std::span<const std::uint8_t>> level,
    std::optional<std::span<const std::uint8_t>> health);

// The charging settings of one stay-on value and one idle power-off value; absent when either
// is empty. Idle minutes of 0 become 1, so the result always lies in 1 to 255.
std::optional<ChargingSettings> chargingSettings(std::span<const std::uint8_t> stayOn,
                                                 std::span<const std::uint8_t> idlePowerOff);

// True when the stream-status value is not empty and its first byte is `status`.
bool statusIs(std::span<const std::uint8_t> bytes, std::uint8_t status);

// The stream-status values the two checks refuse: after a configuration write, and after a
// stream start command.
inline constexpr std::uint8_t configRejectedStatus = 2;
inline constexpr std::uint8_t streamStartFailedStatus = 3;

}  // namespace moxell::SessionParsers
