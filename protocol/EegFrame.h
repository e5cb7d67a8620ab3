#pragma once

// EegFrame: one decoded sample row of a stream packet, as PacketCodec::decode hands it out.
//
// samples(): a real frame holds one value per active channel, in channel order: microvolts in
//   impedance mode off, raw converter counts in an impedance mode. A dummy frame (one that stands
//   in for a lost sample) holds one 0 per model channel (channelCount values, not activeCount);
//   consumers take the first activeCount values of every frame, dummy or real.
// accel(), gyro(): x, y, z in raw sensor counts (the packet's values, the same for every frame of
//   the packet; 0, 0, 0 in a dummy frame); absent when the revision has no such sensor. They are
//   converted to physical units with DeviceHardware's conversions when sample chunks are built.
// sampleIndex(): the frame's sample index, a 32-bit counter value (0 to 4294967295).
// isDummy(): true for a frame that stands in for a lost sample.
// batteryPct(): the decode state's battery percentage when the frame was built (-1: unknown).
// digitalInput(): the frame's digital-input bit; false for dummy frames, frames past the packet's
//   bits, and streams without digital input.
//
// A plain value; fields are fixed at creation. Thread safety: none needed (a value).

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace moxell {

class EegFrame {
 public:
  using Triple = std::array<float, 3>;

  EegFrame(std::vector<float> samples, std::optional<Triple> accel, std::optional<Triple> gyro,
           std::int64_t sampleIndex, bool isDummy, float batteryPct, bool digitalInput)
      : samples_(std::move(samples)),
        accel_(accel),
        gyro_(gyro),
        sampleIndex_(sampleIndex),
        isDummy_(isDummy),
        batteryPct_(batteryPct),
        digitalInput_(digitalInput) {}

  const std::vector<float>& samples() const& { return samples_; }
  // Lets a consumer that owns the frame take its values without copying.
  std::vector<float> samples() && { return std::move(samples_); }
  const std::optional<Triple>& accel() const { return accel_; }
  const std::optional<Triple>& gyro() const { return gyro_; }
  std::int64_t sampleIndex() const { return sampleIndex_; }
  bool isDummy() const { return isDummy_; }
  float batteryPct() const { return batteryPct_; }
  bool digitalInput() const { return digitalInput_; }

  friend bool operator==(const EegFrame&, const EegFrame&) = default;

 private:
  std::vector<float> samples_;
  std::optional<Triple> accel_;
  std::optional<Triple> gyro_;
  std::int64_t sampleIndex_;
  bool isDummy_;
  float batteryPct_;
  bool digitalInput_;
};

}  // namespace moxell
