#pragma once

// ImpedanceMode: the impedance-measurement modes of a stream, named after the measurement
// frequency (7.8 Hz, 31.2 Hz, data rate / 4). `off` is normal recording.
//
// A small value class around an enum class; cases off, hz7_8, hz31_2, drDiv4 in declaration
// order (also allCases()). The one-byte wire code is the case's place in that order. Encoded as
// its raw value text; decoding accepts exactly the four raw values. Equality and hashing by case.
//
// While a mode is active() the headset streams raw converter counts (handed out unscaled), every
// channel is reported as in contact, and the test signal is refused.
//
// Thread safety: immutable values; any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

namespace moxell {

class ImpedanceMode {
 public:
  enum class Kind : std::uint8_t { off, hz7_8, hz31_2, drDiv4 };

  static const ImpedanceMode off;
  static const ImpedanceMode hz7_8;
  static const ImpedanceMode hz31_2;
  static const ImpedanceMode drDiv4;

  constexpr explicit ImpedanceMode(Kind kind) : kind_(kind) {}

  constexpr Kind kind() const { return kind_; }

  static std::span<const ImpedanceMode> allCases();

  // Exactly "OFF", "HZ_7_8", "HZ_31_2" or "DR_DIV4" (case-sensitive); absent otherwise.
  static std::optional<ImpedanceMode> fromRawValue(std::string_view raw);
  std::string_view rawValue() const;

  // Wire code: 0 off, 1 hz7_8, 2 hz31_2, 3 drDiv4.
  constexpr std::uint8_t code() const { return static_cast<std::uint8_t>(kind_); }
  // True for every mode but off.
  constexpr bool active() const { return kind_ != Kind::off; }

  friend constexpr bool operator==(ImpedanceMode, ImpedanceMode) = default;

 private:
  Kind kind_;
};

inline constexpr ImpedanceMode ImpedanceMode::off{ImpedanceMode::Kind::off};
inline constexpr ImpedanceMode ImpedanceMode::hz7_8{ImpedanceMode::Kind::hz7_8};
inline constexpr ImpedanceMode ImpedanceMode::hz31_2{ImpedanceMode::Kind::hz31_2};
inline constexpr ImpedanceMode ImpedanceMode::drDiv4{ImpedanceMode::Kind::drDiv4};

}  // namespace moxell

template <>
struct std::hash<moxell::ImpedanceMode> {
  std::size_t operator()(moxell::ImpedanceMode m) const noexcept {
    return std::hash<int>{}(static_cast<int>(m.kind()));
  }
};
