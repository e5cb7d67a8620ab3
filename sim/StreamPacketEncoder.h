#pragma once

// StreamPacketEncoder: builds the stream-data packets a simulated headset sends, in the wire
// format PacketCodec decodes (protocol/PacketCodec.h has the layout): frame 0 as signed 24-bit
// values, later frames as 12-bit differences of a quarter (off), or every frame as raw 24-bit
// values (impedance mode); then gyroscope, accelerometer, the contact bitmap, the counter of the
// last frame and the offset byte; then the digital-input tail when the format asks for it.
//
// The sample values are StreamFormat::counts of each frame's sample number; differences are
// exact because the signal's steps are multiples of 4 within the 12-bit range.
//
// Cost: one allocation per packet (its bytes); nothing per sample. A plain function; any thread.

#include <array>
#include <cstdint>
#include <vector>

#include "protocol/Bytes.h"
#include "sim/StreamFormat.h"

namespace moxell::sim {

struct PacketContent {
  // Sample number (counter) of the packet's last frame; frame f of k carries
  // lastSampleNumber - (k - 1 - f) x format.counterStepPerFrame(), modulo 2^32.
  std::uint32_t lastSampleNumber = 0;
  std::int64_t frames = 1;
  std::array<std::int16_t, 3> accel{};
  std::array<std::int16_t, 3> gyro{};
  // Contact flag per model channel; missing entries (or none) count as in contact. Not owned.
  const std::vector<bool>* contact = nullptr;
};

struct StreamPacketEncoder {
  static Bytes encode(const StreamFormat& format, const PacketContent& content);
};

}  // namespace moxell::sim
