/*
 * Builds the channels-configuration payload and sign-extends 24-bit values.
 */
#include "protocol/PacketCodec.h"

namespace moxell {
namespace {

std::uint8_t rateCode(std::int64_t rate) {
  switch (rate) {
    case 2000:
      return 3;
    case 1000:
      return 4;
    case 500:
      return 5;
    default:
      return 6;
  }
}

}  // namespace

Bytes PacketCodec::encodeConfig(const DeviceConfig& config) {
  const auto n = static_cast<std::size_t>(config.channelCount());
  // Rounds up to whole bytes: 9 channels need (9 + 7) / 8 = 2, giving a payload of 9 + 2 + 2 = 13
  // bytes.
  const std::size_t biasBytes = (n + 7) / 8;
  Bytes payload(n + biasBytes + 2, 0);
  payload[0] = config.impedanceMode().code();
  for (std::size_t i = 0; i < n; ++i) {
    if (config.active()[i]) payload[1 + i] = static_cast<std::uint8_t>(config.gain()[i] & 0xFF);
    // The bias bit does not depend on the channel being active; channel 9 sets bit 1 of the second
    // bitmap byte.
    if (config.bias()[i]) payload[1 + n + i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
  }
  // deviceSrate() already maps the rates that an impedance mode cannot sample to 250 (code 6).
  payload.back() = rateCode(config.deviceSrate());
  return payload;
}

std::int64_t PacketCodec::convertInt24ToInt32(std::int64_t value) {
  // 0xFFFFFF becomes -1, while 0x7FFFFF stays 8388607.
  if ((value & 0x800000) != 0) return value | ~static_cast<std::int64_t>(0xFFFFFF);
  return value;
}

}  // namespace moxell
