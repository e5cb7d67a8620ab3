/*
 * Turns the bytes of a time-sync reply into a TimeSyncReply. parse checks the length before
 * anything else, because readUnsigned indexes the block without checks of its own.
 */
#include "protocol/TimeSyncBlock.h"

#include <cstddef>

namespace moxell::TimeSyncBlock {
namespace {

// Unsigned little-endian field of `width` bytes at `offset`; the caller has checked the length.
std::int64_t readUnsigned(std::span<const std::uint8_t> block, std::int64_t offset, int width) {
  std::uint64_t value = 0;
  // Goes from the last byte down, so the first byte ends up lowest: bytes 34 12 (hex) give 0x12,
  // then 0x1234. The widths used here, at most 4, keep the signed result non-negative.
  for (int i = width - 1; i >= 0; --i) {
    value = (value << 8) | block[static_cast<std::size_t>(offset) + static_cast<std::size_t>(i)];
  }
  return static_cast<std::int64_t>(value);
}

}  // namespace

std::optional<TimeSyncReply> parse(std::span<const std::uint8_t> block) {
  if (block.size() < static_cast<std::size_t>(replySize)) return std::nullopt;
  if (readUnsigned(block, offsetVersion, 1) != protocolVersion) return std::nullopt;
  return TimeSyncReply(readUnsigned(block, offsetFlags, 1), readUnsigned(block, offsetStreamGen, 1),
                       readUnsigned(block, offsetSeq, 1), readUnsigned(block, offsetSampleNumber, 4),
                       readUnsigned(block, offsetSampleAgeUs, 4), readUnsigned(block, offsetTNowUs, 4),
                       readUnsigned(block, offsetConnInterval, 2));
}

}  // namespace moxell::TimeSyncBlock
