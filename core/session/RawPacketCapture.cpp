#include "core/session/RawPacketCapture.h"

#include <cstddef>
#include <cstdint>
#include <utility>

namespace moxell {
namespace {

void appendJoined(std::string& line, std::size_t count, auto&& appendItem) {
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) line += ',';
    appendItem(i);
  }
}

}  // namespace

LockedBox<RawPacketCapture>& rawPacketCaptureBox() {
  // Never destroyed, like the shared runtime: a stream's task reads it for every packet, and at
  // exit that task may still run while static objects are destroyed (locking a destroyed mutex
  // stops the program).
  static LockedBox<RawPacketCapture>* const box = new LockedBox<RawPacketCapture>(nullptr);
  return *box;
}

RawPacketCapture rawPacketCapture() { return rawPacketCaptureBox().value(); }

void setRawPacketCapture(RawPacketCapture capture) {
  // An empty function would make every later packet throw std::bad_function_call.
  if (capture && !*capture) capture = nullptr;
  rawPacketCaptureBox().setValue(std::move(capture));
}

std::string formatRawPacketLine(DeviceModel model, DeviceHardware hardware,
                                const DeviceConfig& config, OutputMode outputMode,
                                std::span<const std::uint8_t> packet, bool digitalInput) {
  constexpr std::string_view kHexDigits = "0123456789abcdef";
  const std::vector<bool>& active = config.active();
  const std::vector<std::int64_t>& gain = config.gain();

  std::string line;
  // The set-up takes under 8 characters per channel (",1" and ",24" with the keys) plus the
  // fixed pieces; sized once so that the packet's hex does not reallocate.
  line.reserve(128 + 8 * active.size() + 2 * packet.size());
  line += "MXCAP template=";
  line += model.rawValue();
  line += ";hw=";
  line += hardware.rawValue();
  line += ";imp=";
  line += config.impedanceMode().active() ? "true" : "false";
  line += ";srate=";
  line += std::to_string(config.deviceSrate());
  line += ";active=";
  appendJoined(line, active.size(), [&](std::size_t i) { line += active[i] ? '1' : '0'; });
  line += ";gain=";
  appendJoined(line, gain.size(), [&](std::size_t i) { line += std::to_string(gain[i]); });
  line += ";mode=";
  line += outputMode.rawValue();
  line += ';';
  if (digitalInput) line += "di=1;";
  line += "pkt=";
  for (const std::uint8_t byte : packet) {
    line += kHexDigits[byte >> 4];
    line += kHexDigits[byte & 0x0F];
  }
  return line;
}

void captureRawPacket(DeviceModel model, DeviceHardware hardware, const DeviceConfig& config,
                      OutputMode outputMode, std::span<const std::uint8_t> packet,
                      bool digitalInput) {
  const RawPacketCapture capture = rawPacketCapture();
  if (!capture) return;
  const std::string line =
      formatRawPacketLine(model, hardware, config, outputMode, packet, digitalInput);
  try {
    (*capture)(line);
  } catch (...) {
    // The host's diagnostic hook has no way to report into the stream, and must not end it.
  }
}

}  // namespace moxell
