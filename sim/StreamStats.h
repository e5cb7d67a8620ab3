#pragma once

// StreamStats: what a simulated headset did in its running (or last) stream, counted as it
// happened (HeadsetModel::streamStats; the faults are StreamFault.h's). A plain value.

#include <cstdint>

namespace moxell::sim {

struct StreamStats {
  std::int64_t packetsBuilt = 0;   // packets made (samples taken), sent or not
  std::int64_t notifications = 0;  // stream-data notifications handed to the link
  std::int64_t lost = 0;
  std::int64_t garbled = 0;
  std::int64_t repeated = 0;
  std::int64_t reordered = 0;
  std::int64_t counterJumps = 0;
  std::int64_t counterRestarts = 0;

  friend bool operator==(const StreamStats&, const StreamStats&) = default;
};

}  // namespace moxell::sim
