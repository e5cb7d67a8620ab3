/*
 * Builds one packet by appending to a single buffer in wire order, so each block's position
 * follows from the sizes of those before it. Sample numbers are worked back from the last frame's
 * counter, and the same mapping feeds both the sample values and the digital-input bits. Whole
 * integers go out least significant byte first through the put helpers, while the differences go
 * most significant bit first through BitWriter, which has to be finished before further whole
 * bytes are appended.
 */
#include "sim/StreamPacketEncoder.h"

#include <algorithm>
#include <array>

namespace moxell::sim {
namespace {

// Appends 12-bit values most significant bit first, as the decoder's bit reader takes them;
// finish() pads the last byte with zero bits.
class BitWriter {
 public:
  explicit BitWriter(Bytes& out) : out_(out) {}

  void put12(std::uint32_t value) {
    pending_ = (pending_ << 12) | (value & 0xFFFu);
    count_ += 12;
    while (count_ >= 8) {
      count_ -= 8;
      out_.push_back(static_cast<std::uint8_t>(pending_ >> count_));
    }
    // Keeps just the bits not yet written, 0 or 4 of them after a value. For example, 0xABC writes
    // 0xAB and keeps 0xC; 0xDEF after it writes 0xCD and 0xEF and keeps nothing.
    pending_ &= (1u << count_) - 1;
  }
  void finish() {
    if (count_ > 0) out_.push_back(static_cast<std::uint8_t>(pending_ << (8 - count_)));
    count_ = 0;
    pending_ = 0;
  }

 private:
  Bytes& out_;
  std::uint32_t pending_ = 0;
  int count_ = 0;
};

void put24(Bytes& out, std::int32_t value) {
  const auto bits = static_cast<std::uint32_t>(value);
  out.push_back(static_cast<std::uint8_t>(bits));
  out.push_back(static_cast<std::uint8_t>(bits >> 8));
  out.push_back(static_cast<std::uint8_t>(bits >> 16));
}

void put16(Bytes& out, std::int16_t value) {
  const auto bits = static_cast<std::uint16_t>(value);
  out.push_back(static_cast<std::uint8_t>(bits));
  out.push_back(static_cast<std::uint8_t>(bits >> 8));
}

void put32(Bytes& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

Bytes StreamPacketEncoder::encode(const StreamFormat& format, const PacketContent& content) {
  Bytes out;
  out.reserve(static_cast<std::size_t>(format.packetBytes(content.frames)));
  const auto step = static_cast<std::uint32_t>(format.counterStepPerFrame());
  const auto k = static_cast<std::uint32_t>(content.frames);
  // Unsigned arithmetic gives the wrap for free: with k = 3, step 1 and last number 1, frame 0 is
  // 0xFFFFFFFF.
  auto sampleOf = [&](std::uint32_t f) { return content.lastSampleNumber - (k - 1 - f) * step; };

  if (format.impedance()) {
    for (std::uint32_t f = 0; f < k; ++f) {
      for (std::int64_t channel : format.activeChannels) put24(out, format.counts(sampleOf(f), channel));
    }
  } else {
    // The previous frame's values, one per active channel (at most 32: no allocation).
    std::array<std::int32_t, 32> previous{};
    for (std::size_t j = 0; j < format.activeChannels.size(); ++j) {
      previous[j] = format.counts(sampleOf(0), format.activeChannels[j]);
      put24(out, previous[j]);
    }
    BitWriter bits(out);
    for (std::uint32_t f = 1; f < k; ++f) {
      for (std::size_t j = 0; j < format.activeChannels.size(); ++j) {
        const std::int32_t value = format.counts(sampleOf(f), format.activeChannels[j]);
        // Masking keeps the two's complement form: a fall of 8 counts is -2 here and goes out as
        // 0xFFE. The largest step, 4000 counts, gives 1000, inside the signed 12-bit range of
        // -2048 to 2047.
        bits.put12(static_cast<std::uint32_t>((value - previous[j]) / 4) & 0xFFFu);
        previous[j] = value;
      }
    }
    bits.finish();
  }
  if (format.hardware.hasGyro()) {
    for (std::int16_t v : content.gyro) put16(out, v);
  }
  if (format.hardware.hasAccel()) {
    for (std::int16_t v : content.accel) put16(out, v);
  }
  const std::int64_t n = format.channelCount();
  // Covers every model channel, inactive ones included. With 12 channels it takes two bytes, and
  // the top four bits of the second stay 0.
  for (std::int64_t byte = 0; byte < (n + 7) / 8; ++byte) {
    std::uint8_t bitmap = 0;
    for (std::int64_t i = byte * 8; i < std::min(n, byte * 8 + 8); ++i) {
      const auto at = static_cast<std::size_t>(i);
      const bool inContact = content.contact == nullptr || at >= content.contact->size() || (*content.contact)[at];
      if (inContact) bitmap |= static_cast<std::uint8_t>(1u << (i % 8));
    }
    out.push_back(bitmap);
  }
  put32(out, content.lastSampleNumber);
  // Size of frame 0, and so where the differences begin: 8 active channels give 24.
  out.push_back(static_cast<std::uint8_t>(format.impedance() ? 0 : 3 * format.activeCount()));
  if (format.digitalInput) {
    // Bit 0 of the first byte is the oldest frame. Ten frames take two bitmap bytes, followed by a
    // byte holding 10.
    for (std::uint32_t byte = 0; byte < (k + 7) / 8; ++byte) {
      std::uint8_t bitmap = 0;
      for (std::uint32_t m = byte * 8; m < std::min(k, byte * 8 + 8); ++m) {
        if (StreamFormat::digitalInputBit(sampleOf(m))) bitmap |= static_cast<std::uint8_t>(1u << (m % 8));
      }
      out.push_back(bitmap);
    }
    out.push_back(static_cast<std::uint8_t>(k));
  }
  return out;
}

}  // namespace moxell::sim
