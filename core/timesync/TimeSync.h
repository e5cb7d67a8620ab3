#pragma once

// TimeSync: a session's time synchronisation with its headset.
//
// It learns how the headset's free-running microsecond clock relates to the host's monotonic
// clock (the clock model), and, while a stream runs, how the headset's sample counter relates to
// the headset's clock (the sample model). Its only input is a series of timed reads of the
// headset's time-sync characteristic (ingest); its outputs are the conversions between host time
// and sample position and a quality snapshot.
//
// Units: inside the object every time is microseconds held as std::int64_t. Host times are the
// host monotonic clock in nanoseconds divided by 1000 (truncated); headset times are the
// headset's 32-bit clock extended to 64 bits. Sample positions are doubles on the scale of the
// headset's sample counter: position k is the headset time at which sample k was taken.
//
// Lifecycle: one object per session, created empty and never replaced. The clock model lives as
// long as the object, across streams; beginStream and endStream reset only the sample model.
//
// Threads: every access to either model happens under the object's own mutex, for the whole of
// one operation. ingest, beginStream, endStream and snapshot take it themselves (ingest parses the
// block before taking it). addSamplePoint, sampleIndexAtHostUs, hostNsForSample, clockFit and
// sampleFit expect the caller to hold lock(), so that a caller can read the models and convert
// under one acquisition; nothing else of the kit is locked while it is held.
//
// Errors: nothing is reported. An unparsable block makes ingest return false; a parsed reply
// that cannot be used is dropped silently. No reply the headset can send and no time the caller
// can pass stops the program: every double is bounded before it becomes an integer.
//
// One bound beyond the plain clock model: a reply whose unwrapped headset time would pass 2^62 us
// (a headset clock running for over 100,000 years, reachable only after some 2^31 accepted
// replies) is dropped like a headset time that does not increase, so that every difference of
// two times in the fit stays inside 64 bits.

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/support/TimedRead.h"
#include "core/timesync/ClockModel.h"
#include "core/timesync/SampleModel.h"
#include "core/timesync/TimeSyncSnapshot.h"
#include "protocol/TimeSyncReply.h"

namespace moxell {

class TimeSync {
 public:
  // Ping window limits (clock model) and sample-point limits (sample model).
  static constexpr std::size_t maxPings = 2048;
  static constexpr std::int64_t pingWindowUs = 120'000'000;
  static constexpr std::size_t maxSamplePoints = 2048;
  static constexpr std::int64_t samplePointWindowUs = 120'000'000;
  // Round trips above this many microseconds (or negative ones) are dropped.
  static constexpr std::int64_t maxRttUs = 2'000'000;
  // Largest usable skew magnitude of the clock line.
  static constexpr double maxSkew = 0.0005;
  // The conversions serve host times up to this many microseconds after the newest reply.
  static constexpr std::int64_t maxExtrapolationUs = 4'999'999;
  // Fewest pings in the window for the conversions to answer.
  static constexpr std::size_t minPingsForMapping = 5;
  // Unwrapped headset times above this are dropped (see the header comment).
  static constexpr std::int64_t maxDeviceUs = std::int64_t{1} << 62;

  // Both models empty: every field zero, false or empty.
  TimeSync();
  TimeSync(const TimeSync&) = delete;
  TimeSync& operator=(const TimeSync&) = delete;

  // The mutex guarding both models. Hold it around addSamplePoint, the conversions and the model
  // accessors; never while calling ingest, beginStream, endStream or snapshot.
  std::mutex& lock() const { return lock_; }

  // Takes one timed read of the time-sync characteristic (value bytes, sentNs, receivedNs as host
  // nanoseconds). Returns false when the value is not a valid block (nothing changes) and true
  // otherwise, whether or not the reply entered the ping window. Takes the mutex itself.
  bool ingest(const TimedRead& read);

