// TimeSync's conversions between host time and sample position, through the clock line and the
// sample line. Doubles are computed in the order written; every double is checked before it
// becomes an integer.

#include <cmath>
#include <limits>

#include "core/timesync/TimeSync.h"

namespace moxell {
namespace {

// Bound of a relative host time before it is rounded to an integer: far inside the exact range
// of doubles and of 64-bit integers.
constexpr double kMaxRelativeUs = 9e15;
constexpr std::int64_t kMaxHostUsInNs =
    static_cast<std::int64_t>(std::numeric_limits<std::uint64_t>::max() / 1000);

}  // namespace

std::optional<double> TimeSync::sampleIndexAtHostUs(std::int64_t hostUs) const {
  const std::vector<Ping>& pings = clockFit_.pings;
  if (pings.size() < minPingsForMapping || sampleFit_.points.empty()) return std::nullopt;
  // received() >= 0, so the sum cannot overflow while hostUs - received() could.
  if (hostUs > pings.back().received() + maxExtrapolationUs) return std::nullopt;
  const auto h = static_cast<double>(hostUs);
  const double d =
      h + clockFit_.offsetUs + (h - static_cast<double>(clockFit_.refUs)) * clockFit_.skew;
  const double position = positionAt(d);
  // Only a non-finite nominal rate makes the line non-finite; a caller that turns the position
  // into an integer must still bound its size.
  if (!std::isfinite(position)) return std::nullopt;
  return position;
}

std::optional<std::uint64_t> TimeSync::hostNsForSample(double x) const {
  const std::vector<Ping>& pings = clockFit_.pings;
  if (pings.size() < minPingsForMapping || sampleFit_.points.empty() ||
      !(sampleFit_.samplesPerUs > 0)) {
    return std::nullopt;
  }
  const double d = (x - sampleFit_.refValue) / sampleFit_.samplesPerUs +
                   static_cast<double>(sampleFit_.refDevice);
  const double rel = (d - static_cast<double>(clockFit_.refUs) - clockFit_.offsetUs) /
                     (1 + clockFit_.skew);
  if (!std::isfinite(rel) || std::fabs(rel) >= kMaxRelativeUs) return std::nullopt;
  // refUs lies in [0, 2^55) and the rounded offset below 9e15 in magnitude: no overflow.
  const std::int64_t hostUs = clockFit_.refUs + static_cast<std::int64_t>(std::floor(rel + 0.5));
  if (hostUs < 0 || hostUs > pings.back().received() + maxExtrapolationUs) return std::nullopt;
  // A host time past the end of the 64-bit nanosecond clock has no answer.
  if (hostUs > kMaxHostUsInNs) return std::nullopt;
  return static_cast<std::uint64_t>(hostUs) * 1000;
}

}  // namespace moxell
