#pragma once

// Layout and parser of the 20-byte block that a read of GattUuids::timeSyncCharacteristic
// returns: the headset's microsecond clock at the reply and the counter and age of its most
// recent sample. Multi-byte fields are unsigned little-endian.
//
//   offset  width  field
//   0       1      version (must be protocolVersion)
//   1       1      flags (bit 0 streaming, bit 1 impedance, bit 2 sample valid; others carried)
//   2       1      streamGen
//   3       1      seq
//   4       4      sampleNumber
//   8       4      sampleAgeUs (sampleAgeInvalid: no sample)
//   12      4      tNowUs
//   16      2      connInterval
//   18      2      not interpreted
//
// Pure: no state; parse may be called from any thread.

#include <cstdint>
#include <optional>
#include <span>

#include "protocol/TimeSyncReply.h"

namespace moxell::TimeSyncBlock {

inline constexpr std::int64_t protocolVersion = 1;  // the only accepted value of byte 0
inline constexpr std::int64_t replySize = 20;       // smallest accepted block length

inline constexpr std::int64_t offsetVersion = 0;
inline constexpr std::int64_t offsetFlags = 1;
inline constexpr std::int64_t offsetStreamGen = 2;
inline constexpr std::int64_t offsetSeq = 3;
inline constexpr std::int64_t offsetSampleNumber = 4;
inline constexpr std::int64_t offsetSampleAgeUs = 8;
inline constexpr std::int64_t offsetTNowUs = 12;
inline constexpr std::int64_t offsetConnInterval = 16;

inline constexpr std::int64_t flagStreaming = 1;    // the headset is streaming samples
inline constexpr std::int64_t flagImpedance = 2;    // the stream runs in an impedance mode
inline constexpr std::int64_t flagSampleValid = 4;  // sampleNumber and sampleAgeUs are real

// sampleAgeUs value that marks the absence of a sample (hexadecimal FFFFFFFF).
inline constexpr std::int64_t sampleAgeInvalid = 4294967295;
// Usable sample ages are strictly below this value (hexadecimal FFFFFFFE).
inline constexpr std::int64_t sampleAgeMax = 4294967294;

// The reply in `block`, or absent when the block is shorter than replySize bytes or its version
// byte is not protocolVersion. Bytes from offset 18 on, including any beyond the twentieth, are
// ignored. Never reads outside `block` and never stops the program, whatever the bytes.
std::optional<TimeSyncReply> parse(std::span<const std::uint8_t> block);

}  // namespace moxell::TimeSyncBlock
