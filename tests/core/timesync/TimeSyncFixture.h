#pragma once

// Builders shared by the TimeSync tests: time-sync blocks with chosen fields, timed reads at
// chosen host microseconds, and copies of the models taken under the object's mutex.

#include <cstdint>
#include <mutex>

#include "core/support/TimedRead.h"
#include "core/timesync/TimeSync.h"
#include "protocol/Bytes.h"

namespace moxell::test {

// Flags of a reply that carries a usable sample: streaming and sample valid.
inline constexpr std::int64_t kStreamingSample = 1 | 4;
inline constexpr std::int64_t kNoSampleAge = 0xFFFFFFFF;

struct Reply {
  std::int64_t tNowUs = 0;
  std::int64_t seq = 0;
  std::int64_t flags = 0;
  std::int64_t streamGen = 0;
  std::int64_t sampleNumber = 0;
  std::int64_t sampleAgeUs = kNoSampleAge;
};

inline Bytes blockOf(const Reply& reply) {
  Bytes block(20, 0);
  const auto put = [&](std::size_t at, std::int64_t value, int width) {
    for (int i = 0; i < width; ++i) {
      block[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
    }
  };
  put(0, 1, 1);
  put(1, reply.flags, 1);
  put(2, reply.streamGen, 1);
  put(3, reply.seq, 1);
  put(4, reply.sampleNumber, 4);
  put(8, reply.sampleAgeUs, 4);
  put(12, reply.tNowUs, 4);
  put(16, 24, 2);
  return block;
}

inline TimedRead readAt(std::int64_t sentUs, std::int64_t receivedUs, const Reply& reply) {
  return TimedRead(blockOf(reply), static_cast<std::uint64_t>(sentUs) * 1000,
                   static_cast<std::uint64_t>(receivedUs) * 1000);
}

inline ClockModel clockOf(const TimeSync& sync) {
  std::lock_guard guard(sync.lock());
  return sync.clockFit();
}

inline SampleModel samplesOf(const TimeSync& sync) {
  std::lock_guard guard(sync.lock());
  return sync.sampleFit();
}

}  // namespace moxell::test
