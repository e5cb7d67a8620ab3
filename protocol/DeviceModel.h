#pragma once

// DeviceModel: the five headset models the kit serves, with their fixed tables.
//
// A small value class around an enum class; the cases are static constants
// (DeviceModel::zenta, ...), in declaration order zenta, piko, terzo, grando, vario (also the
// order of allCases() and the search order of fromAdvertisedName). Equality and hashing are by
// case. The model has no encoded form of its own: where it is stored, its rawValue() is stored.
//
// Channel order: channels() lists the model's electrode labels, channel 0 first. This order is
// the channel order of the whole kit: configuration lists, the channels-configuration payload,
// contact flags and the active-channel order of decoded samples.
//
// Thread safety: immutable values over constant tables; any thread, any time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace moxell {

class DeviceConfig;

class DeviceModel {
 public:
  enum class Kind : std::uint8_t { zenta, piko, terzo, grando, vario };

  static const DeviceModel zenta;
  static const DeviceModel piko;
  static const DeviceModel terzo;
  static const DeviceModel grando;
  static const DeviceModel vario;

  constexpr explicit DeviceModel(Kind kind) : kind_(kind) {}

  // The case, for switch statements.
  constexpr Kind kind() const { return kind_; }

  // The five models in declaration order.
  static std::span<const DeviceModel> allCases();

  // Exactly "ZENTA", "PIKO", "TERZO", "GRANDO" or "VARIO" (case-sensitive); absent otherwise.
  static std::optional<DeviceModel> fromRawValue(std::string_view raw);
  std::string_view rawValue() const;

  // The model recognised from a Bluetooth advertised local name: the name must contain "MX "
  // somewhere; then the first model (declaration order) whose raw value occurs in the name is
  // the result. Both searches compare whole user-perceived characters, case-sensitive, at any
  // position. Absent when either search fails.
  static std::optional<DeviceModel> fromAdvertisedName(std::string_view name);

  // Electrode labels in channel order (4, 8, 16, 32 or 8 labels).
  const std::vector<std::string>& channels() const;
  // The number of labels in channels().
  std::int64_t channelCount() const;
  // Labels of the reference and ground electrodes.
  std::string_view reference() const;
  std::string_view ground() const;
  // Display name of the cap ("Moxell ZENTA", "Moxell CAP").
  std::string_view capName() const;
  // The montage template name; equal to rawValue().
  std::string_view template_() const;

  // The configuration a headset of this model gets when nothing else is known: the model's
  // labels, gain 8 everywhere, bias on every channel for zenta and on channel 0 only otherwise,
  // every channel active, 250 Hz, impedance off. Defined in DeviceConfig.cpp.
  DeviceConfig defaultConfig() const;

  friend constexpr bool operator==(DeviceModel, DeviceModel) = default;

 private:
  Kind kind_;
};

inline constexpr DeviceModel DeviceModel::zenta{DeviceModel::Kind::zenta};
inline constexpr DeviceModel DeviceModel::piko{DeviceModel::Kind::piko};
inline constexpr DeviceModel DeviceModel::terzo{DeviceModel::Kind::terzo};
inline constexpr DeviceModel DeviceModel::grando{DeviceModel::Kind::grando};
inline constexpr DeviceModel DeviceModel::vario{DeviceModel::Kind::vario};

}  // namespace moxell

template <>
struct std::hash<moxell::DeviceModel> {
  std::size_t operator()(moxell::DeviceModel m) const noexcept {
    return std::hash<int>{}(static_cast<int>(m.kind()));
  }
};
