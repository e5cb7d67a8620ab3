#pragma once

// PeripheralId: the platform's identifier of one peripheral, a 128-bit value written in UUID text
// form. The kit's DeviceId of a headset is its toString().
//
// Stable for a peripheral as long as the platform knows it (a backend derives it from the
// device's address; a random address that rotates makes a new peripheral). Equality, order and
// hash are those of the 128 bits. A plain value: copy it freely between threads.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace moxell::bluetooth {

class PeripheralId {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  // Most significant byte first (the order of the text form).
  constexpr explicit PeripheralId(const Bytes& bytes) : bytes_(bytes) {}

  // Parses the 36-character 8-4-4-4-12 hyphenated form, hexadecimal digits in either letter case;
  // anything else gives std::nullopt. Never aborts.
  static std::optional<PeripheralId> fromString(std::string_view text);

  const Bytes& bytes() const { return bytes_; }
  // The 36-character form with upper-case hexadecimal digits.
  std::string toString() const;

  friend constexpr auto operator<=>(const PeripheralId&, const PeripheralId&) = default;
  friend constexpr bool operator==(const PeripheralId&, const PeripheralId&) = default;
  friend std::ostream& operator<<(std::ostream& out, const PeripheralId& id) { return out << id.toString(); }

 private:
  Bytes bytes_;
};

}  // namespace moxell::bluetooth

template <>
struct std::hash<moxell::bluetooth::PeripheralId> {
  std::size_t operator()(const moxell::bluetooth::PeripheralId& id) const noexcept;
};
