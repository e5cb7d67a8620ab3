// DeviceSession: the packet loop of a running stream: capture, decoding, the session's counters
// and contact, the stream clock's mark, and one chunk per packet that gave sample rows.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/session/StreamRun.h"
#include "platform/async/Cancellation.h"
#include "protocol/PacketCodec.h"

namespace moxell {
namespace {

constexpr std::size_t kKeptFrames = 64;

}  // namespace

std::int64_t DeviceSession::readWireSampleCounter(std::span<const std::uint8_t> packet,
                                                  bool digitalInput) {
  // Signed arithmetic throughout: a tail longer than the packet gives a negative end.
  std::int64_t end = static_cast<std::int64_t>(packet.size());
  if (digitalInput) {
    if (packet.empty()) return -1;
    const std::int64_t tailBits = packet.back();
    end = end - 1 - (tailBits + 7) / 8;
  }
  if (end < 5) return -1;
  const auto at = [&](std::int64_t i) {
    return static_cast<std::uint32_t>(packet[static_cast<std::size_t>(i)]);
  };
  return static_cast<std::int64_t>(at(end - 5) | at(end - 4) << 8 | at(end - 3) << 16 |
                                   at(end - 2) << 24);
}

async::Task<void> DeviceSession::packetLoop(StreamRun& run) {
  while (std::optional<ReceivedPacket> packet = co_await run.pump->packets.next()) {
    if (async::isCancelled()) break;
    processPacket(run, *packet);
  }
  co_await endStream(run);
}

void DeviceSession::processPacket(StreamRun& run, const ReceivedPacket& packet) {
  const DeviceConfig& config = *run.config;
  const DeviceHardware hardware = *run.hardware;
  DecodeState& state = *run.decodeState;
  const std::span<const std::uint8_t> bytes = packet.bytes();

  captureRawPacket(model_, hardware, config, run.outputMode, bytes, run.digitalInput);

  // The list of the previous packet, emptied: its capacity is kept for the stream, up to
  // kKeptFrames rows (a long gap fills thousands of dummy rows once).
  std::vector<EegFrame>& frames = run.frames;
  frames.clear();
  if (frames.capacity() > kKeptFrames) frames = std::vector<EegFrame>();
  // The contact list of step 13, built from the decoder's last flags as they are given: one
  // entry per active index, false where the flags end; all false when it gives none.
  std::vector<bool> contact(run.activeIndexes.size(), false);
  bool ok = false;
  std::int64_t jumpsBefore = 0;
  std::int64_t staleBefore = 0;
  std::int64_t jumpsAfter = 0;
  std::int64_t staleAfter = 0;
  {
    // Bring-up and the battery watcher write the state's battery level under this mutex, so the
    // decoder runs under it; its callbacks only fill the frame and contact lists above.
    std::lock_guard lock(decodeMutex_);
    jumpsBefore = state.counterJumps();
    staleBefore = state.stalePackets();
    ok = PacketCodec::decode(
        bytes, config, state,
        [&contact, &run](std::span<const bool> given) {
          for (std::size_t i = 0; i < run.activeIndexes.size(); ++i) {
            const std::size_t channel = run.activeIndexes[i];
            contact[i] = channel < given.size() && given[channel];
          }
        },
        hardware, run.digitalInput, [&frames](EegFrame&& f) { frames.push_back(std::move(f)); });
    jumpsAfter = state.counterJumps();
    staleAfter = state.stalePackets();
  }

  if (!ok) undecodablePackets_->update([](std::int64_t& n) { ++n; });
  const std::int64_t wireCounter = readWireSampleCounter(bytes, run.digitalInput);
  if (ok && staleAfter == staleBefore && wireCounter >= 0) {
    run.clock->setMark(PacketMark((wireCounter + 1) & 0xFFFF'FFFF, packet.hostTimeNs()));
  }
  if (jumpsAfter != jumpsBefore) {
    sampleCounterJumps_->update([d = jumpsAfter - jumpsBefore](std::int64_t& n) { n += d; });
  }
  if (staleAfter != staleBefore) stalePackets_->update([](std::int64_t& n) { ++n; });
  if (frames.empty()) return;

  std::int64_t dummies = 0;
  for (const EegFrame& frame : frames) dummies += frame.isDummy() ? 1 : 0;
  if (dummies > 0) missedSamples_->update([dummies](std::int64_t& n) { n += dummies; });

  contact_->setValue(contact);

  run.output.yield(EegChunk::of(id_, run.activeLabels, config.deviceSrate(), hardware, frames,
                                packet.hostTimeNs(), std::move(contact), wireCounter,
                                static_cast<std::int64_t>(bytes.size()), run.digitalInput));
}

}  // namespace moxell
