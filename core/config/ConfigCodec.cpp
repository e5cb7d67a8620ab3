/*
 * Chains the two conversion steps in each direction, with ConfigDto between DeviceConfig and the
 * text, and wraps the error of whichever step fails in the kit's Error.
 */
#include "core/config/ConfigCodec.h"

#include <utility>
#include <variant>

#include "core/config/ConfigDto.h"

namespace moxell {

Result<std::string> ConfigCodec::toJson(const DeviceConfig& config) {
  std::variant<std::string, JsonEncodingError> text = ConfigDto::from(config).encode();
  if (auto* error = std::get_if<JsonEncodingError>(&text)) {
    return std::unexpected(Error(std::move(*error)));
  }
  // std::get gives a reference into the local variant, so without the move the text would be
  // copied into the Result.
  return std::move(std::get<std::string>(text));
}

Result<DeviceConfig> ConfigCodec::fromJson(std::string_view json) {
  std::variant<ConfigDto, JsonDecodingError> dto = ConfigDto::decode(json);
  if (auto* error = std::get_if<JsonDecodingError>(&dto)) {
    return std::unexpected(Error(std::move(*error)));
  }
  std::variant<DeviceConfig, CodecError> config = std::get<ConfigDto>(dto).toConfig();
  if (auto* error = std::get_if<CodecError>(&config)) {
    return std::unexpected(Error(std::move(*error)));
  }
  return std::move(std::get<DeviceConfig>(config));
}

}  // namespace moxell
