#pragma once

// SampleModel: TimeSync's model of the headset's sample counter against the headset clock, for
// the running stream.
//
// The sample line maps a headset time d (microseconds) to a sample position on the scale of the
// headset's sample counter (position k is the headset time at which sample k was taken):
//
//   position(d) = (d - refDevice) * samplesPerUs + refValue
//
// Working state of TimeSync, updated in place under its mutex, hence plain data members. Every
// field starts at zero, false or empty; TimeSync::beginStream and endStream reset it.

#include <cstdint>
#include <vector>

#include "core/timesync/SamplePoint.h"

namespace moxell {

struct SampleModel {
  // A time-sync read returned a block that parses since the most recent stream start.
  bool supported = false;
  // The running stream's nominal sample rate in Hz; 0 when no stream runs (no points are added).
  double nominalRateHz = 0;
  // streamGen has been fixed by the stream's first usable reply; replies of another generation
  // add no points.
  bool streamGenKnown = false;
  std::int64_t streamGen = 0;
  // Oldest first: at most 2048 points and at most 120 s of headset time.
  std::vector<SamplePoint> points;
  // Consecutive points refused as outliers; the fifth re-anchors the line.
  std::int64_t outliersInARow = 0;
  // samplesPerUs comes from a least-squares fit over at least 1 s of points.
  bool rateFitted = false;
  // Rate carried over a re-anchor of the points, samples per headset microsecond; 0 when none.
  double carriedSamplesPerUs = 0;
  // The line (see above): slope in samples per headset microsecond, reference headset time of the
  // newest point at the last fit, and the line's position there.
  double samplesPerUs = 0;
  std::int64_t refDevice = 0;
  double refValue = 0;

  friend bool operator==(const SampleModel&, const SampleModel&) = default;
};

}  // namespace moxell
