/*
 * Answers questions about a hardware revision from a constant table indexed by the enum value, and
 * recognises revisions from text. fromRawValue compares whole texts, while fromModelNumber parses
 * an integer and searches the codes. fromDeviceInfo starts from fromModelNumber and consults the
 * hardware version only to tell two zenta revisions apart. Text that cannot be parsed gives an
 * absent value, not an error or a clamped number.
 */
#include "protocol/DeviceHardware.h"

#include <array>
#include <limits>

#include "platform/text/Text.h"

namespace moxell {
namespace {

// Fixed properties of one revision. accelCountsPerG is used as a divisor, and is 0 in just the
// rows where hasAccel is false.
struct HardwareRow {
  std::string_view raw;
  std::int64_t code;
  DeviceModel model;
  bool hasAccel;
  bool hasGyro;
  float accelCountsPerG;
};

// Rows must stand in the order of DeviceHardware::Kind, because row() uses the enum value as the
// index. That index is not the code: ZENTA is at index 3 but has code 4.
constexpr std::array<HardwareRow, 7> kHardware{{
    {"PIKO_V2", 0, DeviceModel::piko, true, false, adxl343CountsPerG},
    {"TERZO", 1, DeviceModel::terzo, true, false, adxl343CountsPerG},
    {"GRANDO", 2, DeviceModel::grando, true, false, adxl343CountsPerG},
    {"ZENTA", 4, DeviceModel::zenta, false, false, 0.0f},
    {"ZENTA_V2", 5, DeviceModel::zenta, false, false, 0.0f},
    {"VARIO", 6, DeviceModel::vario, true, true, icm42670CountsPerG},
    {"ZENTA_V3", 7, DeviceModel::zenta, true, true, icm42670CountsPerG},
}};

constexpr std::array<DeviceHardware, 7> kAllHardware{
    DeviceHardware::pikoV2, DeviceHardware::terzo,   DeviceHardware::grando,
    DeviceHardware::zenta,  DeviceHardware::zentaV2, DeviceHardware::vario,
    DeviceHardware::zentaV3};

const HardwareRow& row(DeviceHardware h) { return kHardware[static_cast<std::size_t>(h.kind())]; }

// A Device Information text read as a signed 32-bit decimal integer (the text already trimmed):
// optional sign, then only decimal digits of any Basic Multilingual Plane digit set.
std::optional<std::int64_t> readInteger(std::string_view text) {
  // Works on decoded scalars rather than bytes, since a digit outside ASCII takes several bytes in
  // UTF-8.
  const std::u32string scalars = text::decodeScalars(text);
  if (scalars.empty()) return std::nullopt;
  std::size_t i = 0;
  bool negative = false;
  if (scalars[0] == U'-' || scalars[0] == U'+') {
    negative = scalars[0] == U'-';
    i = 1;
    // A sign with nothing after it is not a number.
    if (scalars.size() == 1) return std::nullopt;
  }
  // The negative side reaches one further, so "-2147483648" is accepted while "2147483648" is not.
  const std::uint32_t limit = negative ? 2147483648u : 2147483647u;
  std::uint32_t value = 0;
  for (; i < scalars.size(); ++i) {
    const std::optional<int> digit = text::decimalDigitValue(scalars[i]);
    if (!digit) return std::nullopt;
    const auto d = static_cast<std::uint32_t>(*digit);
    // Tests before multiplying, so value never passes limit. With limit 2147483647 and value
    // 214748364, digit 7 gives (limit - 7) / 10 = 214748364 and is accepted; digit 8 gives
    // 214748363 and is rejected.
    if (value > (limit - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  // Widened before negation, because a magnitude of 2147483648 does not fit a signed 32-bit
  // integer.
  return negative ? -static_cast<std::int64_t>(value) : static_cast<std::int64_t>(value);
}

}  // namespace

std::span<const DeviceHardware> DeviceHardware::allCases() { return kAllHardware; }

std::optional<DeviceHardware> DeviceHardware::fromRawValue(std::string_view raw) {
  for (DeviceHardware h : kAllHardware) {
    if (row(h).raw == raw) return h;
  }
  return std::nullopt;
}

std::string_view DeviceHardware::rawValue() const { return row(*this).raw; }
std::int64_t DeviceHardware::code() const { return row(*this).code; }
DeviceModel DeviceHardware::model() const { return row(*this).model; }

bool DeviceHardware::carries(DeviceModel m) const {
  // One-way: vario carries piko, whose channel labels and count it shares, but pikoV2 does not
  // carry vario.
  return m == model() || (kind_ == Kind::vario && m == DeviceModel::piko);
}

bool DeviceHardware::hasAccel() const { return row(*this).hasAccel; }
bool DeviceHardware::hasGyro() const { return row(*this).hasGyro; }
float DeviceHardware::accelCountsPerG() const { return row(*this).accelCountsPerG; }

std::int64_t DeviceHardware::imuFooterBytes() const {
  return (hasAccel() ? 6 : 0) + (hasGyro() ? 6 : 0);
}

// The sets are built on first use and returned by reference, so callers get no copy. Of the zenta
// revisions, only zentaV3 goes beyond 500.
const std::set<std::int64_t>& DeviceHardware::supportedSrates() const {
  static const std::set<std::int64_t> base{250, 500};
  static const std::set<std::int64_t> vario{250, 500, 1000, 2000};
  static const std::set<std::int64_t> zentaV3{250, 500, 1000};
  switch (kind_) {
    case Kind::vario:
      return vario;
    case Kind::zentaV3:
      return zentaV3;
    default:
      return base;
  }
}

float DeviceHardware::accelToMetersPerSecondSquared(float counts) const {
  // Kept as two steps because regrouping float operations can change the last bits of the result.
  // At 256 counts per g, 256 counts give 9.80665.
  const float scaled = counts * standardGravity;
  return scaled / accelCountsPerG();
}

float DeviceHardware::gyroToDegreesPerSecond(float counts) {
  const float scaled = counts * gyroFullScaleDps;
  // The factor is a power of two, so scaling by it adds no rounding for ordinary values: 16384
  // counts give 125.
  return scaled * (1.0f / 32768.0f);
}

std::optional<DeviceHardware> DeviceHardware::fromModelNumber(
    std::optional<std::string_view> modelNumber) {
  if (!modelNumber) return std::nullopt;
  // Trimming comes first because readInteger rejects spaces: " 4 " names zenta, while "4.0" is
  // absent.
  const std::optional<std::int64_t> value = readInteger(text::trimControlsAndSpace(*modelNumber));
  if (!value) return std::nullopt;
  for (DeviceHardware h : kAllHardware) {
    if (h.code() == *value) return h;
  }
  return std::nullopt;
}

std::optional<DeviceHardware> DeviceHardware::fromDeviceInfo(
    std::optional<std::string_view> modelNumber, std::optional<std::string_view> hardwareVersion) {
  const std::optional<DeviceHardware> candidate = fromModelNumber(modelNumber);
  // An absent candidate compares unequal to zenta, so it skips this branch and is returned as
  // absent.
  if (candidate == DeviceHardware::zenta && hardwareVersion) {
    const std::string_view trimmed = text::trimControlsAndSpace(*hardwareVersion);
    // Without a ".", find returns npos and substr keeps the whole text, so "2" and "2.1" both read
    // as 2. "12.0" reads as 12, and an unreadable version compares unequal to 2; both leave zenta.
    const std::string_view major = trimmed.substr(0, trimmed.find('.'));
    return readInteger(major) == 2 ? DeviceHardware::zentaV2 : DeviceHardware::zenta;
  }
  return candidate;
}

DeviceHardware DeviceHardware::legacyDefault(DeviceModel model) {
  switch (model.kind()) {
    case DeviceModel::Kind::zenta:
      return zentaV2;
    case DeviceModel::Kind::piko:
      return pikoV2;
    case DeviceModel::Kind::terzo:
      return terzo;
    case DeviceModel::Kind::grando:
      return grando;
    case DeviceModel::Kind::vario:
      return vario;
  }
  // Reached only for a kind outside the enumerators. With no default label above, compilers can
  // warn when a new model lacks a case.
  return pikoV2;
}

}  // namespace moxell
