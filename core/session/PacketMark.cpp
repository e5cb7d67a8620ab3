#include "core/session/PacketMark.h"

#include <cmath>
#include <limits>

namespace moxell {

std::int64_t PacketMark::sampleIndexAt(std::int64_t srate, std::uint64_t hostNs) const {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const auto elapsedNs = static_cast<std::int64_t>(hostNs - hostNs_);
  const double x = static_cast<double>(srate) * (static_cast<double>(elapsedNs) / 1e9);
  const double rounded = x >= 0 ? std::floor(x + 0.5) : -std::floor(0.5 - x);
  // Both factors are finite, so x is; its size is bounded only by srate. The rounded value is
  // checked before it becomes an integer.
  if (!std::isfinite(rounded)) return 0;
  if (rounded >= 0x1p63) return kMax;
  if (rounded < -0x1p63) return 0;
  std::int64_t index = 0;
  if (__builtin_add_overflow(nextSample_, static_cast<std::int64_t>(rounded), &index)) {
    return rounded > 0 ? kMax : 0;
  }
  return index < 1 ? 0 : index;
}

}  // namespace moxell
