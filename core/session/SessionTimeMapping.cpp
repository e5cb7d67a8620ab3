// DeviceSession: the time mapping between host times and the running stream's sample indexes.

#include <cmath>
#include <cstdint>
#include <mutex>

#include "core/session/DeviceSession.h"

namespace moxell {
namespace {

constexpr double kCounterPeriod = 4294967296.0;  // 2^32

// A sample index given as a whole double: 0 when it is below 1 (or not finite, which the time
// synchronisation never gives), else its value modulo 2^32. The positions are finite but
// unbounded, so the reduction happens in doubles (exact for whole numbers) and only a value below
// 2^32 becomes an integer.
std::int64_t counterIndexOf(double k) {
  if (!std::isfinite(k) || k < 1.0) return 0;
  return static_cast<std::int64_t>(std::fmod(k, kCounterPeriod));
}

}  // namespace

std::optional<std::int64_t> DeviceSession::sampleIndexAt(
    std::optional<std::uint64_t> hostNs) const {
  std::shared_ptr<StreamClock> clock;
  {
    std::lock_guard lock(mutex_);
    clock = runningStream_;
  }
  if (!clock) return std::nullopt;
  const std::uint64_t t = hostNs ? *hostNs : hostClockNs_();
  if (!clock->impedance()) {
    std::optional<double> x;
    {
      std::lock_guard lock(timeSync_->lock());
      x = timeSync_->sampleIndexAtHostUs(static_cast<std::int64_t>(t / 1000));
    }
    if (x) return counterIndexOf(std::floor(*x) + 1.0);
  }
  return clock->sampleIndexAt(t);
}

std::optional<std::int64_t> DeviceSession::sampleNearest(
    std::optional<std::uint64_t> hostNs) const {
  std::shared_ptr<StreamClock> clock;
  {
    std::lock_guard lock(mutex_);
    clock = runningStream_;
  }
  if (!clock || clock->impedance()) return std::nullopt;
  const std::uint64_t t = hostNs ? *hostNs : hostClockNs_();
  std::optional<double> x;
  {
    std::lock_guard lock(timeSync_->lock());
    x = timeSync_->sampleIndexAtHostUs(static_cast<std::int64_t>(t / 1000));
  }
  if (!x) return std::nullopt;
  // In this order, without contraction: the instant of sample k lies at k + 0.5.
  const double shifted = *x - sampleInstantOffset;
  return counterIndexOf(std::floor(shifted + 0.5));
}

std::optional<std::uint64_t> DeviceSession::sampleHostTimeNs(std::int64_t index) const {
  std::shared_ptr<StreamClock> clock;
  {
    std::lock_guard lock(mutex_);
    clock = runningStream_;
  }
  if (!clock || clock->impedance()) return std::nullopt;
  std::lock_guard lock(timeSync_->lock());
  const SampleModel& model = timeSync_->sampleFit();
  if (model.points.empty()) return std::nullopt;
  const auto d = static_cast<double>(static_cast<std::uint32_t>(index));
  // The counter period nearest the sample line's reference, so an index and that index plus
  // 2^32 name the same sample.
  const double w = std::floor((model.refValue - d) / kCounterPeriod + 0.5);
  const double x = w * kCounterPeriod + d + sampleInstantOffset;
  return timeSync_->hostNsForSample(x);
}

TimeSyncInfo DeviceSession::timeSyncInfo() const {
  const std::uint64_t now = hostClockNs_();
  const TimeSyncSnapshot s = timeSync_->snapshot(now);
  std::shared_ptr<StreamClock> clock;
  {
    std::lock_guard lock(mutex_);
    clock = runningStream_;
  }
  const bool valid = s.mappingValid() && clock && !clock->impedance();
  return TimeSyncInfo(s.supported(), s.pingsTaken(), s.minRttMs(), s.uplinkExcessMs(),
                      s.sampleRateHz(), valid);
}

}  // namespace moxell
