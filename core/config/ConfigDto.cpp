/*
 * Converts a configuration between DeviceConfig and JSON text by way of a plain DTO. Reading has
 * two stages: decode() checks the JSON's shape and types, then toConfig() checks the values
 * against the limits of the model. The small readers return either a value or an error with the
 * path to the offending element, and readArray() and required() build on them, so the first error
 * travels up as a value instead of an exception. Writing goes through from() and encode(), which
 * refuses text that is not valid UTF-8.
 */
#include "core/config/ConfigDto.h"

#include <cstddef>
#include <exception>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/text/Text.h"

namespace moxell {
namespace {

using Json = nlohmann::json;
using Path = std::vector<std::string>;

// Holds either the value or the error. Test for the error before calling std::get<T>, which throws
// when the other alternative is held.
template <class T>
using Read = std::variant<T, JsonDecodingError>;

// What a value is, in the words of the decoder's diagnostics.
std::string_view describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a Boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "a dictionary";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "a number";
    default: return "an unsupported value";
  }
}

// Works on a copy, so one parent path serves each element in turn: {"gain"} gives {"gain", "Index
// 0"}, then {"gain", "Index 1"}.
Path append(const Path& path, std::string item) {
  Path longer = path;
  longer.push_back(std::move(item));
  return longer;
}

// The readers send null to notFound() before they get here, so "found null" can only be reported
// for the root of the document.
JsonDecodingError mismatch(std::string_view type, const Json& value, Path path) {
  return JsonDecodingError::typeMismatch(
      std::string(type), std::move(path),
      "Expected to decode " + std::string(type) + " but found " + std::string(describe(value)) +
          " instead.");
}

JsonDecodingError notFound(std::string_view type, Path path) {
  return JsonDecodingError::valueNotFound(
      std::string(type), std::move(path),
      "Expected " + std::string(type) + " value but found null instead.");
}

Read<std::string> readString(const Json& value, const Path& path) {
  if (value.is_null()) return notFound("String", path);
  if (!value.is_string()) return mismatch("String", value, path);
  return value.get<std::string>();
}

Read<bool> readBool(const Json& value, const Path& path) {
  if (value.is_null()) return notFound("Bool", path);
  if (!value.is_boolean()) return mismatch("Bool", value, path);
  return value.get<bool>();
}

// Only numbers written as integers within the signed 64-bit range (see ConfigDto.h). The parser
// keeps a number written with a fraction or an exponent as a float and one above INT64_MAX as
// unsigned, so the kind decides, not the value: a conversion would turn 8.9 or 8.0 into 8 and
// 18446744073709551624 into 8, all valid gains.
Read<std::int64_t> readInt(const Json& value, const Path& path) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (value.is_null()) return notFound("Int", path);
  // This test must come first, because the library's is_number_integer() is also true for unsigned
  // numbers. A plain 250 is parsed as unsigned and passes the range check; 18446744073709551615
  // fails it, where a direct conversion to the signed type would give -1.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n <= kMax) return static_cast<std::int64_t>(n);
  } else if (value.is_number_integer()) {
    return value.get<std::int64_t>();
  }
  // What remains is either no number at all or a number of the wrong kind or size; the latter gets
  // a message that quotes it, since "found a number" would not explain the refusal.
  if (!value.is_number()) return mismatch("Int", value, path);
  return JsonDecodingError::typeMismatch(
      "Int", path,
      "Expected to decode Int but found the number " + value.dump() +
          ", which is not an integer from -9223372036854775808 to 9223372036854775807.");
}

template <class T, class ReadElement>
Read<std::vector<T>> readArray(const Json& value, const Path& path, std::string_view type,
                               ReadElement readElement) {
  if (value.is_null()) return notFound(type, path);
  if (!value.is_array()) return mismatch(type, value, path);
  std::vector<T> items;
  items.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    Read<T> item = readElement(value[i], append(path, "Index " + std::to_string(i)));
    // The first bad element ends the read, and the items gathered so far are discarded.
    if (auto* error = std::get_if<JsonDecodingError>(&item)) return std::move(*error);
    items.push_back(std::move(std::get<T>(item)));
  }
  return items;
}

