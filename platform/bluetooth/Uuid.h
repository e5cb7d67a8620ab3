#pragma once

// Uuid: a Bluetooth attribute identifier (service, characteristic, descriptor), always held as
// its 128-bit value.
//
// The 16-bit and 32-bit forms of the Bluetooth SIG stand for their 128-bit form on the Bluetooth
// base UUID (xxxxxxxx-0000-1000-8000-00805F9B34FB; a 16-bit value fills the low half of the
// first group), so Uuid::fromString("2A19") equals
// Uuid::fromString("00002A19-0000-1000-8000-00805F9B34FB"). Equality, order and hash are those of
// the 128 bits; letter case never matters. A plain value: copy it freely between threads.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace moxell::bluetooth {

class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  // The 128 bits, most significant byte first (the order of the text form).
  constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  // The 128-bit form of a 16-bit or 32-bit SIG identifier.
  static Uuid fromShort(std::uint32_t value);

  // Parses the 4-digit (16-bit), 8-digit (32-bit) and 36-character 8-4-4-4-12 hyphenated forms,
  // hexadecimal digits in either letter case. Anything else (other lengths, hyphens elsewhere,
  // spaces, braces, a non-hex digit) gives std::nullopt; never aborts.
  static std::optional<Uuid> fromString(std::string_view text);

  const Bytes& bytes() const { return bytes_; }
  // The 36-character 8-4-4-4-12 form with upper-case hexadecimal digits, also for SIG identifiers
  // (the form the kit's GATT vocabulary uses).
  std::string toString() const;

  friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;
  friend constexpr bool operator==(const Uuid&, const Uuid&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Uuid& uuid) { return out << uuid.toString(); }

 private:
  Bytes bytes_;
};

}  // namespace moxell::bluetooth

template <>
struct std::hash<moxell::bluetooth::Uuid> {
  std::size_t operator()(const moxell::bluetooth::Uuid& uuid) const noexcept;
};
