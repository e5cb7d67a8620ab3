// TimeSync's sample model: the line from headset time to sample position, with its 32-bit
// counter unwrap, outlier refusal, re-anchoring and rate fit. Doubles are computed in the order
// written.

#include <cstddef>

#include "core/timesync/TimeSync.h"

namespace moxell {
namespace {

constexpr double kOutlierSamples = 0.5;
constexpr std::int64_t kOutliersBeforeReanchor = 5;
constexpr std::int64_t kMinSpanToCarryUs = 5'000'000;
constexpr std::int64_t kMinSpanToFitUs = 1'000'000;
constexpr double kMinRateFactor = 0.95;
constexpr double kMaxRateFactor = 1.05;

}  // namespace

void TimeSync::addSamplePoint(std::int64_t device, std::int64_t sample) {
  SampleModel& model = sampleFit_;
  std::vector<SamplePoint>& points = model.points;
  if (!points.empty()) {
    const std::int64_t last = points.back().sample();
    // The counter is taken modulo 2^32: only the low half of the step from the last point counts,
    // and reading it as signed picks the nearest match, forwards or back. With last = 4294967290
    // and a raw sample of 5, low32 is 11 and the position continues at 4294967301. Unsigned
    // subtraction keeps the wrap defined.
    const auto low32 = static_cast<std::uint32_t>(static_cast<std::uint64_t>(sample) -
                                                  static_cast<std::uint64_t>(last));
    sample = last + static_cast<std::int32_t>(low32);
  }

  // Points are judged only against a measured rate, fitted or carried; the nominal rate alone
  // refuses nothing.
  if (model.rateFitted || model.carriedSamplesPerUs > 0) {
    const double predicted = positionAt(static_cast<double>(device));
    const double miss = predicted - static_cast<double>(sample);
    if (miss > kOutlierSamples || miss < -kOutlierSamples) {
      model.outliersInARow += 1;
      // Four misses in a row are dropped; the fifth empties the window and becomes its first
      // point. One hit in between restarts the count.
      if (model.outliersInARow < kOutliersBeforeReanchor) return;
      // A fitted rate survives re-anchoring only if its points span 5 s. Without a fit,
      // samplesPerUs is already the carried rate, and it is kept only if at least two points were
      // accepted under it.
      const bool carry =
          model.rateFitted
              ? points.back().device() - points.front().device() >= kMinSpanToCarryUs
              : points.size() >= 2;
      model.carriedSamplesPerUs = carry ? model.samplesPerUs : 0;
      points.clear();
    }
  }

  model.outliersInARow = 0;
  points.emplace_back(device, sample);
  // |device| < 2^62 on every path into here, so the window's lower limit cannot overflow.
  const std::int64_t oldestAllowed = device - samplePointWindowUs;
  std::size_t drop = 0;
  while (points.size() - drop > maxSamplePoints || points[drop].device() < oldestAllowed) ++drop;
  points.erase(points.begin(), points.begin() + static_cast<std::ptrdiff_t>(drop));

  fitSampleRate();
}

void TimeSync::fitSampleRate() {
  SampleModel& model = sampleFit_;
  const std::vector<SamplePoint>& points = model.points;
  const SamplePoint& newest = points.back();
  // These buffers are shared with fitClock, so nothing in them outlives the call.
  std::vector<double>& xs = scratchA_;
  std::vector<double>& ys = scratchB_;
  xs.clear();
  ys.clear();
  for (const SamplePoint& p : points) {
    xs.push_back(static_cast<double>(p.device() - newest.device()));
    ys.push_back(static_cast<double>(p.sample() - newest.sample()));
  }

  model.rateFitted = false;
  const double nominal = model.nominalRateHz / 1'000'000;
  // Until the window spans 1 s the slope is too uncertain, so the carried rate, else the nominal
  // one, stands in.
  double rate = model.carriedSamplesPerUs > 0 ? model.carriedSamplesPerUs : nominal;
  if (newest.device() - points.front().device() >= kMinSpanToFitUs) {
    if (const std::optional<double> slope = leastSquaresSlope(xs, ys)) {
      rate = *slope;
      // At a nominal 250 Hz the slope is held between 237.5 and 262.5 Hz.
      if (rate < kMinRateFactor * nominal) rate = kMinRateFactor * nominal;
      if (rate > kMaxRateFactor * nominal) rate = kMaxRateFactor * nominal;
      model.rateFitted = true;
      model.carriedSamplesPerUs = 0;
    }
  }

  double sumX = 0;
  double sumY = 0;
  for (std::size_t i = 0; i < xs.size(); ++i) {
    sumX += xs[i];
    sumY += ys[i];
  }
  const auto n = static_cast<double>(xs.size());
  model.samplesPerUs = rate;
  model.refDevice = newest.device();
  // The line passes through the mean point, expressed at the newest device time. Offsets
  // (-2000000, -500) and (0, 0) at rate 0.00025 give -250 + 250 = 0, so refValue is the newest
  // sample.
  model.refValue = static_cast<double>(newest.sample()) + sumY / n - sumX / n * rate;
}

std::optional<double> TimeSync::leastSquaresSlope(std::span<const double> xs,
                                                  std::span<const double> ys) {
  const std::size_t count = xs.size();
  if (count < 2) return std::nullopt;
  double sumX = 0;
  double sumY = 0;
  for (std::size_t i = 0; i < count; ++i) {
    sumX += xs[i];
    sumY += ys[i];
  }
  const auto n = static_cast<double>(count);
  const double mx = sumX / n;
  const double my = sumY / n;
  double sxy = 0;
  double sxx = 0;
  for (std::size_t i = 0; i < count; ++i) {
    sxy += (xs[i] - mx) * (ys[i] - my);
    sxx += (xs[i] - mx) * (xs[i] - mx);
  }
  // Equal device times leave no slope; the negated test also catches NaN.
  if (!(sxx > 0)) return std::nullopt;
  return sxy / sxx;
}

double TimeSync::positionAt(double deviceUs) const {
  return (deviceUs - static_cast<double>(sampleFit_.refDevice)) * sampleFit_.samplesPerUs +
         sampleFit_.refValue;
}

}  // namespace moxell
