#pragma once

// EegChunk: what a session's sample stream yields, the decoded samples of one stream packet.
//
// One row per sample instant. With c = channels().size() and n = sampleCount():
//   samples()        n * c floats, row after row: channel j of row i at i * c + j; microvolts,
//                    or raw converter counts while an impedance mode is active
//   accel(), gyro()  3 * n floats (x, y, z per row) in m/s^2 and deg/s; absent when the hardware
//                    revision has no such sensor
//   isDummy()        n flags: the row fills a gap in the sample counter
//   digitalInput()   n digital-input bits; absent unless the stream carries the digital input
//   contact()        electrode contact as the session passes it (one flag per active channel)
//   firstSampleIndex()    device sample index of the first row; 0 when there are no rows
//   wireLastSampleIndex() sample counter at the end of the packet; -1 when the packet is too
//                         short to carry one
//   packetBytes()    the packet's length in bytes
//   hostTimeNs()     host monotonic time (runtime clock, ns) at which the packet was taken from
//                    the notification stream
//   batteryPct()     battery percentage carried by the last row; -1 when there are no rows
//   srate()          samples per second per channel (the configuration's device rate)
//
// A plain value fixed at creation, without equality; hand it between threads freely. The
// constructor stores its arguments unchanged without checks; of() assembles a chunk from decoded
// rows by the rules the session's stream uses, sizing each list once and filling it in place.
// The channel labels are held through a shared, immutable list (Labels), so that a stream's
// chunks share one list instead of copying every label for every packet.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/DeviceId.h"
#include "protocol/DeviceHardware.h"
#include "protocol/EegFrame.h"

namespace moxell {

class EegChunk {
 public:
  // The label of the per-sample channel whose values streaming() gives.
  static constexpr std::string_view streamingLabel = "Streaming";

  // Channel labels as chunks share them.
  using Labels = std::shared_ptr<const std::vector<std::string>>;

  // Note the argument order: hostTimeNs, isDummy, contact and batteryPct come before
  // wireLastSampleIndex and packetBytes.
  EegChunk(DeviceId deviceId, std::vector<std::string> channels, std::int64_t srate,
           std::vector<float> samples, std::int64_t sampleCount,
           std::optional<std::vector<float>> accel, std::optional<std::vector<float>> gyro,
           std::int64_t firstSampleIndex, std::uint64_t hostTimeNs, std::vector<bool> isDummy,
           std::vector<bool> contact, float batteryPct, std::int64_t wireLastSampleIndex,
           std::int64_t packetBytes, std::optional<std::vector<bool>> digitalInput);

  // Assembles a chunk from n decoded rows, c = channels.size():
  //   samples: the first c samples of every row (precondition: every row, dummy or real,
  //            carries at least c samples);
  //   accel:   when hardware.hasAccel(), 3n values, each row's triple converted by
  //            hardware.accelToMetersPerSecondSquared; a row without a triple keeps zeros;
  //            absent otherwise, whatever the rows carry;
  //   gyro:    the same with hasGyro() and DeviceHardware::gyroToDegreesPerSecond;
  //   isDummy and (when digitalInput) digitalInput: each row's flag in order;
  //   firstSampleIndex / batteryPct: the first row's index / the last row's battery level, or
  //            0 / -1 without rows;
  //   everything else as passed.
  //   channels: shared as given (precondition: not null).
  static EegChunk of(DeviceId deviceId, Labels channels, std::int64_t srate,
                     DeviceHardware hardware, std::span<const EegFrame> frames,
                     std::uint64_t hostTimeNs, std::vector<bool> contact,
                     std::int64_t wireLastSampleIndex, std::int64_t packetBytes,
                     bool digitalInput);
  // The same with labels of the chunk's own.
  static EegChunk of(DeviceId deviceId, std::vector<std::string> channels, std::int64_t srate,
                     DeviceHardware hardware, std::span<const EegFrame> frames,
                     std::uint64_t hostTimeNs, std::vector<bool> contact,
                     std::int64_t wireLastSampleIndex, std::int64_t packetBytes,
                     bool digitalInput);

  const DeviceId& deviceId() const { return deviceId_; }
  // Empty for a chunk that was moved from.
  const std::vector<std::string>& channels() const;
  std::int64_t srate() const { return srate_; }
  const std::vector<float>& samples() const { return samples_; }
  std::int64_t sampleCount() const { return sampleCount_; }
  const std::optional<std::vector<float>>& accel() const { return accel_; }
  const std::optional<std::vector<float>>& gyro() const { return gyro_; }
  std::int64_t firstSampleIndex() const { return firstSampleIndex_; }
  std::int64_t wireLastSampleIndex() const { return wireLastSampleIndex_; }
  std::int64_t packetBytes() const { return packetBytes_; }
  std::uint64_t hostTimeNs() const { return hostTimeNs_; }
  const std::vector<bool>& isDummy() const { return isDummy_; }
  const std::vector<bool>& contact() const { return contact_; }
  float batteryPct() const { return batteryPct_; }
  const std::optional<std::vector<bool>>& digitalInput() const { return digitalInput_; }

  // 1.0 when row `row` is a real sample, 0.0 when it is a dummy. Precondition: 0 <= row <
  // sampleCount() and row < isDummy().size() (a chunk built by the unchecked constructor may
  // hold fewer flags than rows).
  float streaming(std::int64_t row) const;

 private:
  DeviceId deviceId_;
  Labels channels_;  // null for an empty list
  std::int64_t srate_;
  std::vector<float> samples_;
  std::int64_t sampleCount_;
  std::optional<std::vector<float>> accel_;
  std::optional<std::vector<float>> gyro_;
  std::int64_t firstSampleIndex_;
  std::int64_t wireLastSampleIndex_;
  std::int64_t packetBytes_;
  std::uint64_t hostTimeNs_;
  std::vector<bool> isDummy_;
  std::vector<bool> contact_;
  float batteryPct_;
  std::optional<std::vector<bool>> digitalInput_;
};

}  // namespace moxell
