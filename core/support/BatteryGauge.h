#pragma once

// BatteryGauge: the battery figures read from the headset by the session's readBatteryGauge.
//
// Hosts receive gauges and read them; only the kit builds them, through internal::makeBatteryGauge
// (the record has no public constructor). Equality: field by field, floats compared as numbers
// (a NaN equals nothing, so a gauge holding a NaN is not equal to itself), an absent figure
// equalling only an absent figure.

#include <optional>

namespace moxell {

class BatteryGauge;

namespace internal {
// Kit-internal: the one way to build a gauge.
BatteryGauge makeBatteryGauge(float voltageMv, float currentMa, std::optional<float> healthPct,
                              std::optional<float> chargeLevelPct);
}  // namespace internal

class BatteryGauge {
 public:
  // Battery voltage in millivolts.
  float voltageMv() const { return voltageMv_; }
  // Battery current in milliamperes.
  float currentMa() const { return currentMa_; }
  // Battery health in percent, when the headset reports it.
  std::optional<float> healthPct() const { return healthPct_; }
  // Charge level in percent, when the headset reports it.
  std::optional<float> chargeLevelPct() const { return chargeLevelPct_; }

  // Member-wise; std::optional<float> compares its floats as numbers, absent only with absent.
  friend bool operator==(const BatteryGauge&, const BatteryGauge&) = default;

 private:
  friend BatteryGauge internal::makeBatteryGauge(float, float, std::optional<float>,
                                                 std::optional<float>);
  BatteryGauge(float voltageMv, float currentMa, std::optional<float> healthPct,
               std::optional<float> chargeLevelPct)
      : voltageMv_(voltageMv),
        currentMa_(currentMa),
        healthPct_(healthPct),
        chargeLevelPct_(chargeLevelPct) {}

  float voltageMv_;
  float currentMa_;
  std::optional<float> healthPct_;
  std::optional<float> chargeLevelPct_;
};

namespace internal {
inline BatteryGauge makeBatteryGauge(float voltageMv, float currentMa,
                                     std::optional<float> healthPct,
                                     std::optional<float> chargeLevelPct) {
  return BatteryGauge(voltageMv, currentMa, healthPct, chargeLevelPct);
}
}  // namespace internal

}  // namespace moxell
