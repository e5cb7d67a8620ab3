#pragma once

// One parsed reply of the headset's time-sync characteristic (see protocol/TimeSyncBlock.h for
// the wire layout and the parser).
//
// Every field holds the unsigned little-endian wire value widened without sign extension, so each
// is non-negative and below 2^(wire width in bits): flags, streamGen and seq below 2^8,
// sampleNumber, sampleAgeUs and tNowUs below 2^32, connInterval below 2^16. The record itself does
// not check this; TimeSyncBlock::parse only produces such values.

#include <cstdint>

namespace moxell {

class TimeSyncReply {
 public:
  constexpr TimeSyncReply(std::int64_t flags, std::int64_t streamGen, std::int64_t seq,
                          std::int64_t sampleNumber, std::int64_t sampleAgeUs, std::int64_t tNowUs,
                          std::int64_t connInterval)
      : flags_(flags),
        streamGen_(streamGen),
        seq_(seq),
        sampleNumber_(sampleNumber),
        sampleAgeUs_(sampleAgeUs),
        tNowUs_(tNowUs),
        connInterval_(connInterval) {}

  // TimeSyncBlock::flagStreaming, flagImpedance, flagSampleValid; other bits carried uninterpreted.
  constexpr std::int64_t flags() const { return flags_; }
  // The headset's stream generation counter.
  constexpr std::int64_t streamGen() const { return streamGen_; }
  // The reply's sequence number.
  constexpr std::int64_t seq() const { return seq_; }
  // The headset's 32-bit sample counter of the sample that sampleAgeUs refers to.
  constexpr std::int64_t sampleNumber() const { return sampleNumber_; }
  // Microseconds since that sample was taken; TimeSyncBlock::sampleAgeInvalid when there is none.
  constexpr std::int64_t sampleAgeUs() const { return sampleAgeUs_; }
  // The headset's free-running microsecond clock at the reply; wraps every 2^32 us.
  constexpr std::int64_t tNowUs() const { return tNowUs_; }
  // Connection interval as the headset reports it; carried, not interpreted by the kit.
  constexpr std::int64_t connInterval() const { return connInterval_; }

  friend constexpr bool operator==(const TimeSyncReply&, const TimeSyncReply&) = default;

 private:
  std::int64_t flags_;
  std::int64_t streamGen_;
  std::int64_t seq_;
  std::int64_t sampleNumber_;
  std::int64_t sampleAgeUs_;
  std::int64_t tNowUs_;
  std::int64_t connInterval_;
};

}  // namespace moxell