Read<std::vector<std::string>> readStrings(const Json& value, const Path& path) {
  return readArray<std::string>(value, path, "Array<String>", readString);
}
Read<std::vector<std::int64_t>> readInts(const Json& value, const Path& path) {
  return readArray<std::int64_t>(value, path, "Array<Int>", readInt);
}
Read<std::vector<bool>> readBools(const Json& value, const Path& path) {
  return readArray<bool>(value, path, "Array<Bool>", readBool);
}

// A string names the mode, or fails as corrupted data; anything else must be the Boolean of the
// older form, and fails with that attempt's error.
Read<ImpedanceModeCompat> readImpedanceMode(const Json& value, const Path& path) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (auto mode = ImpedanceMode::fromRawValue(text)) return ImpedanceModeCompat{*mode};
    return JsonDecodingError::dataCorrupted(path, "unknown impedanceMode \"" + text + "\"");
  }
  // A null or a number therefore reports a missing or mismatched Bool, not an unknown mode.
  Read<bool> legacy = readBool(value, path);
  if (auto* error = std::get_if<JsonDecodingError>(&legacy)) return std::move(*error);
  return ImpedanceModeCompat{std::get<bool>(legacy) ? ImpedanceMode::hz7_8 : ImpedanceMode::off};
}

// Reads the required member `key` of `object` into `out`; the error, if any, otherwise.
template <class T, class ReadMember>
std::optional<JsonDecodingError> required(const Json& object, const char* key, T& out,
                                          ReadMember readMember) {
  const auto found = object.find(key);
  // An absent key and a null value are different errors: the first is keyNotFound with an empty
  // path, the second is left to readMember, which reports valueNotFound under the key. In both
  // cases `out` keeps its old value.
  if (found == object.end()) {
    return JsonDecodingError::keyNotFound(key, {},
                                          "No value associated with key \"" + std::string(key) +
                                              "\".");
  }
  Read<T> value = readMember(*found, Path{key});
  if (auto* error = std::get_if<JsonDecodingError>(&value)) return std::move(*error);
  out = std::move(std::get<T>(value));
  return std::nullopt;
}

}  // namespace

ConfigDto ConfigDto::from(const DeviceConfig& config) {
  // The initialisers are matched to the fields by position. bias and active are both lists of
  // Booleans, so swapping them would still compile and silently exchange their meaning.
  return ConfigDto{std::string(config.model().template_()),
                   config.channels(),
                   config.gain(),
                   config.bias(),
                   config.active(),
                   config.srate(),
                   ImpedanceModeCompat{config.impedanceMode()}};
}

std::variant<ConfigDto, JsonDecodingError> ConfigDto::decode(std::string_view text) {
  Json root;
  try {
    // Parses exactly the range of the view, so the text needs no terminator. An empty text is a
    // syntax error.
    root = Json::parse(text.begin(), text.end());
  } catch (const Json::exception& error) {
    // parse_error, and out_of_range for a number too large for a double (1e400).
    return JsonDecodingError::syntaxError(std::string("The given data was not valid JSON. ") +
                                          error.what());
  }
  if (!root.is_object()) return mismatch("Dictionary<String, Any>", root, {});

  ConfigDto dto;
  // The order of these reads decides which error is reported when several members are wrong: a
  // missing model hides a malformed gain.
  if (auto error = required(root, "model", dto.model, readString)) return std::move(*error);
  // Absent and null both leave dto.channels unset, for toConfig() to fill in. A value of the wrong
  // type still fails, while a list of the wrong length passes here.
  if (const auto found = root.find("channels"); found != root.end() && !found->is_null()) {
    Read<std::vector<std::string>> labels = readStrings(*found, {"channels"});
    if (auto* error = std::get_if<JsonDecodingError>(&labels)) return std::move(*error);
    dto.channels = std::move(std::get<std::vector<std::string>>(labels));
  }
  if (auto error = required(root, "gain", dto.gain, readInts)) return std::move(*error);
  if (auto error = required(root, "bias", dto.bias, readBools)) return std::move(*error);
  if (auto error = required(root, "active", dto.active, readBools)) return std::move(*error);
  if (auto error = required(root, "srate", dto.srate, readInt)) return std::move(*error);
  if (auto error = required(root, "impedanceMode", dto.impedanceMode, readImpedanceMode)) {
    return std::move(*error);
  }
  return dto;
}

