// A host program on the installed Moxell::Protocol alone: encodes a channel configuration and
// decodes one stream packet. Exits 0 only when both give the kit's exact bytes and values.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <vector>

#include "protocol/DeviceConfig.h"
#include "protocol/DeviceHardware.h"
#include "protocol/DeviceModel.h"
#include "protocol/PacketCodec.h"

namespace {

using moxell::Bytes;
using moxell::DecodeState;
using moxell::DeviceConfig;
using moxell::DeviceHardware;
using moxell::DeviceModel;
using moxell::EegFrame;
using moxell::ImpedanceMode;
using moxell::PacketCodec;

// Writes the low byte first and drops the top one, so the value must lie between -8388608 and
// 8388607. For example, -1 becomes FF FF FF and -8388608 becomes 00 00 80.
void appendS24(Bytes& out, std::int32_t value) {
  const auto u = static_cast<std::uint32_t>(value);
  out.insert(out.end(), {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8),
                         static_cast<std::uint8_t>(u >> 16)});
}

// One frame of eight 24-bit values, a zero motion footer and contact bitmap, then sample counter 0
// and the difference offset (24: right after the values).
Bytes oneFramePacket(const std::vector<std::int32_t>& values, DeviceHardware hardware) {
  Bytes packet;
  for (std::int32_t v : values) appendS24(packet, v);
  // The added one is the byte of the contact bitmap.
  packet.insert(packet.end(), static_cast<std::size_t>(hardware.imuFooterBytes() + 1), 0);
  // The offset is a single byte: eight values give 3 * 8 = 24, and more than 85 values would
  // overflow it.
  packet.insert(packet.end(), {0, 0, 0, 0, static_cast<std::uint8_t>(3 * values.size())});
  return packet;
}

// Hands the result back and does not stop, so one run can report several failures.
bool check(bool ok, const char* what) {
  if (!ok) std::fprintf(stderr, "DecodePacket: %s\n", what);
  return ok;
}

}  // namespace

int main() {
  bool ok = true;

  const Bytes pikoDefault{0x00, 8, 8, 8, 8, 8, 8, 8, 8, 0x01, 0x06};
  ok &= check(PacketCodec::encodeConfig(DeviceModel::piko.defaultConfig()) == pikoDefault,
              "the piko's default configuration encodes to other bytes");

  // The third channel has gain 24 and the first has 8, so full-scale input on both shows that gain
  // is applied per channel.
  const DeviceConfig config(DeviceModel::piko, DeviceModel::piko.channels(), {8, 8, 24, 1, 8, 8, 8, 8},
                            std::vector<bool>(8, false), std::vector<bool>(8, true), 250,
                            ImpedanceMode::off);
  const Bytes fullScale = oneFramePacket({8388607, 1, -8388608, 0, -1, 0, 0, 0}, DeviceHardware::pikoV2);
  DecodeState state(0, -1.0f, true, 0, 0);
  std::vector<EegFrame> frames;
  const bool used = PacketCodec::decode(fullScale, config, state, nullptr, DeviceHardware::pikoV2,
                                        false, [&](EegFrame&& f) { frames.push_back(std::move(f)); });
  ok &= check(used, "a well-formed packet was refused");
  ok &= check(frames.size() == 1, "one packet of one frame gave another number of frames");
  // A failed check does not end the program, so this keeps frames[0] from being read when nothing
  // was decoded.
  if (frames.size() == 1) {
    const std::vector<float>& samples = frames[0].samples();
    ok &= check(samples.size() == 8, "a frame of eight channels has another number of samples");
    // The size is tested again to guard the indexing. Three times the gain gives a third of the
    // voltage: 562500 / 3 = 187500, plus a little because the negative end reaches one step
    // further. The comparison is exact, so the decoder's float rounding is pinned too.
    ok &= check(samples.size() == 8 && samples[0] == 562500.0f && samples[2] == -187500.03f &&
                    samples[3] == 0.0f,
                "full-scale values at gains 8 and 24 decode to other microvolts");
    ok &= check(frames[0].sampleIndex() == 0 && !frames[0].isDummy(),
                "the first frame is not real sample 0");
  }

  // Shorter than even the five bytes of counter and offset that end a packet, so decode has to
  // refuse it.
  const Bytes truncatedHeader{0x01, 0x02};
  ok &= check(!PacketCodec::decode(truncatedHeader, config, state, nullptr, DeviceHardware::pikoV2,
                                   false, [](EegFrame&&) {}),
              "a two-byte packet was accepted");

  if (ok) std::puts("DecodePacket: configuration bytes and decoded microvolts as expected");
  return ok ? 0 : 1;
}
