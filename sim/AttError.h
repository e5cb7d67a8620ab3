#pragma once

// AttError: an error answer of the simulated headset's ATT server.
//
// The code is the one-byte error code of the Bluetooth ATT protocol; the factories name the codes
// the headset model answers with. A transport that hosts the model turns the code into its own
// error: SimulatedConnection reports MoxellError::gattError(code, "read" | "write" | "setNotify"),
// as the kit's transport does for an error that the platform reports in an answer.
//
// A plain value with equality; any thread.

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>

namespace moxell::sim {

class AttError {
 public:
  constexpr explicit AttError(std::uint8_t code) : code_(code) {}

  // 0x01: the attribute does not exist on the server.
  static constexpr AttError invalidHandle() { return AttError(0x01); }
  // 0x02: the characteristic cannot be read.
  static constexpr AttError readNotPermitted() { return AttError(0x02); }
  // 0x03: the characteristic cannot be written.
  static constexpr AttError writeNotPermitted() { return AttError(0x03); }
  // 0x06: the request is not supported (notifications of a characteristic that has none).
  static constexpr AttError requestNotSupported() { return AttError(0x06); }
  // 0x0D: the written value has a length the characteristic does not accept.
  static constexpr AttError invalidAttributeValueLength() { return AttError(0x0D); }

  constexpr std::uint8_t code() const { return code_; }

  // "ATT error 0x02 (read not permitted)"; codes without a name here read "(other)".
  std::string description() const;

  friend constexpr bool operator==(AttError, AttError) = default;
  friend std::ostream& operator<<(std::ostream& os, AttError e);

 private:
  std::uint8_t code_;
};

// The headset's answer to one ATT request: a value (or success), or an error code.
template <class T>
using AttResult = std::expected<T, AttError>;

}  // namespace moxell::sim
