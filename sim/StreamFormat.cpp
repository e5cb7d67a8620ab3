/*
 * Reads a headset's configuration bytes into a format, then computes synthetic sample values and
 * packet sizes from it. fromConfig() builds the value; the other methods only read it, so the same
 * sample number and channel give the same result each time.
 */
#include "sim/StreamFormat.h"

#include <algorithm>

namespace moxell::sim {
namespace {

std::optional<std::int64_t> rateOfCode(std::uint8_t code) {
  switch (code) {
    case 6: return 250;
    case 5: return 500;
    case 4: return 1000;
    case 3: return 2000;
    default: return std::nullopt;
  }
}

}  // namespace

std::optional<StreamFormat> StreamFormat::fromConfig(DeviceHardware hardware,
                                                     std::span<const std::uint8_t> payload,
                                                     bool testSignal, bool digitalInput) {
  const auto n = static_cast<std::size_t>(hardware.model().channelCount());
  // One impedance code, n gains, (n + 7) / 8 bytes that are counted but not read here, and the
  // rate code last: 11 bytes for 8 channels.
  if (payload.size() != n + (n + 7) / 8 + 2) return std::nullopt;
  const std::optional<std::int64_t> rate = rateOfCode(payload.back());
  if (!rate) return std::nullopt;
  StreamFormat format;
  format.hardware = hardware;
  format.impedanceCode = payload[0];
  format.gains.assign(payload.begin() + 1, payload.begin() + 1 + static_cast<std::ptrdiff_t>(n));
  for (std::size_t i = 0; i < n; ++i) {
    if (format.gains[i] != 0) format.activeChannels.push_back(static_cast<std::int64_t>(i));
  }
  format.deviceSrate = *rate;
  format.testSignal = testSignal;
  format.digitalInput = digitalInput;
  return format;
}

std::int64_t StreamFormat::counterStepPerFrame() const {
  return impedance() ? 25 * activeCount() : 1;
}

std::int32_t StreamFormat::counts(std::uint32_t sampleNumber, std::int64_t channel) const {
  // Grows with the rate so that half a period lasts 0.256 s: 64 samples at 250, 256 at 1000. The
  // full period is then a power of two, so the wave continues unbroken when the 32-bit number
  // wraps.
  const std::uint32_t half = 64u * static_cast<std::uint32_t>(std::max<std::int64_t>(deviceSrate / 250, 1));
  if (testSignal) return ((sampleNumber / half) % 2 == 0) ? 2000 : -2000;
  const std::uint32_t phase = sampleNumber % (2 * half);
  const auto up = static_cast<std::int32_t>(phase < half ? phase : 2 * half - phase);
  const auto slope = static_cast<std::int32_t>(4 * (channel + 1));
  // At rate 250, channel 1 climbs from 1000 + 8 * (0 - 32) = 744 at phase 0 to 1256 at phase 64,
  // then falls back.
  return static_cast<std::int32_t>(1000 * channel) + slope * (up - static_cast<std::int32_t>(half / 2));
}

float StreamFormat::microvolts(std::uint32_t sampleNumber, std::int64_t channel) const {
  const auto value = static_cast<float>(counts(sampleNumber, channel));
  if (impedance()) return value;
  // The gain is a divisor, so the channel must be an active one; at() throws for an index out of
  // range.
  const auto gain = static_cast<float>(gains.at(static_cast<std::size_t>(channel)));
  const float ratio = value / 8388607.0f;
  const float scale = 4.5f / gain;
  const float product = scale * ratio;
  return product * 1000000.0f;
}

std::int64_t StreamFormat::packetBytes(std::int64_t frames) const {
  const std::int64_t a = activeCount();
  const std::int64_t cb = (channelCount() + 7) / 8;
  // Outside impedance the first frame takes 3 bytes a sample and later ones 12 bits, rounded up to
  // a byte: 3 frames of 4 channels make 12 + 12 = 24, against 36 in impedance.
  const std::int64_t samples = impedance() ? 3 * frames * a : 3 * a + (3 * (frames - 1) * a + 1) / 2;
  const std::int64_t tail = digitalInput ? (frames + 7) / 8 + 1 : 0;
  return samples + hardware.imuFooterBytes() + cb + 5 + tail;
}

std::int64_t StreamFormat::framesFitting(std::int64_t mtu) const {
  // Starting at 1 means 1 is returned even when a single frame exceeds mtu - 3.
  std::int64_t frames = 1;
  // A digital-input tail holds at most 255 bits, one per frame.
  while (frames < 255 && packetBytes(frames + 1) <= mtu - 3) ++frames;
  return frames;
}

}  // namespace moxell::sim
