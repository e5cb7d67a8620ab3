#pragma once

// OutputMode: the signal source of a stream: the electrodes (normal) or the headset's internal
// test signal. Chosen per stream and never stored, so it has no encoded form.
//
// A small value class around an enum class; cases normal, testSignal in declaration order (also
// allCases()). The session writes code() as the single byte of the output-mode characteristic;
// rawValue() appears in the raw-packet capture line. Equality and hashing by case.
//
// Thread safety: immutable values; any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

namespace moxell {

class OutputMode {
 public:
  enum class Kind : std::uint8_t { normal, testSignal };

  static const OutputMode normal;
  static const OutputMode testSignal;

  constexpr explicit OutputMode(Kind kind) : kind_(kind) {}

  constexpr Kind kind() const { return kind_; }

  static std::span<const OutputMode> allCases();

  // Exactly "NORMAL" or "TEST_SIGNAL" (case-sensitive); absent otherwise.
  static std::optional<OutputMode> fromRawValue(std::string_view raw);
  std::string_view rawValue() const;

  // Wire code: 0 normal, 1 testSignal.
  constexpr std::uint8_t code() const { return static_cast<std::uint8_t>(kind_); }

  friend constexpr bool operator==(OutputMode, OutputMode) = default;

 private:
  Kind kind_;
};

inline constexpr OutputMode OutputMode::normal{OutputMode::Kind::normal};
inline constexpr OutputMode OutputMode::testSignal{OutputMode::Kind::testSignal};

}  // namespace moxell

template <>
struct std::hash<moxell::OutputMode> {
  std::size_t operator()(moxell::OutputMode m) const noexcept {
    return std::hash<int>{}(static_cast<int>(m.kind()));
  }
};
