#include "protocol/DecodeState.h"

#include "protocol/PacketCodec.h"

namespace moxell {
namespace {

// lastSample is public, so it may hold any 64-bit value, and the rules read it, like every value
// they compute, by its low 32 bits. Sums and differences are therefore taken on the unsigned
// 64-bit images of the operands: these wrap modulo 2^64 instead of overflowing, and their low 32
// bits equal those of the exact result, so for values inside the signed 32-bit range nothing
// changes.
constexpr std::uint64_t wrap(std::int64_t v) { return static_cast<std::uint64_t>(v); }

// The low 32 bits of v read as a signed 32-bit integer.
constexpr std::int32_t low32Signed(std::uint64_t v) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
}

// The low 32 bits of v read as unsigned.
constexpr std::uint32_t low32(std::uint64_t v) { return static_cast<std::uint32_t>(v); }

}  // namespace

DecodeState::DecodeState(std::int64_t lastSample, float batteryPct, bool anchorOnNextPacket,
                         std::int64_t counterJumps, std::int64_t stalePackets)
    : lastSample_(lastSample),
      batteryPct_(batteryPct),
      anchorOnNextPacket_(anchorOnNextPacket),
      counterJumps_(counterJumps),
      stalePackets_(stalePackets) {}

DecodeState::PacketStart DecodeState::beginPacket(std::uint32_t counter, std::int64_t frames,
                                                  bool impedanceActive, std::int64_t srate) {
  realignAtEnd_ = false;
  const std::int64_t c = counter;
  const std::int64_t first = c < frames - 1 ? 0 : low32Signed(wrap(c - (frames - 1)));

  if (anchorOnNextPacket_) {
    lastSample_ = first;
    anchorOnNextPacket_ = false;
  }
  if (impedanceActive) return {false, 0, 0};

  const std::int32_t d = low32Signed(wrap(c + 1) - wrap(lastSample_));
  if (d <= 0) {
    if (staleRun_ != 0 && staleRunNext_ == low32Signed(wrap(first))) {
      staleRun_ += 1;
    } else {
      staleRun_ = 1;
      staleRunFirst_ = low32Signed(wrap(first));
    }
    staleRunNext_ = low32Signed(wrap(c + 1));
    const std::int64_t behind = low32(wrap(lastSample_) - wrap(first));
    if (staleRun_ >= 2 && behind > 2 * frames) {
      lastSample_ = staleRunFirst_;
      staleRun_ = 0;
      counterJumps_ += 1;
    } else {
      stalePackets_ += 1;
      return {true, 0, 0};
    }
  } else {
    staleRun_ = 0;
  }

  const std::int32_t gap = low32Signed(wrap(first) - wrap(lastSample_));
  if (gap < 0) {
    counterJumps_ += 1;
    realignAtEnd_ = true;
    // The frames before lastSample were handed out already. A packet that is not stale ends at
    // or after lastSample, so at least its last frame is new; the bound keeps the count within
    // the packet whatever lastSample a caller wrote.
    const std::int64_t overlap = -static_cast<std::int64_t>(gap);
    return {false, 0, overlap < frames ? overlap : frames};
  }
  if (gap >= PacketCodec::maxFilledGapSeconds * srate) {
    counterJumps_ += 1;
    lastSample_ = first;
    return {false, 0, 0};
  }
  return {false, gap, 0};
}

std::int64_t DecodeState::nextIndex() const { return low32(wrap(lastSample_)); }

void DecodeState::advanceIndex() { lastSample_ = low32Signed(wrap(lastSample_) + 1); }

void DecodeState::endPacket(std::uint32_t counter, bool impedanceActive) {
  if (impedanceActive || realignAtEnd_) {
    lastSample_ = low32Signed(std::uint64_t{counter} + 1);
  }
  realignAtEnd_ = false;
}

std::int64_t DecodeState::impedanceFrameIndex(std::uint32_t counter, std::int64_t frames,
                                              std::int64_t frame, std::int64_t activeCount) {
  const std::int64_t signedCounter = static_cast<std::int32_t>(counter);
  const std::int64_t index = signedCounter - (frames - 1 - frame) *
                                                 PacketCodec::impedanceAdcSamplesPerChannel *
                                                 activeCount;
  return index <= 0 ? 0 : index;
}

}  // namespace moxell
