/*
 * Checks a stream configuration once, at construction, and derives the active-channel list from
 * it, so that later readers can rely on equal list lengths without testing again. deviceSrate()
 * works out the real rate from the requested one and the impedance mode on each call. A model's
 * default configuration goes through the same constructor and so meets the same limits.
 */
#include "protocol/DeviceConfig.h"

#include <algorithm>
#include <utility>

#include "platform/Precondition.h"
#include "platform/text/Text.h"

namespace moxell {

const std::set<std::int64_t>& DeviceConfig::supportedSrates() {
  static const std::set<std::int64_t> rates{250, 500, 1000, 2000};
  return rates;
}

const std::set<std::int64_t>& DeviceConfig::validGains() {
  static const std::set<std::int64_t> gains{1, 2, 4, 6, 8, 12, 24};
  return gains;
}

DeviceConfig::DeviceConfig(DeviceModel model, std::vector<std::string> channels,
                           std::vector<std::int64_t> gain, std::vector<bool> bias,
                           std::vector<bool> active, std::int64_t srate,
                           ImpedanceMode impedanceMode)
    : model_(model),
      channels_(std::move(channels)),
      gain_(std::move(gain)),
      bias_(std::move(bias)),
      active_(std::move(active)),
      srate_(srate),
      impedanceMode_(impedanceMode) {
  const auto n = static_cast<std::size_t>(model_.channelCount());
  // The checks read the members because the list parameters have already been moved from. Lengths
  // come first: the loops below index gain_ and active_ up to n and would read past a shorter
  // list.
  MOXELL_PRECONDITION(channels_.size() == n, "channels must have one label per model channel");
  MOXELL_PRECONDITION(gain_.size() == n, "gain must have one entry per model channel");
  MOXELL_PRECONDITION(bias_.size() == n, "bias must have one entry per model channel");
  MOXELL_PRECONDITION(active_.size() == n, "active must have one entry per model channel");
  MOXELL_PRECONDITION(supportedSrates().contains(srate_), "srate must be 250, 500, 1000 or 2000");
  for (std::size_t i = 0; i < n; ++i) {
    // Gain 0 on an active channel stops the program, and so does gain 3 even on an inactive one.
    MOXELL_PRECONDITION(validGains().contains(gain_[i]) || (gain_[i] == 0 && !active_[i]),
                        "gain must be 1, 2, 4, 6, 8, 12 or 24 (0 only on an inactive channel)");
  }
  for (std::size_t i = 0; i < n; ++i) {
    // Flags {true, false, true, true} give {0, 2, 3}.
    if (active_[i]) activeChannels_.push_back(static_cast<std::int64_t>(i));
  }
}

std::int64_t DeviceConfig::deviceSrate() const {
  switch (impedanceMode_.kind()) {
    case ImpedanceMode::Kind::hz7_8:
      // As no accepted rate is below 250, this gives 250 for all four of them.
      return srate_ > impedanceFallbackSrate ? impedanceFallbackSrate : srate_;
    case ImpedanceMode::Kind::hz31_2:
      return srate_ > 1000 ? impedanceFallbackSrate : srate_;
    case ImpedanceMode::Kind::off:
    case ImpedanceMode::Kind::drDiv4:
      break;
  }
  return srate_;
}

bool operator==(const DeviceConfig& a, const DeviceConfig& b) {
  // activeChannels_ is left out because it follows from active_. The text comparison stands last,
  // so it runs only when everything else is equal.
  return a.model_ == b.model_ && a.gain_ == b.gain_ && a.bias_ == b.bias_ &&
         a.active_ == b.active_ && a.srate_ == b.srate_ && a.impedanceMode_ == b.impedanceMode_ &&
         text::canonicallyEqualLists(a.channels_, b.channels_);
}

DeviceConfig DeviceModel::defaultConfig() const {
  const auto n = static_cast<std::size_t>(channelCount());
  std::vector<bool> bias(n, false);
  if (*this == DeviceModel::zenta) {
    std::fill(bias.begin(), bias.end(), true);
  } else {
    // Index 0 exists because the smallest model has 4 channels.
    bias[0] = true;
  }
  return DeviceConfig(*this, channels(), std::vector<std::int64_t>(n, 8), std::move(bias),
                      std::vector<bool>(n, true), 250, ImpedanceMode::off);
}

}  // namespace moxell
