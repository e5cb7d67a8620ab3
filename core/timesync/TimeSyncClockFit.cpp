// TimeSync's clock fit: offset, skew, smallest round trip and median uplink excess of the window.
//
// The fit works in coordinates relative to the newest ping N: x = p.sent - N.sent (zero or
// negative) and y = (p.device - p.sent) - (N.device - N.sent). The skew follows the lower
// envelope of the lowest ping of each 5 s bucket once the window spans 20 s; the offset puts the
// line through the fastest ping under that skew. Doubles are computed in the order written.

#include <algorithm>
#include <cstddef>
#include <limits>

#include "core/timesync/TimeSync.h"

namespace moxell {
namespace {

constexpr std::int64_t kBucketUs = 5'000'000;
constexpr std::int64_t kMinSpanForSkewUs = 20'000'000;
constexpr std::int64_t kMinBucketPings = 3;
constexpr std::size_t kMinSkewPoints = 4;
constexpr double kMinPointSpanUs = 15'000'000;
constexpr double kEnvelopeToleranceUs = 0.001;

// One 5 s slice of the window: how many pings fell into it and the lowest of them.
struct Bucket {
  std::int64_t count = 0;
  std::int64_t minY = 0;
  std::int64_t xAtMin = 0;
};

}  // namespace

void TimeSync::fitClock() {
  const std::vector<Ping>& pings = clockFit_.pings;
  const Ping& newest = pings.back();
  // Every device time lies in [0, 2^62] and every host time in [0, 2^55), so these differences
  // stay inside 64 bits.
  const std::int64_t level = newest.device() - newest.sent();
  const auto xOf = [&](const Ping& p) { return p.sent() - newest.sent(); };
  const auto yOf = [&](const Ping& p) { return p.device() - p.sent() - level; };

  std::int64_t rttMin = std::numeric_limits<std::int64_t>::max();
  std::int64_t span = 0;
  for (const Ping& p : pings) {
    rttMin = std::min(rttMin, p.received() - p.sent());
    span = std::max(span, newest.sent() - p.sent());
  }

  double skew = 0;
  if (span >= kMinSpanForSkewUs) {
    std::vector<Bucket> buckets(static_cast<std::size_t>(span / kBucketUs + 1));
    for (const Ping& p : pings) {
      const std::int64_t age = std::max<std::int64_t>(newest.sent() - p.sent(), 0);
      Bucket& bucket = buckets[static_cast<std::size_t>(age / kBucketUs)];
      const std::int64_t y = yOf(p);
      if (bucket.count == 0 || y < bucket.minY) {
        bucket.minY = y;
        bucket.xAtMin = xOf(p);
      }
      bucket.count += 1;
    }
    std::vector<double>& xs = scratchA_;
    std::vector<double>& ys = scratchB_;
    xs.clear();
    ys.clear();
    for (const Bucket& bucket : buckets) {
      if (bucket.count < kMinBucketPings) continue;
      xs.push_back(static_cast<double>(bucket.xAtMin));
      ys.push_back(static_cast<double>(bucket.minY));
    }
    if (xs.size() >= kMinSkewPoints && xs.front() - xs.back() >= kMinPointSpanUs) {
      if (const std::optional<double> slope = lowerEnvelopeSlope(xs, ys)) {
        skew = std::clamp(*slope, -maxSkew, maxSkew);
      }
    }
  }

  double lowest = std::numeric_limits<double>::infinity();
  for (const Ping& p : pings) {
    lowest = std::min(lowest, static_cast<double>(yOf(p)) - skew * static_cast<double>(xOf(p)));
  }
  std::vector<double>& residuals = scratchA_;
  residuals.clear();
  for (const Ping& p : pings) {
    residuals.push_back((static_cast<double>(yOf(p)) - lowest) - skew * static_cast<double>(xOf(p)));
  }
  // Selecting the middle element gives the same value as sorting and indexing, in linear time.
  const auto middle = residuals.begin() + static_cast<std::ptrdiff_t>(residuals.size() / 2);
  std::nth_element(residuals.begin(), middle, residuals.end());

  clockFit_.offsetUs = lowest + static_cast<double>(level);
  clockFit_.skew = skew;
  clockFit_.refUs = newest.sent();
  clockFit_.minRttUs = static_cast<double>(rttMin);
  clockFit_.uplinkExcessUs = *middle;
}

std::optional<double> TimeSync::lowerEnvelopeSlope(std::span<const double> xs,
                                                   std::span<const double> ys) {
  const std::size_t n = xs.size();
  if (n < 2) return std::nullopt;
  double sumX = 0;
  for (const double x : xs) sumX += x;
  const double meanX = sumX / static_cast<double>(n);
  double best = -std::numeric_limits<double>::infinity();
  std::optional<double> result;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      if (xs[i] == xs[j]) continue;
      const double slope = (ys[j] - ys[i]) / (xs[j] - xs[i]);
      const double v = (meanX - xs[i]) * slope + ys[i];
      if (v <= best) continue;
      bool supporting = true;
      for (std::size_t k = 0; k < n && supporting; ++k) {
        supporting = ys[k] >= (xs[k] - xs[i]) * slope + ys[i] - kEnvelopeToleranceUs;
      }
      if (supporting) {
        result = slope;
        best = v;
      }
    }
  }
  return result;
}

}  // namespace moxell