std::variant<std::string, JsonEncodingError> ConfigDto::encode() const {
  // Unset channels count as an empty list here, so the loop has nothing to check.
  const std::vector<std::string> labels = channels.value_or(std::vector<std::string>{});
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (!text::isValidUtf8(labels[i])) {
      // The error carries a repaired copy of the label, and its path tells which one it was, such
      // as {"channels", "Index 2"}.
      return JsonEncodingError::invalidValue(text::repairedUtf8(labels[i]),
                                             {"channels", "Index " + std::to_string(i)},
                                             "Unable to encode a string that is not valid UTF-8.");
    }
  }
  if (!text::isValidUtf8(model)) {
    return JsonEncodingError::invalidValue(text::repairedUtf8(model), {"model"},
                                           "Unable to encode a string that is not valid UTF-8.");
  }

  // The ordered variant keeps members in the order they are added; the library's default object
  // would sort them by name and put "active" first.
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  document["model"] = model;
  // Unset channels are left out rather than written as null; decode() reads both the same way.
  if (channels) document["channels"] = *channels;
  document["gain"] = gain;
  document["bias"] = bias;
  document["active"] = active;
  document["srate"] = srate;
  document["impedanceMode"] = std::string(impedanceMode.mode.rawValue());
  try {
    return document.dump();
  } catch (const nlohmann::ordered_json::exception& error) {
    // Only text the checks above let through could land here; report it rather than write it.
    return JsonEncodingError::invalidValue("", {}, error.what());
  }
}

std::variant<DeviceConfig, CodecError> ConfigDto::toConfig() const {
  // The model comes first because the checks on list lengths and the default labels depend on its
  // channel count.
  const std::optional<DeviceModel> found = DeviceModel::fromRawValue(model);
  if (!found) return CodecError::unknownModel(model);
  const DeviceModel deviceModel = *found;
  const std::int64_t count = deviceModel.channelCount();
  const auto size = [](const auto& list) { return static_cast<std::int64_t>(list.size()); };

  // Labels of the wrong length are replaced as a whole, not padded or cut: with four channels, a
  // list of three gives way to the model's own four.
  std::vector<std::string> labels =
      channels && size(*channels) == count ? *channels : deviceModel.channels();

  if (!DeviceConfig::supportedSrates().contains(srate)) {
    return CodecError::unsupportedSampleRate(srate);
  }
  // These length checks must stay ahead of the loop below, which indexes gain and active up to
  // count and would read past the end of a shorter list.
  if (size(gain) != count) return CodecError::channelCountMismatch("gain", count, size(gain));
  if (size(bias) != count) return CodecError::channelCountMismatch("bias", count, size(bias));
  if (size(active) != count) {
    return CodecError::channelCountMismatch("active", count, size(active));
  }
  for (std::int64_t channel = 0; channel < count; ++channel) {
    const auto i = static_cast<std::size_t>(channel);
    // A gain of 0 is accepted only on an inactive channel. With gain {8, 0, 8, 8}, channel 1
    // passes if active[1] is false; if it is true, the result is invalidGain(1, 0), with the
    // channel counted from zero.
    const bool valid = DeviceConfig::validGains().contains(gain[i]) || (gain[i] == 0 && !active[i]);
    if (!valid) return CodecError::invalidGain(channel, gain[i]);
  }
  return DeviceConfig(deviceModel, std::move(labels), gain, bias, active, srate,
                      impedanceMode.mode);
}

}  // namespace moxell
