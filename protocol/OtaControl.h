#pragma once

// Opcodes of the firmware-update control characteristic
// (GattUuids::firmwareUpdateControlCharacteristic): one byte per message. The kit writes `request`
// and `done`; the headset answers with the matching Ack or Nak.

#include <cstdint>

namespace moxell::OtaControl {

inline constexpr std::uint8_t nop = 0;         // no operation; never sent by the kit
inline constexpr std::uint8_t request = 1;     // kit: asks the headset to accept an update
inline constexpr std::uint8_t requestAck = 2;  // headset: request accepted
inline constexpr std::uint8_t requestNak = 3;  // headset: request refused
inline constexpr std::uint8_t done = 4;        // kit: the last image chunk has been written
inline constexpr std::uint8_t doneAck = 5;     // headset: image accepted
inline constexpr std::uint8_t doneNak = 6;     // headset: image refused

}  // namespace moxell::OtaControl
