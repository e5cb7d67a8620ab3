#pragma once

// StreamFormat: how a simulated headset streams, as it understood the host's configuration
// bytes at the start command, and the signal it measures. Tests use it to know what every
// packet holds: StreamFormat::microvolts(sampleNumber, channel) is what a correct decoder gives
// for that sample.
//
// The signal is a function of the sample counter (the 32-bit number the headset gives a sample,
// which the decoder hands out as the sample index), so it stays continuous across the counter's
// wrap at 2^32 (every period is a power of two that divides 2^32):
// - electrodes (output mode 0): a triangle wave per channel, period 2H samples with
//   H = 64 x deviceSrate / 250, slope 4 x (channel + 1) counts per sample around an offset of
//   1000 x channel counts;
// - test signal (output mode 1): a square wave of +-2000 counts, half period H, on every channel;
// - an impedance mode measures the same triangle, handed out as raw counts.
// Consecutive samples differ by a multiple of 4 of at most 4000 counts, so the packet's 12-bit
// differences carry them exactly.
//
// A plain value; any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "protocol/DeviceHardware.h"

namespace moxell::sim {

struct StreamFormat {
  DeviceHardware hardware = DeviceHardware::pikoV2;
  // Impedance code of the configuration payload: 0 off, 1 to 3 an impedance mode.
  std::uint8_t impedanceCode = 0;
  // Gain byte of every model channel; 0 for an inactive channel.
  std::vector<std::uint8_t> gains;
  // Model indexes of the active channels, ascending.
  std::vector<std::int64_t> activeChannels;
  // The rate the headset samples at, in hertz (from the payload's rate code).
  std::int64_t deviceSrate = 250;
  // The packets carry the digital-input tail (stream options byte 1).
  bool digitalInput = false;
  // The test signal instead of the electrodes (output mode byte 1).
  bool testSignal = false;
  // Frames per packet.
  std::int64_t framesPerPacket = 1;

  // The format of a configuration payload the headset accepted (HeadsetModel's validity rules);
  // absent for a payload of another length or with an unknown rate code.
  static std::optional<StreamFormat> fromConfig(DeviceHardware hardware,
                                                std::span<const std::uint8_t> payload,
                                                bool testSignal, bool digitalInput);

  std::int64_t channelCount() const { return static_cast<std::int64_t>(gains.size()); }
  std::int64_t activeCount() const { return static_cast<std::int64_t>(activeChannels.size()); }
  bool impedance() const { return impedanceCode != 0; }
  // Counter steps from one frame to the next: 1, or 25 x active channels in an impedance mode.
  std::int64_t counterStepPerFrame() const;

  // Converter counts of model channel `channel` for the sample numbered `sampleNumber`.
  std::int32_t counts(std::uint32_t sampleNumber, std::int64_t channel) const;
  // What the decoder gives for that sample: microvolts at the channel's gain
  // ((4.5 / gain) x (counts / 8388607) x 1e6 in float arithmetic), or the raw counts as a float
  // in an impedance mode.
  float microvolts(std::uint32_t sampleNumber, std::int64_t channel) const;
  // The digital-input bit of that sample: bit 4 of the sample number.
  static bool digitalInputBit(std::uint32_t sampleNumber) { return ((sampleNumber >> 4) & 1u) != 0; }

  // Bytes of a packet of `frames` frames: payload, plus the tail with digital input.
  std::int64_t packetBytes(std::int64_t frames) const;
  // The most frames whose packet fits one notification of an ATT MTU (mtu - 3 bytes), at least 1.
  std::int64_t framesFitting(std::int64_t mtu) const;
};

}  // namespace moxell::sim
