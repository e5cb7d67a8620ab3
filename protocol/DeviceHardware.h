#pragma once

// DeviceHardware: the seven hardware revisions of the headsets, with their sensors, sample rates
// and sensor scales, and the rules that recognise a revision from the Device Information texts.
//
// A small value class around an enum class; the cases are static constants, in declaration
// order pikoV2, terzo, grando, zenta, zentaV2, vario, zentaV3 (also allCases()). Equality and
// hashing are by case. Its encoded form is its rawValue() text; decoding accepts exactly the
// seven raw values (fromRawValue) and fails on any other text.
//
// Thread safety: immutable values over constant tables; any thread, any time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string_view>

#include "protocol/DeviceModel.h"
#include "protocol/SensorScales.h"

namespace moxell {

class DeviceHardware {
 public:
  enum class Kind : std::uint8_t { pikoV2, terzo, grando, zenta, zentaV2, vario, zentaV3 };

  static const DeviceHardware pikoV2;
  static const DeviceHardware terzo;
  static const DeviceHardware grando;
  static const DeviceHardware zenta;
  static const DeviceHardware zentaV2;
  static const DeviceHardware vario;
  static const DeviceHardware zentaV3;

  constexpr explicit DeviceHardware(Kind kind) : kind_(kind) {}

  // The case, for switch statements.
  constexpr Kind kind() const { return kind_; }

  // The seven revisions in declaration order.
  static std::span<const DeviceHardware> allCases();

  // Exactly "PIKO_V2", "TERZO", "GRANDO", "ZENTA", "ZENTA_V2", "VARIO" or "ZENTA_V3"
  // (case-sensitive); absent otherwise.
  static std::optional<DeviceHardware> fromRawValue(std::string_view raw);
  std::string_view rawValue() const;

  // The integer by which the Device Information model number names the revision: 0 pikoV2,
  // 1 terzo, 2 grando, 4 zenta, 5 zentaV2, 6 vario, 7 zentaV3 (3 names no revision).
  std::int64_t code() const;
  // The model the revision belongs to.
  DeviceModel model() const;
  // True for the revision's own model, and also for revision vario with model piko.
  bool carries(DeviceModel model) const;
  // Three-axis accelerometer / gyroscope present. Every revision with a gyroscope has an
  // accelerometer.
  bool hasAccel() const;
  bool hasGyro() const;
  // Accelerometer counts per standard gravity: 256, 16384, or 0 without an accelerometer.
  float accelCountsPerG() const;
  // Bytes of motion-sensor data in a stream packet: 6 per sensor present (0, 6 or 12).
  std::int64_t imuFooterBytes() const;
  // Sample rates in hertz that the revision accepts.
  const std::set<std::int64_t>& supportedSrates() const;

  // Accelerometer counts to metres per second squared: counts * 9.80665, then / accelCountsPerG(),
  // in float arithmetic in that order. Meant only for revisions with hasAccel() (the divisor is 0
  // otherwise and the result is then an infinity or NaN).
  float accelToMetersPerSecondSquared(float counts) const;
  // Gyroscope counts to degrees per second: counts * 250, then * (1 / 32768), in float arithmetic.
  static float gyroToDegreesPerSecond(float counts);

  // The revision named by a Device Information model-number text: the text is trimmed of the
  // scalars up to U+0020 at both ends, read as a signed 32-bit decimal integer (optional sign,
  // decimal digits of any Basic Multilingual Plane digit set) and mapped through code(). Absent
  // for an absent text, a text that is not such an integer, and codes that name no revision.
  static std::optional<DeviceHardware> fromModelNumber(std::optional<std::string_view> modelNumber);

  // fromModelNumber, refined by the hardware version for zenta only: a zenta whose trimmed
  // hardware version reads, up to its first ".", as the integer 2 is zentaV2.
  static std::optional<DeviceHardware> fromDeviceInfo(std::optional<std::string_view> modelNumber,
                                                      std::optional<std::string_view> hardwareVersion);

  // The revision assumed for a model when the headset names none: zenta -> zentaV2,
  // piko -> pikoV2, terzo -> terzo, grando -> grando, vario -> vario.
  static DeviceHardware legacyDefault(DeviceModel model);

  friend constexpr bool operator==(DeviceHardware, DeviceHardware) = default;

 private:
  Kind kind_;
};

inline constexpr DeviceHardware DeviceHardware::pikoV2{DeviceHardware::Kind::pikoV2};
inline constexpr DeviceHardware DeviceHardware::terzo{DeviceHardware::Kind::terzo};
inline constexpr DeviceHardware DeviceHardware::grando{DeviceHardware::Kind::grando};
inline constexpr DeviceHardware DeviceHardware::zenta{DeviceHardware::Kind::zenta};
inline constexpr DeviceHardware DeviceHardware::zentaV2{DeviceHardware::Kind::zentaV2};
inline constexpr DeviceHardware DeviceHardware::vario{DeviceHardware::Kind::vario};
inline constexpr DeviceHardware DeviceHardware::zentaV3{DeviceHardware::Kind::zentaV3};

}  // namespace moxell

template <>
struct std::hash<moxell::DeviceHardware> {
  std::size_t operator()(moxell::DeviceHardware h) const noexcept {
    return std::hash<int>{}(static_cast<int>(h.kind()));
  }
};
