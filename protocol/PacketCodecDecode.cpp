// The stream-packet decoders of PacketCodec. decode and decodeRaw share one decoding routine
// that builds each row in a fixed buffer on the stack; they differ only in what they hand out.
//
// Safety: every length is computed in signed 64-bit arithmetic before it is compared, and every
// byte read is preceded by a check against the payload length, so no packet content can make the
// routine read outside the packet or overflow. The packed differences accumulate in 64-bit
// integers, so a long run of large differences cannot overflow either.

#include <array>

#include "protocol/PacketCodec.h"

namespace moxell {
namespace {

// Largest model channel count (grando); sizes the stack buffers.
constexpr std::int64_t kMaxChannels = 32;
// A row: the values, up to 3 accelerometer and 3 gyroscope values, index, dummy flag, battery.
constexpr std::size_t kMaxRow = kMaxChannels + 9;

// The payload being decoded; reads are checked by the caller against size().
class Payload {
 public:
  explicit Payload(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::int64_t size() const { return static_cast<std::int64_t>(bytes_.size()); }
  bool has(std::int64_t offset, std::int64_t length) const {
    return offset >= 0 && length >= 0 && offset <= size() - length;
  }
  std::uint8_t u8(std::int64_t at) const { return bytes_[static_cast<std::size_t>(at)]; }
  std::int32_t s24(std::int64_t at) const {
    const std::uint32_t raw = static_cast<std::uint32_t>(u8(at)) |
                              (static_cast<std::uint32_t>(u8(at + 1)) << 8) |
                              (static_cast<std::uint32_t>(u8(at + 2)) << 16);
    return static_cast<std::int32_t>((raw & 0x800000u) != 0 ? raw | 0xFF000000u : raw);
  }
  std::int16_t s16(std::int64_t at) const {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(u8(at) | (u8(at + 1) << 8)));
  }
  std::uint32_t u32(std::int64_t at) const {
    return static_cast<std::uint32_t>(u8(at)) | (static_cast<std::uint32_t>(u8(at + 1)) << 8) |
           (static_cast<std::uint32_t>(u8(at + 2)) << 16) |
           (static_cast<std::uint32_t>(u8(at + 3)) << 24);
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

// Reads the packed 12-bit differences, most significant bit first. Values start at a whole byte
// and advance by 12 bits, so a value starts either at a byte boundary or in the middle of a byte;
// either way it lies in two consecutive bytes.
class DifferenceReader {
 public:
  DifferenceReader(std::span<const std::uint8_t> bytes, std::int64_t startByte)
      : bytes_(bytes.data()),
        totalBits_(8 * static_cast<std::int64_t>(bytes.size())),
        bit_(8 * startByte) {}

  // True when the next `count` values lie within the payload. Checked once per frame: a frame
  // that does not fit is not handed out at all, so nothing is lost by not reading it partly.
  bool fits(std::int64_t count) const { return bit_ + 12 * count <= totalBits_; }

  // The next difference, sign-extended; only after fits() said so.
  std::int64_t next() {
    const std::uint8_t* p = bytes_ + (bit_ >> 3);
    const std::uint32_t value = (bit_ & 7) == 0
                                    ? (static_cast<std::uint32_t>(p[0]) << 4) | (p[1] >> 4)
                                    : (static_cast<std::uint32_t>(p[0] & 0x0F) << 8) | p[1];
    bit_ += 12;
    return value >= 2048 ? static_cast<std::int64_t>(value) - 4096 : value;
  }

 private:
  const std::uint8_t* bytes_;
  std::int64_t totalBits_;
  std::int64_t bit_;
};

// Microvolts of a converter value, in this exact float order: (4.5 / gain) x (v / 8388607) x 1e6.
float microvolts(std::int64_t value, float perGain) {
  const float ratio = static_cast<float>(value) / 8388607.0f;
  const float product = perGain * ratio;
  return product * 1000000.0f;
}

// Emit(std::span<const float> row, std::int64_t valueCount, bool isDummy, std::int64_t index,
//      std::int64_t frame)
// hands out one row; valueCount is the number of leading channel values in it, frame the real
// frame's place in the packet from 0 (its digital-input bit), -1 for a dummy.
template <class Emit>
bool decodePayload(std::span<const std::uint8_t> bytes, const DeviceConfig& config,
                   DecodeState& state, const PacketCodec::ContactSink& contactOut,
                   DeviceHardware hardware, Emit&& emit) {
  const Payload payload(bytes);
  const std::int64_t n = config.channelCount();
  const std::int64_t active = config.activeCount();
  if (active < 1 || n > kMaxChannels) return false;

  const std::int64_t length = payload.size();
  const std::int64_t contactBytes = (n + 7) / 8;
  const std::int64_t imu = hardware.imuFooterBytes();
  const bool hasAccel = hardware.hasAccel();
  const bool hasGyro = hardware.hasGyro();
  const std::int64_t fixedBytes = 3 * active + contactBytes + imu + 5;
  if (length < fixedBytes) return false;

  const bool impedance = config.impedanceMode().active();
  const std::int64_t spare = length - fixedBytes;
  const std::int64_t frames =
      impedance ? spare / (3 * active) + 1 : (2 * spare) / (3 * active) + 1;
  const std::uint32_t counter = payload.u32(length - 5);
  const std::int64_t differenceOffset = payload.u8(length - 1);

  const DecodeState::PacketStart start =
      state.beginPacket(counter, frames, impedance, config.srate());
  if (start.drop) return true;

  std::array<float, kMaxRow> row{};
  const std::int64_t motionValues = (hasAccel ? 3 : 0) + (hasGyro ? 3 : 0);

  for (std::int64_t g = 0; g < start.dummyFrames; ++g) {
    const std::int64_t index = state.nextIndex();
    std::size_t at = 0;
    for (std::int64_t i = 0; i < n + motionValues; ++i) row[at++] = 0.0f;
    row[at++] = static_cast<float>(index);
    row[at++] = 1.0f;
    row[at++] = state.batteryPct();
    emit(std::span<const float>(row.data(), at), n, true, index, std::int64_t{-1});
    state.advanceIndex();
  }

  const std::int64_t contactAt =
      impedance ? 3 * frames * active + imu : 3 * active + (3 * (frames - 1) * active + 1) / 2 + imu;
  if (!payload.has(contactAt, contactBytes)) return false;
  std::array<bool, kMaxChannels> contact{};
  for (std::int64_t i = 0; i < n; ++i) {
    contact[static_cast<std::size_t>(i)] =
        impedance || ((payload.u8(contactAt + i / 8) >> (i % 8)) & 1) != 0;
  }
  if (contactOut) contactOut(std::span<const bool>(contact.data(), static_cast<std::size_t>(n)));

  // Motion values sit right before the contact bitmap, counted from the end of the payload.
  const std::int64_t motionEnd = length - 5 - contactBytes;
  std::array<float, 6> motion{};
  if (hasAccel) {
    if (!payload.has(motionEnd - 6, 6)) return false;
    for (std::int64_t axis = 0; axis < 3; ++axis) {
      motion[static_cast<std::size_t>(axis)] = payload.s16(motionEnd - 6 + 2 * axis);
    }
  }
  if (hasGyro) {
    const std::int64_t gyroAt = motionEnd - 6 - (hasAccel ? 6 : 0);
    if (!payload.has(gyroAt, 6)) return false;
    for (std::int64_t axis = 0; axis < 3; ++axis) {
      motion[static_cast<std::size_t>(3 + axis)] = payload.s16(gyroAt + 2 * axis);
    }
  }

  const std::vector<std::int64_t>& activeChannels = config.activeChannelIndices();
  std::array<std::int64_t, kMaxChannels> values{};
  std::array<float, kMaxChannels> perGain{};
  for (std::int64_t j = 0; j < active; ++j) {
    const std::int64_t gain = config.gain()[static_cast<std::size_t>(activeChannels[j])];
    perGain[static_cast<std::size_t>(j)] = 4.5f / static_cast<float>(gain);
  }
  DifferenceReader differences(bytes, differenceOffset);

  for (std::int64_t f = 0; f < frames; ++f) {
    std::size_t at = 0;
    if (impedance) {
      for (std::int64_t j = 0; j < active; ++j) {
        const std::int64_t offset = 3 * (f * active + j);
        if (!payload.has(offset, 3)) return false;
        row[at++] = static_cast<float>(payload.s24(offset));
      }
    } else {
      if (f == 0) {
        for (std::int64_t j = 0; j < active; ++j) {
          if (!payload.has(3 * j, 3)) return false;
          values[static_cast<std::size_t>(j)] = payload.s24(3 * j);
        }
      } else {
        if (!differences.fits(active)) return false;
        for (std::int64_t j = 0; j < active; ++j) {
          values[static_cast<std::size_t>(j)] += 4 * differences.next();
        }
      }
      // A frame whose number was handed out already (an overlapping packet) only feeds the next
      // frame's differences.
      if (f < start.hiddenFrames) continue;
      for (std::int64_t j = 0; j < active; ++j) {
        row[at++] = microvolts(values[static_cast<std::size_t>(j)],
                               perGain[static_cast<std::size_t>(j)]);
      }
    }
    if (hasAccel) {
      for (std::size_t axis = 0; axis < 3; ++axis) row[at++] = motion[axis];
    }
    if (hasGyro) {
      for (std::size_t axis = 0; axis < 3; ++axis) row[at++] = motion[3 + axis];
    }
    const std::int64_t index =
        impedance ? DecodeState::impedanceFrameIndex(counter, frames, f, active) : state.nextIndex();
    row[at++] = static_cast<float>(index);
    row[at++] = 0.0f;
    row[at++] = state.batteryPct();
    emit(std::span<const float>(row.data(), at), active, false, index, f);
    if (!impedance) state.advanceIndex();
  }

  state.endPacket(counter, impedance);
  return true;
}

}  // namespace

bool PacketCodec::decode(std::span<const std::uint8_t> packet, const DeviceConfig& config,
                         DecodeState& state, ContactSink contactOut,
                         std::optional<DeviceHardware> hardware, bool digitalInput,
                         FrameSink out) {
  const DeviceHardware revision = hardware.value_or(DeviceHardware::legacyDefault(config.model()));
  const auto packetLength = static_cast<std::int64_t>(packet.size());
  std::span<const std::uint8_t> payload = packet;
  std::span<const std::uint8_t> tail;
  std::int64_t digitalBits = 0;
  if (digitalInput) {
    if (packetLength == 0) return false;
    digitalBits = packet[packet.size() - 1];
    const std::int64_t tailBytes = (digitalBits + 7) / 8;
    if (packetLength <= tailBytes) return false;
    const std::int64_t payloadLength = packetLength - 1 - tailBytes;
    payload = packet.first(static_cast<std::size_t>(payloadLength));
    tail = packet.subspan(static_cast<std::size_t>(payloadLength),
                          static_cast<std::size_t>(tailBytes));
  }

  const bool hasAccel = revision.hasAccel();
  const bool hasGyro = revision.hasGyro();
  auto emit = [&](std::span<const float> row, std::int64_t valueCount, bool isDummy,
                  std::int64_t index, std::int64_t frame) {
    const auto count = static_cast<std::size_t>(valueCount);
    std::size_t at = count;
    std::optional<EegFrame::Triple> accel;
    std::optional<EegFrame::Triple> gyro;
    if (hasAccel) {
      accel = EegFrame::Triple{row[at], row[at + 1], row[at + 2]};
      at += 3;
    }
    if (hasGyro) {
      gyro = EegFrame::Triple{row[at], row[at + 1], row[at + 2]};
      at += 3;
    }
    bool bit = false;
    // Bits count the packet's real frames, also those of an overlap that are not handed out.
    if (!isDummy && frame < digitalBits) {
      bit = ((tail[static_cast<std::size_t>(frame / 8)] >> (frame % 8)) & 1) != 0;
    }
    if (!out) return;
    out(EegFrame(std::vector<float>(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(count)),
                 accel, gyro, index, isDummy, row[row.size() - 1], bit));
  };
  return decodePayload(payload, config, state, contactOut, revision, emit);
}

bool PacketCodec::decodeRaw(std::span<const std::uint8_t> packet, const DeviceConfig& config,
                            DecodeState& state, ContactSink contactOut,
                            std::optional<DeviceHardware> hardware, RawRowSink out) {
  const DeviceHardware revision = hardware.value_or(DeviceHardware::legacyDefault(config.model()));
  auto emit = [&](std::span<const float> row, std::int64_t, bool isDummy, std::int64_t,
                  std::int64_t) {
    if (out) out(row, isDummy);
  };
  return decodePayload(packet, config, state, contactOut, revision, emit);
}

}  // namespace moxell
