#pragma once

// CharacteristicProperties: what a characteristic allows, as the bits of its declaration in the
// peripheral's attribute table (read 0x02, writeWithoutResponse 0x04, write 0x08, notify 0x10,
// indicate 0x20). A plain value; combine with |, test with contains().

#include <cstdint>

namespace moxell::bluetooth {

class CharacteristicProperties {
 public:
  static const CharacteristicProperties read;
  static const CharacteristicProperties writeWithoutResponse;
  static const CharacteristicProperties write;
  static const CharacteristicProperties notify;
  static const CharacteristicProperties indicate;

  // No property.
  constexpr CharacteristicProperties() = default;
  constexpr explicit CharacteristicProperties(std::uint8_t bits) : bits_(bits) {}

  constexpr std::uint8_t bits() const { return bits_; }
  // True when every property of `other` is set here (true for the empty set).
  constexpr bool contains(CharacteristicProperties other) const { return (bits_ & other.bits_) == other.bits_; }

  friend constexpr CharacteristicProperties operator|(CharacteristicProperties a, CharacteristicProperties b) {
    return CharacteristicProperties(static_cast<std::uint8_t>(a.bits_ | b.bits_));
  }
  friend constexpr bool operator==(CharacteristicProperties, CharacteristicProperties) = default;

 private:
  std::uint8_t bits_ = 0;
};

inline constexpr CharacteristicProperties CharacteristicProperties::read{0x02};
inline constexpr CharacteristicProperties CharacteristicProperties::writeWithoutResponse{0x04};
inline constexpr CharacteristicProperties CharacteristicProperties::write{0x08};
inline constexpr CharacteristicProperties CharacteristicProperties::notify{0x10};
inline constexpr CharacteristicProperties CharacteristicProperties::indicate{0x20};

}  // namespace moxell::bluetooth
