#pragma once

// DeviceConfig: one complete, validated stream configuration of a headset.
//
// Per channel of the model (in the model's channel order, DeviceModel::channels()) a label, a
// gain, a bias flag and an active flag; one requested sample rate in hertz; one impedance mode.
// All fields are fixed at creation.
//
// Limits (checked by the constructor with MOXELL_PRECONDITION: a violation is a programming
// error of the caller and stops the program in every build):
//   1. channels, gain, bias and active each have exactly model.channelCount() entries;
//   2. srate is in supportedSrates();
//   3. every gain is in validGains(), or it is 0 on a channel whose active flag is false.
// The labels are not checked (any texts), nor the rate against a hardware revision or the
// impedance mode. Code that builds a configuration from stored or received data checks these
// limits itself first, so that such data never stops the program.
//
// Equality: all seven fields equal; labels compared by canonical equivalence, lists element by
// element. There is no hashing and no text form.
//
// Thread safety: immutable; any thread.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "protocol/DeviceModel.h"
#include "protocol/ImpedanceMode.h"

namespace moxell {

class DeviceConfig {
 public:
  // Sample rates the configuration accepts: {250, 500, 1000, 2000}.
  static const std::set<std::int64_t>& supportedSrates();
  // Gains an active channel accepts: {1, 2, 4, 6, 8, 12, 24}.
  static const std::set<std::int64_t>& validGains();
  // The rate that deviceSrate() falls back to in the impedance modes that cannot sample faster.
  static constexpr std::int64_t impedanceFallbackSrate = 250;

  DeviceConfig(DeviceModel model, std::vector<std::string> channels, std::vector<std::int64_t> gain,
               std::vector<bool> bias, std::vector<bool> active, std::int64_t srate,
               ImpedanceMode impedanceMode);

  DeviceModel model() const { return model_; }
  const std::vector<std::string>& channels() const { return channels_; }
  const std::vector<std::int64_t>& gain() const { return gain_; }
  const std::vector<bool>& bias() const { return bias_; }
  const std::vector<bool>& active() const { return active_; }
  std::int64_t srate() const { return srate_; }
  ImpedanceMode impedanceMode() const { return impedanceMode_; }

  // The model's channel count (not the length of channels(); the two are equal by the limits).
  std::int64_t channelCount() const { return model_.channelCount(); }
  // The number of active channels.
  std::int64_t activeCount() const { return static_cast<std::int64_t>(activeChannels_.size()); }
  // Model channel indices of the active channels, in channel order: entry j is the model index of
  // active channel j (the order of values in decoded samples).
  const std::vector<std::int64_t>& activeChannelIndices() const { return activeChannels_; }
  // The rate the headset really samples at: hz7_8 caps the requested rate at 250; hz31_2 gives
  // 250 for a requested rate above 1000 (so 2000 gives 250, not 1000); off and drDiv4 give the
  // requested rate.
  std::int64_t deviceSrate() const;

  friend bool operator==(const DeviceConfig& a, const DeviceConfig& b);

 private:
  DeviceModel model_;
  std::vector<std::string> channels_;
  std::vector<std::int64_t> gain_;
  std::vector<bool> bias_;
  std::vector<bool> active_;
  std::int64_t srate_;
  ImpedanceMode impedanceMode_;
  // Derived from active_ once, so that the decoder needs no per-packet work or allocation.
  std::vector<std::int64_t> activeChannels_;
};

}  // namespace moxell