  // Stream start: replaces the sample model by an empty one (so supported() becomes false) whose
  // nominal rate is `nominalRateHz`; a rate that is not greater than 0 admits no sample points.
  // The clock model does not change. Takes the mutex itself.
  void beginStream(double nominalRateHz);

  // Stream end: replaces the sample model by an empty one with nominal rate 0, keeping only its
  // `supported` flag; no reply adds sample points until the next beginStream. Takes the mutex
  // itself.
  void endStream();

  // Adds the sample taken at headset time `device` (unwrapped microseconds) whose counter is
  // `sample` (the headset's 32-bit counter; unwrapped here against the newest point), refusing
  // outliers of a fitted or carried line and re-anchoring after five in a row, then refits the
  // sample line. Mutex held. The ingest path is its only caller in the kit; its arguments lie
  // within the ranges a reply gives (|device| below 2^62, 0 <= sample < 2^32).
  void addSamplePoint(std::int64_t device, std::int64_t sample);

  // The sample position at host time `hostUs` (microseconds), or absent when the window holds
  // fewer than 5 pings, the sample model has no points, `hostUs` lies more than 4,999,999 us
  // after the newest reply's receive time, or the position is not a finite number. Any earlier
  // host time converts. Mutex held. The result is finite but unbounded in size (it grows with
  // the distance of `hostUs` from the window): a caller bounds it before making it an integer.
  std::optional<double> sampleIndexAtHostUs(std::int64_t hostUs) const;

  // The host time in nanoseconds (a whole number of microseconds) at which the headset's clock
  // passed sample position `x`, or absent when the window holds fewer than 5 pings, there are
  // no points, the sample line has no positive slope, the time is not finite, lies before host
  // time 0 or more than 4,999,999 us after the newest reply, or does not fit in 64-bit
  // nanoseconds. Any double, NaN and infinities included, is accepted. Mutex held.
  std::optional<std::uint64_t> hostNsForSample(double x) const;

  // The quality figures at host time `nowNs` (nanoseconds). Takes the mutex itself.
  TimeSyncSnapshot snapshot(std::uint64_t nowNs) const;

  // The models themselves, for diagnostics and tests. Mutex held; the reference stays valid for
  // the object's life, its content only while the mutex is held.
  const ClockModel& clockFit() const { return clockFit_; }
  const SampleModel& sampleFit() const { return sampleFit_; }

 private:
  // The path of one parsed reply into the models (mutex held).
  void addPing(std::int64_t sentUs, std::int64_t receivedUs, const TimeSyncReply& reply);
  // The headset time `tNowUs` (0 to 2^32 - 1) extended to 64 bits: the value congruent to it
  // modulo 2^32 nearest to the time predicted from the newest ping, ties going to the lower one.
  std::int64_t unwrapDeviceUs(std::int64_t tNowUs, std::int64_t sentUs,
                              std::int64_t receivedUs) const;
  // Refits the clock line from the whole window (at least one ping).
  void fitClock();
  // The slope of the highest line, measured at the mean x, that no point lies below (with a
  // tolerance of 0.001); on equal heights the first pair found. Absent with fewer than 2 points
  // or no pair of distinct x.
  static std::optional<double> lowerEnvelopeSlope(std::span<const double> xs,
                                                  std::span<const double> ys);
  // Refits the sample line from the points (at least one).
  void fitSampleRate();
  // Least-squares slope of y over x; absent with fewer than 2 points or no spread in x.
  static std::optional<double> leastSquaresSlope(std::span<const double> xs,
                                                 std::span<const double> ys);
  // position(d) of the sample line.
  double positionAt(double deviceUs) const;

  mutable std::mutex lock_;
  ClockModel clockFit_;
  SampleModel sampleFit_;

  // Scratch space of the fits, kept to spare an allocation per reply; holds no state between fits.
  std::vector<double> scratchA_;
  std::vector<double> scratchB_;
};

}  // namespace moxell
