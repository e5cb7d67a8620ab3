#pragma once

// ConfigDto: the stored JSON form of a DeviceConfig, between the JSON text and the validated
// configuration. Internal to the kit; ConfigCodec is the public face.
//
// This header and ConfigDto.cpp use no <expected> (results are std::variant), so that the same
// reading code is what the clang-built fuzz target exercises.
//
// The document is one JSON object with the members, written in this order:
//   "model"          string: the model's template name, e.g. "ZENTA"            required
//   "channels"       array of strings: the labels                                optional (absent or null)
//   "gain"           array of integers                                           required
//   "bias"           array of Booleans                                           required
//   "active"         array of Booleans                                           required
//   "srate"          integer: the requested rate (not deviceSrate)               required
//   "impedanceMode"  string "OFF", "HZ_7_8", "HZ_31_2" or "DR_DIV4";             required
//                    on reading also a Boolean (true: HZ_7_8, false: OFF), the older form
// Unknown members are ignored; member order carries no meaning on reading.
//
// Reading (decode) checks only the JSON shape, member by member in the order above; the first
// fault is reported as a JsonDecodingError:
//   syntaxError    the text is not JSON (this includes bytes that are not valid UTF-8);
//   typeMismatch   the root is not an object, or a member or array element has another type;
//   keyNotFound    a required member is missing (codingPath [], key the member's name);
//   valueNotFound  a required member or an array element is null;
//   dataCorrupted  "impedanceMode" is a string naming no mode, with the debug description
//                  `unknown impedanceMode "<the string>"`.
// A number is an integer only when it is written as one (no fraction, no exponent) and lies in
// the signed 64-bit range, -9223372036854775808 to 9223372036854775807; 8.9, 1e3, 8.0 and
// 9223372036854775808 (2^63) are type mismatches, never folded into a nearby value. An integer
// inside the range that no configuration can hold reaches the limits below as itself ("srate"
// 4294967546 is unsupportedSampleRate(4294967546)). codingPath lists member names and
// "Index <n>" for array positions.
//
// toConfig() then applies the configuration's limits, in this order, as a CodecError:
//   unknownModel, (labels: wrong count or absent take the model's own, never an error),
//   unsupportedSampleRate, channelCountMismatch for "gain", "bias", "active" in that order,
//   invalidGain for the first channel whose gain is neither valid nor 0 on an inactive channel.
// A DeviceConfig is built only after every limit has passed, so no input stops the program.
//
// Writing (encode) gives compact UTF-8 JSON; a label that is not valid UTF-8 cannot be JSON text
// and gives JsonEncodingError::invalidValue with codingPath ["channels", "Index <n>"].
//
// Thread safety: plain values and pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/support/CodecError.h"
#include "core/support/JsonDecodingError.h"
#include "core/support/JsonEncodingError.h"
#include "protocol/DeviceConfig.h"
#include "protocol/ImpedanceMode.h"

namespace moxell {

// The impedance mode as stored: written as its raw value text; read from that text or from the
// Boolean of the older stored form.
struct ImpedanceModeCompat {
  ImpedanceMode mode;
};

struct ConfigDto {
  std::string model;
  std::optional<std::vector<std::string>> channels;
  std::vector<std::int64_t> gain;
  std::vector<bool> bias;
  std::vector<bool> active;
  std::int64_t srate = 0;
  ImpedanceModeCompat impedanceMode{ImpedanceMode::off};

  // The record of a configuration: model its template name, the labels always present.
  static ConfigDto from(const DeviceConfig& config);

  // The record a JSON text holds, or the first fault of its shape.
  static std::variant<ConfigDto, JsonDecodingError> decode(std::string_view text);

  // The compact JSON text of this record, or why it cannot be written.
  std::variant<std::string, JsonEncodingError> encode() const;

  // The configuration this record describes, or the first limit it breaks.
  std::variant<DeviceConfig, CodecError> toConfig() const;
};

}  // namespace moxell
