// TimeSync: object lifecycle, the path of one reply into the clock window, the stream resets and
// the snapshot. The clock fit lives in TimeSyncClockFit.cpp, the sample model in
// TimeSyncSampleModel.cpp, the conversions in TimeSyncConversions.cpp.

#include "core/timesync/TimeSync.h"

#include <cstddef>

#include "protocol/TimeSyncBlock.h"

namespace moxell {

TimeSync::TimeSync() = default;

bool TimeSync::ingest(const TimedRead& read) {
  const std::optional<TimeSyncReply> reply = TimeSyncBlock::parse(read.value());
  if (!reply) return false;
  // Any 64-bit nanosecond count divided by 1000 fits a signed 64-bit microsecond count.
  const auto sentUs = static_cast<std::int64_t>(read.sentNs() / 1000);
  const auto receivedUs = static_cast<std::int64_t>(read.receivedNs() / 1000);
  std::lock_guard guard(lock_);
  addPing(sentUs, receivedUs, *reply);
  return true;
}

void TimeSync::addPing(std::int64_t sentUs, std::int64_t receivedUs, const TimeSyncReply& reply) {
  sampleFit_.supported = true;

  // Both times lie in [0, 2^64 / 1000), so neither this difference nor the midpoints overflow.
  const std::int64_t rtt = receivedUs - sentUs;
  if (rtt < 0 || rtt > maxRttUs) return;

  std::vector<Ping>& pings = clockFit_.pings;
  if (!pings.empty() && reply.tNowUs() == clockFit_.lastTNowUs && reply.seq() == clockFit_.lastSeq) {
    return;
  }
  const std::int64_t device = unwrapDeviceUs(reply.tNowUs(), sentUs, receivedUs);
  if (!pings.empty() && pings.back().device() >= device) return;
  if (device > maxDeviceUs) return;

  pings.emplace_back(sentUs, receivedUs, device);
  clockFit_.lastTNowUs = reply.tNowUs();
  clockFit_.lastSeq = reply.seq();
  clockFit_.pingsTaken += 1;

  // sentUs >= 0, so the window's lower limit cannot overflow. The new ping never leaves: its own
  // send time is not below the limit.
  const std::int64_t oldestAllowed = sentUs - pingWindowUs;
  std::size_t drop = 0;
  while (pings.size() - drop > maxPings || pings[drop].sent() < oldestAllowed) ++drop;
  pings.erase(pings.begin(), pings.begin() + static_cast<std::ptrdiff_t>(drop));

  fitClock();

  const std::int64_t flags = reply.flags();
  const bool usable = (flags & TimeSyncBlock::flagStreaming) != 0 &&
                      (flags & TimeSyncBlock::flagSampleValid) != 0 &&
                      (flags & TimeSyncBlock::flagImpedance) == 0 &&
                      reply.sampleAgeUs() < TimeSyncBlock::sampleAgeMax &&
                      sampleFit_.nominalRateHz > 0;
  if (!usable) return;
  if (!sampleFit_.streamGenKnown) {
    sampleFit_.streamGenKnown = true;
    sampleFit_.streamGen = reply.streamGen();
  }
  if (reply.streamGen() == sampleFit_.streamGen) {
    addSamplePoint(device - reply.sampleAgeUs(), reply.sampleNumber());
  }
}

std::int64_t TimeSync::unwrapDeviceUs(std::int64_t tNowUs, std::int64_t sentUs,
                                      std::int64_t receivedUs) const {
  const std::vector<Ping>& pings = clockFit_.pings;
  if (pings.empty()) return tNowUs;
  const Ping& newest = pings.back();
  const std::int64_t mid = (sentUs + receivedUs) / 2;
  const std::int64_t midNewest = (newest.sent() + newest.received()) / 2;
  // newest.device() <= maxDeviceUs and |mid - midNewest| < 2^55, so this stays inside 64 bits.
  const std::int64_t predicted = newest.device() + (mid - midNewest);
  const auto low32 = static_cast<std::uint32_t>(static_cast<std::uint64_t>(tNowUs) -
                                                static_cast<std::uint64_t>(predicted));
  return predicted + static_cast<std::int32_t>(low32);
}

void TimeSync::beginStream(double nominalRateHz) {
  std::lock_guard guard(lock_);
  sampleFit_ = SampleModel{};
  sampleFit_.nominalRateHz = nominalRateHz;
}

void TimeSync::endStream() {
  std::lock_guard guard(lock_);
  const bool supported = sampleFit_.supported;
  sampleFit_ = SampleModel{};
  sampleFit_.supported = supported;
}

TimeSyncSnapshot TimeSync::snapshot(std::uint64_t nowNs) const {
  std::lock_guard guard(lock_);
  const bool havePings = !clockFit_.pings.empty();
  const double minRttMs = havePings ? clockFit_.minRttUs / 1000 : 0;
  const double uplinkExcessMs = havePings ? clockFit_.uplinkExcessUs / 1000 : 0;
  const double sampleRateHz = sampleFit_.points.empty() ? 0 : sampleFit_.samplesPerUs * 1'000'000;
  const bool mappingValid =
      sampleIndexAtHostUs(static_cast<std::int64_t>(nowNs / 1000)).has_value();
  return TimeSyncSnapshot(sampleFit_.supported, clockFit_.pingsTaken, minRttMs, uplinkExcessMs,
                          sampleRateHz, mappingValid);
}

}  // namespace moxell
